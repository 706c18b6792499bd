#pragma once
// Base of every REST resource and page. It owns the one road every request takes: the
// cross-origin headers, the preflight answered without a login, the method code, admission by the
// login session, dispatch to one of four handlers and the turn of the handler's result code into
// the HTTP status, content type and message body (MapResultCode).
//
// To add a resource: derive, define GetRequiredAccessLevel, override the handlers it serves
// (HEAD runs the GET handler), write the body into the response and return a result code below;
// register the object under its path in CWebServerThread's resource table. The configuration is
// read and changed under its exchange lock. Handlers run on the engine's worker threads, or on its
// I/O threads for the requests a resource declares with NeverWaits; several at a time on one
// object, with the session held (ApiSessionHold) until they return.

#include "hallisto/web/apisession.h"
#include "hallisto/web/webresource.h"

#include <cstdint>
#include <string>

using ApiResultCode = int32_t;

/** Result codes of the handlers; every code not listed answers 500 "Status Code Undefined". */
enum : ApiResultCode {
    API_RESULT_UNDEFINED = -1,
    API_RESULT_OK_JSON = 0,
    API_RESULT_OK_TEXT = 1,
    API_RESULT_OK_MULTIPART = 2,
    API_RESULT_OK_DOWNLOAD = 3,
    API_RESULT_NO_CONTENT = 4,
    API_RESULT_OK_GIF = 5,
    API_RESULT_OK_PNG = 6,
    API_RESULT_OK_JPEG = 7,
    API_RESULT_OK_BMP = 8,
    API_RESULT_OK_HTML = 9,
    API_RESULT_SWITCHING_TO_SECONDARY = 10,
    API_RESULT_SWITCHING_TO_PRIMARY = 11,
    API_RESULT_RESTARTING = 12,
    API_RESULT_LOGIN_INVALID = 13,
    API_RESULT_LOGIN_SUSPENDED = 14,
    API_RESULT_LOGIN_NO_PRIVILEGES = 15,
    API_RESULT_LOGIN_ALREADY_LOGGED_ON = 16,
    API_RESULT_MISSING_AUTHENTICATION = 17,
    API_RESULT_INVALID_AUTHENTICATION = 18,
    API_RESULT_INSUFFICIENT_PRIVILEGES = 19,
    API_RESULT_GET_NOT_SUPPORTED = 20,
    API_RESULT_PUT_NOT_SUPPORTED = 21,
    API_RESULT_POST_NOT_SUPPORTED = 22,
    API_RESULT_DELETE_NOT_SUPPORTED = 23,
    API_RESULT_BAD_URL = 24,
    API_RESULT_LABEL_NOT_FOUND = 25,
    API_RESULT_LABEL_CATEGORY_MISMATCH = 26,
    API_RESULT_CLIENT_NOT_CONNECTED = 27,
    API_RESULT_MALFORMED_JSON = 28,
    API_RESULT_MALFORMED_LABEL_JSON = 30,
    API_RESULT_BAD_FORM_DATA = 32,
    API_RESULT_STANDBY_NOT_CONNECTED = 33,
    API_RESULT_BAD_URL_PARAMETERS = 34,
    API_RESULT_RESOURCE_ACCESS_ERROR = 35,
    API_RESULT_FILE_NOT_FOUND = 36,
    API_RESULT_CERTIFICATE_GENERATION_FAILED = 38,
    API_RESULT_CERTIFICATE_INSTALL_FAILED = 39,
    API_RESULT_CERTIFICATE_REQUEST_FAILED = 40,
    /** The handler wrote the whole response, status and headers included. */
    API_RESULT_RESPONSE_WRITTEN = 41,
    /** Every login session is taken. */
    API_RESULT_SESSION_TABLE_FULL = 42,
    /** The label table of that category has no free entry. */
    API_RESULT_LABEL_TABLE_FULL = 43,
    /** A handler failed in a way it did not foresee (it raised an exception). */
    API_RESULT_INTERNAL_ERROR = 44,
    /** Logins from the address, or for the name, failed: the next is judged only after a delay. */
    API_RESULT_LOGIN_THROTTLED = 45,
    /** A JSON object with more members than the resource has keys: refused before any is read. */
    API_RESULT_TOO_MANY_MEMBERS = 46,
    /** An upload that its folder's or its login's quota, or the disk's reserve, has no room for. */
    API_RESULT_UPLOAD_QUOTA_REACHED = 47,
    /** A restart refused: the configuration file cannot be written, and a restart would lose the changes since its last save. */
    API_RESULT_RESTART_REFUSED = 48,
    /** The pictures or sounds a request names would pass the bytes its login may have read for their sums. */
    API_RESULT_FILE_READS_BOUNDED = 49,
    /** A picture or sound the request names is larger than any file summed. */
    API_RESULT_FILE_TOO_LARGE = 50,
    /** The files the request names were replaced each time they were summed. */
    API_RESULT_FILE_CHANGED = 51,
};

/** Method codes, from the method text compared exactly. */
enum ApiMethod : int32_t {
    API_METHOD_GET = 0,
    API_METHOD_PUT = 1,
    API_METHOD_POST = 2,
    API_METHOD_DELETE = 3,
    API_METHOD_OPTIONS = 4,
    API_METHOD_HEAD = 5,
    API_METHOD_CONNECT = 6,
    API_METHOD_TRACE = 7,
    API_METHOD_PATCH = 8,
};

/** Access level of a request that needs no session; 0 is the most privileged session, then 1, 2. */
constexpr uint8_t kAccessLevelNone = 0xFF;

/** The process-wide multipart boundary of multipart answers. */
constexpr const char* kMultipartBoundary = "***_Multipart-Boundary-Delimiter_***";

/** What the request road does with a result code. */
struct ApiResultMapping {
    int status;
    /** 0 JSON message, 1 plain text, 2 multipart, 3 download, 4-8 gif/png/jpeg/bmp/html (no message). */
    int contentKind;
    const char* message;  // "" when none
};

ApiResultMapping MapResultCode(ApiResultCode code);

/** The method code of a method text; unknown texts are CONNECT. */
ApiMethod MethodCode(std::string_view method);

class CBaseApiResource : public IWebResource {
public:
    /** The request road up to admission by session (headers only); see the file comment. */
    bool AdmitRequest(const ApiRequest& request, ApiResponse& response, WebAdmission& admission) final;
    /** The rest of the road: dispatch to a handler and the answer of its result code. */
    void HandleAdmitted(const ApiRequest& request, ApiResponse& response, WebAdmission& admission) final;
    /** Preflights and the requests of NeverWaits never wait; HEAD as GET. */
    bool MayWait(const ApiRequest& request) const final;
    /** The requests of IsLong; HEAD as GET. */
    bool RunsLong(const ApiRequest& request) const final;

    /** The label ID of "/<number>" path info in 10000-29999 that the directory knows; 0xFFFF otherwise. */
    virtual uint16_t ParseLabelId(const std::string& pathInfo) const;

protected:
    /** The highest session level admitted for the method; kAccessLevelNone when no login is needed. */
    virtual uint8_t GetRequiredAccessLevel(ApiMethod method) const = 0;

    /**
     * True for a request whose handler never waits and is quick: it takes no lock but to copy state
     * (the exchange lock, a change buffer's), does no file I/O, waits on no other thread's work and
     * builds no answer of many objects. Such requests are answered on the engine's I/O threads,
     * without a hand-off, ahead of the other connections of that thread. None by default.
     */
    virtual bool NeverWaits(ApiMethod, const ApiRequest&) const { return false; }
    /** True for a request that takes milliseconds of work: it runs on the engine's lane for long requests. */
    virtual bool IsLong(ApiMethod, const ApiRequest&) const { return false; }

    virtual ApiResultCode HandleGetRequest(const ApiRequest&, ApiResponse&, int16_t) { return API_RESULT_GET_NOT_SUPPORTED; }
    virtual ApiResultCode HandlePutRequest(const ApiRequest&, ApiResponse&, int16_t) { return API_RESULT_PUT_NOT_SUPPORTED; }
    virtual ApiResultCode HandlePostRequest(const ApiRequest&, ApiResponse&, int16_t) { return API_RESULT_POST_NOT_SUPPORTED; }
    virtual ApiResultCode HandleDeleteRequest(const ApiRequest&, ApiResponse&, int16_t) { return API_RESULT_DELETE_NOT_SUPPORTED; }

    /**
     * A web control-panel session changes nothing but where this says so: it passes GET and HEAD,
     * and other methods of resources that any session may use (level 2). A resource admits more by
     * overriding this (the logout of the session itself, the PUT of the panel's own label).
     */
    virtual bool AdmitsPanelSession(ApiMethod method, const ApiRequest& request, int16_t session) const;

private:
    /**
     * Admission by the "Authorization" header, its whole value the token: the session held and -1,
     * or 17 (no header), 18 (no such session) or 19 (level too weak; the expiry is still refreshed).
     */
    ApiResultCode AuthenticateRequest(const ApiRequest& request, ApiMethod method, uint8_t requiredLevel,
                                      ApiSessionHold& hold) const;
    void WriteResult(ApiResultCode code, ApiMethod method, ApiResponse& response) const;
    ApiResultCode Dispatch(ApiMethod method, const ApiRequest& request, ApiResponse& response, int16_t session);
};
