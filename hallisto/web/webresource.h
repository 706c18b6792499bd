#pragma once
// What the HTTP engine calls for a registered path. CBaseApiResource implements it for every REST
// resource and page. The engine admits a request on its request line and headers before it reads
// any body (so a peer without a session makes the server hold no more than a small body, a
// login's), then reads the body and has the request handled. Both steps run on its worker pool, on its lane of workers for long
// requests (RunsLong), or for a request that never waits (MayWait false) on the I/O thread that read it; several requests at a time, also on one
// object, so implementations keep no per-request state in the object.

#include "hallisto/web/apirequest.h"
#include "hallisto/web/apiresponse.h"
#include "hallisto/web/apisession.h"

#include <cstddef>

/** Bodies above this size are refused with 413 unless a resource raises its limit. */
constexpr size_t kDefaultMaxBodyBytes = 1024 * 1024;
/** The request line and headers together; larger requests are refused with 431. */
constexpr size_t kMaxHeaderBytes = 8 * 1024;

/** What an admitted request holds until its answer is made: its login session, kept busy. */
struct WebAdmission {
    ApiSessionHold session;
};

/** GET, HEAD and DELETE carry no body, unless a resource takes one (IWebResource::TakesBody). */
inline bool MethodTakesBody(const std::string& method)
{
    return method != "GET" && method != "HEAD" && method != "DELETE";
}

class IWebResource {
public:
    virtual ~IWebResource() = default;
    /**
     * Admission on the request line and headers alone (the request's body is not read yet): false
     * with the refusal written into `response`; true with what the request holds in `admission`.
     */
    virtual bool AdmitRequest(const ApiRequest&, ApiResponse&, WebAdmission&) { return true; }
    /** Answers an admitted request, its body read; may block. */
    virtual void HandleAdmitted(const ApiRequest& request, ApiResponse& response, WebAdmission& admission) = 0;
    /** Admission and answer in one. */
    void HandleRequest(const ApiRequest& request, ApiResponse& response)
    {
        WebAdmission admission;
        if (AdmitRequest(request, response, admission))
            HandleAdmitted(request, response, admission);
    }
    /**
     * Whether a request of this method may carry a body at all; one that does not is refused with
     * 400 on its headers. GET, HEAD and DELETE carry none unless the resource says otherwise.
     */
    virtual bool TakesBody(const ApiRequest& request) const { return MethodTakesBody(request.method); }
    /** The largest request body this resource takes (uploads raise it). */
    virtual size_t GetMaxBodyBytes() const { return kDefaultMaxBodyBytes; }
    /**
     * True: the engine writes the body into a temporary file as it arrives (ApiRequest::bodyFile)
     * instead of holding it in memory; for uploads.
     */
    virtual bool TakesBodyAsFile() const { return false; }
    /**
     * False: admission and answer of this request never wait (no file I/O, no wait on another
     * thread's work; at most a lock held by others only to copy state), so the engine runs them on
     * its I/O thread without a hand-off to the worker pool. Decided on the request line and headers.
     */
    virtual bool MayWait(const ApiRequest&) const { return true; }
    /**
     * True: the answer takes milliseconds of work (a whole list, key generation). Such requests run
     * on a lane of workers of their own, so that a flood of them never holds up the other requests.
     */
    virtual bool RunsLong(const ApiRequest&) const { return false; }
};
