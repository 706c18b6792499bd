/*
 * Carries a REST request from admission to its finished answer, for resources that supply the
 * handlers. AdmitRequest adds the cross-origin headers and, where the method needs a session,
 * finds it by token and leaves it held in the admission. HandleAdmitted then runs the handler
 * under that hold, turns exceptions into a result code and has WriteResult translate the code into
 * status, content type and message by way of the result table. AdmitRequest has to come first,
 * since HandleAdmitted checks no rights itself.
 */
#include "hallisto/web/baseapiresource.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/lograte.h"
#include "hallisto/config/configurationdata.h"

#include <cpprest/json.h>

#include <array>
#include <charconv>
#include <mutex>
#include <optional>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

constexpr const char* kMethodNotSupported = "The requested HTTP method is not supported for this API.";

// The mapping holds the HTTP status, an index into kContentTypes and a message; an empty message
// means that WriteResult adds no body.
struct ResultEntry {
    ApiResultCode code;
    ApiResultMapping mapping;
};

// Found by code and not by position, so the numbers may have gaps: 29, 31, 37 and 41 have no row
// and get the 500 of MapResultCode. Row 4 reads as status 204, text/plain and no message; row 10
// as 200 with its message wrapped in JSON.
constexpr ResultEntry kResultTable[] = {
    {0, {200, 0, ""}},
    {1, {200, 1, ""}},
    {2, {200, 2, ""}},
    {3, {200, 3, ""}},
    {4, {204, 1, ""}},
    {5, {200, 4, ""}},
    {6, {200, 5, ""}},
    {7, {200, 6, ""}},
    {8, {200, 7, ""}},
    {9, {200, 8, ""}},
    {10, {200, 0, "Switching from Primary to Secondary"}},
    {11, {200, 0, "Switching from Secondary to Primary"}},
    {12, {200, 0, "Restarting"}},
    {13, {401, 0, "Login rejected due to invalid Login Name and/or Password."}},
    {14, {401, 0, "Login rejected due to suspension of login privileges."}},
    {15, {401, 0, "Login rejected due to no administrative priveleges."}},
    {16, {401, 0, "Login rejected due to client already being logged on."}},
    {17, {401, 0, "Request rejected due to missing authentication."}},
    {18, {401, 0, "Request rejected due to invalid authentication."}},
    {19, {403, 0, "Request rejected due to insufficent administrative priveleges."}},
    {20, {404, 0, kMethodNotSupported}},
    {21, {404, 0, kMethodNotSupported}},
    {22, {404, 0, kMethodNotSupported}},
    {23, {404, 0, kMethodNotSupported}},
    {24, {400, 0, "The requested URL does not conform to the requirements for this API."}},
    {25, {404, 0, "The requested LABEL ID does not exist!"}},
    {26, {422, 0, "The requested LABEL ID does not match the expected category!"}},
    {27, {422, 0, "The specified KAMO Client is not connected!"}},
    {28, {422, 0, "Malformed or missing JSON Field"}},
    {30, {422, 0, "Malformed or missing JSON Field (LABEL_CATEGORY/LABEL_TYPE/LOGIN_NAME/LOGIN_PASSWORD)"}},
    {32, {422, 1, "The provided form-data content does not conform to the requirements for this API."}},
    {33, {403, 0, "Standby Server is not connected"}},
    {34, {422, 1, "One or more of the requested URL parameters is invalid for this API."}},
    {35, {422, 1, "Error accessing requested resource"}},
    {36, {400, 0, "The requested file cannot be found."}},
    {38, {422, 1, "The system failed to generate the requested certificate."}},
    {39, {422, 1, "The system failed to install the requested certificate."}},
    {40, {422, 1, "The system failed to create the certificate request."}},
    {42, {503, 0, "Maximum number of login sessions reached; try again later."}},
    {43, {422, 0, "The label table of this category is full."}},
    {44, {500, 0, "The request failed on the server."}},
    {45, {429, 0, "Login refused for now after failed logins; try again later."}},
    {46, {413, 0, "The JSON object holds more members than this resource has keys."}},
    {47, {507, 0, "The upload quota of this folder or login is reached, or the disk keeps its free space for the configuration."}},
    {48, {503, 0, "Restart refused: the configuration data file cannot be written at present, and a restart would lose the changes since its last save."}},
    {49, {429, 0, "The files this login's requests name were read as often as a minute allows; try again later."}},
    {50, {422, 0, "A picture the request names is larger than 256 MiB: such a file is summed for no one."}},
    {51, {409, 0, "A picture the request names was replaced each time it was summed; send the request again."}},
};

// The order is fixed by the content kinds 0 to 8 in the result table. Entry 2 is incomplete on
// purpose: WriteResult appends the boundary. A new entry also needs the upper limit in WriteResult
// raised.
constexpr const char* kContentTypes[] = {
    "application/json;charset=utf-8", "text/plain", "multipart/mixed;boundary=", "application/force-download",
    "image/gif", "image/png", "image/jpeg", "image/bmp", "text/html",
};

/** A handler that raised an exception: its request is answered 500 and the server goes on. */
void LogHandlerFailure(const ApiRequest& request, const char* what)
{
    static CLogRate rate;
    uint32_t heldBack = 0;
    // Held back by its own rate: the session's debug-line budget never hides it.
    if (rate.Allow(heldBack))
        WriteDebugLineOutsideBudget([&] {
            Log::Error("***ERROR*** Request failed ... From %s, Method %s, Path: %s, Reason: %s (%u more held back)",
                       request.clientAddress, request.method, request.path, what, heldBack);
        });
}

// Built through the JSON library so that quotes and control characters in a message are escaped.
std::string MessageJson(const char* text)
{
    web::json::value object = web::json::value::object(true);
    object["MESSAGE"] = web::json::value::string(text);
    return object.serialize();
}

} // namespace

// A code without a row is answered 500 instead of being passed on, so a new result code needs its
// row here.
ApiResultMapping MapResultCode(ApiResultCode code)
{
    for (const ResultEntry& entry : kResultTable)
        if (entry.code == code)
            return entry.mapping;
    return {500, 0, "Status Code Undefined"};
}

// The comparison is case-sensitive, as HTTP methods are. Unknown text, "get" among it, becomes
// CONNECT, for which Dispatch has no handler, so it cannot reach one by accident.
ApiMethod MethodCode(std::string_view method)
{
    static constexpr std::pair<std::string_view, ApiMethod> kMethods[] = {
        {"GET", API_METHOD_GET},         {"PUT", API_METHOD_PUT},         {"POST", API_METHOD_POST},
        {"DELETE", API_METHOD_DELETE},   {"OPTIONS", API_METHOD_OPTIONS}, {"HEAD", API_METHOD_HEAD},
        {"CONNECT", API_METHOD_CONNECT}, {"TRACE", API_METHOD_TRACE},     {"PATCH", API_METHOD_PATCH},
    };
    for (const auto& [text, code] : kMethods)
        if (method == text)
            return code;
    return API_METHOD_CONNECT;
}

bool CBaseApiResource::AdmitRequest(const ApiRequest& request, ApiResponse& response, WebAdmission& admission)
{
    // Added before any refusal, so that a script from another origin can read the status and
    // message of a refused request too.
    response.AddHeader("Access-Control-Allow-Origin", "*");
    response.AddHeader("Access-Control-Allow-Methods", "GET, PUT, POST, DELETE, OPTIONS");
    // The header names a browser asks for in its preflight are echoed; without that it would not
    // send the Authorization header across origins.
    const std::string_view requested = request.GetHeader("Access-Control-Request-Headers");
    if (!requested.empty())
        response.AddHeader("Access-Control-Allow-Headers", std::string(requested));

    const ApiMethod method = MethodCode(request.method);
    // A preflight carries no token, so it has to pass without a session.
    if (method == API_METHOD_OPTIONS)
        return true;
    // A method that requires no level skips the token altogether, even when one was sent, and its
    // handler gets -1 as the session. API_RESULT_UNDEFINED serves here as the sign that nothing
    // was refused.
    const uint8_t level = GetRequiredAccessLevel(method);
    const ApiResultCode refusal =
        level == kAccessLevelNone ? API_RESULT_UNDEFINED : AuthenticateRequest(request, method, level, admission.session);
    if (refusal == API_RESULT_UNDEFINED)
        return true;
    static CLogRate rate;
    if (uint32_t heldBack = 0; rate.Allow(heldBack))
        Log::Detail("Failed to Authenticate API request!... From %s, Method %s, Path: %s, Path Info : %s (%u more held back)",
                    request.clientAddress, request.method, request.path, request.pathInfo, heldBack);
    WriteResult(refusal, method, response);
    return false;
}

// Runs with the session still held by the admission, so its buffers stay valid until the handler
// is done, even if the session is ended meanwhile.
void CBaseApiResource::HandleAdmitted(const ApiRequest& request, ApiResponse& response, WebAdmission& admission)
{
    const ApiMethod method = MethodCode(request.method);
    ApiResultCode code = API_RESULT_NO_CONTENT;
    if (method != API_METHOD_OPTIONS) {
        // The count belongs to this thread, so a difference after the handler, say 7 before and 8
        // after, means that this very request scheduled a save and not one running beside it.
        const uint64_t savesBefore = CConfigurationData::SavesScheduledOnThisThread();
        // Whatever the debug filter lets through, a credential's requests write no more debug lines
        // than its budget, which its consoles share.
        std::optional<CScopedDebugLineSink> debugLines;
        // Without a session there is no sink, and the lines are not bounded by a credential's
        // budget. The scope lasts to the end of this block, so it still covers the logging of a
        // failure.
        if (CDebugLineSink* sink = GetSessionDebugLines(admission.session.Index()))
            debugLines.emplace(*sink);
        // Nothing a handler throws may leave this function; it becomes an internal error that is
        // logged and answered like any other result.
        try {
            code = Dispatch(method, request, response, admission.session.Index());
        } catch (const std::exception& error) {
            code = API_RESULT_INTERNAL_ERROR;
            LogHandlerFailure(request, error.what());
        } catch (...) {
            code = API_RESULT_INTERNAL_ERROR;
            LogHandlerFailure(request, "unknown");
        }
        // Whatever the handler had written before it failed is dropped, or the error message would
        // be appended to half an answer.
        if (code == API_RESULT_INTERNAL_ERROR)
            response.Body().clear();
        // The change is in force; that it is not yet on disk is told to the client that made it.
        if (CConfigurationData::SavesScheduledOnThisThread() != savesBefore && GetConfigurationData() &&
            GetConfigurationData()->IsSaveAtRisk())
            response.AddHeader("Warning", "199 hallisto \"The configuration data file cannot be written at present: "
                                          "this change is kept and stored once writing succeeds\"");
    }
    // With API_RESULT_RESPONSE_WRITTEN the handler has set status, type and body itself, and
    // WriteResult would overwrite them.
    if (code != API_RESULT_RESPONSE_WRITTEN)
        WriteResult(code, method, response);
}

// HEAD is judged as GET because Dispatch gives it to the same handler. OPTIONS reaches no handler
// and so has nothing to wait for.
bool CBaseApiResource::MayWait(const ApiRequest& request) const
{
    const ApiMethod method = MethodCode(request.method);
    if (method == API_METHOD_OPTIONS)
        return false;
    return !NeverWaits(method == API_METHOD_HEAD ? API_METHOD_GET : method, request);
}

bool CBaseApiResource::RunsLong(const ApiRequest& request) const
{
    const ApiMethod method = MethodCode(request.method);
    return IsLong(method == API_METHOD_HEAD ? API_METHOD_GET : method, request);
}

ApiResultCode CBaseApiResource::Dispatch(ApiMethod method, const ApiRequest& request, ApiResponse& response, int16_t session)
{
    switch (method) {
    case API_METHOD_GET:
    case API_METHOD_HEAD:
        return HandleGetRequest(request, response, session);
    case API_METHOD_PUT:
        return HandlePutRequest(request, response, session);
    case API_METHOD_POST:
        return HandlePostRequest(request, response, session);
    case API_METHOD_DELETE:
        return HandleDeleteRequest(request, response, session);
    default:
        return API_RESULT_UNDEFINED;
    }
}

void CBaseApiResource::WriteResult(ApiResultCode code, ApiMethod method, ApiResponse& response) const
{
    const ApiResultMapping mapping = MapResultCode(code);
    response.SetStatus(mapping.status);
    // A kind outside 0 to 8 falls back to 1, text/plain, which keeps the index within
    // kContentTypes.
    const int kind = mapping.contentKind >= 0 && mapping.contentKind <= 8 ? mapping.contentKind : 1;
    std::string type = kContentTypes[kind];
    if (kind == 2)
        type += kMultipartBoundary;
    response.SetContentType(type);
    // With an empty message, the body the handler wrote stays as it is. HEAD gets no message
    // because its answer has no body, and the kinds from 4 on are images and HTML, where a JSON
    // text would not fit the type.
    if (*mapping.message == '\0' || method == API_METHOD_HEAD || kind >= 4)
        return;
    if (kind == 1)
        response.Write(mapping.message);
    else
        response.Write(MessageJson(mapping.message));
}

// Returns API_RESULT_UNDEFINED when the request is admitted, with the session left in the hold for
// the handler. An absent token and an unknown one give different results, so a browser can tell a
// missing login from one that has ended.
ApiResultCode CBaseApiResource::AuthenticateRequest(const ApiRequest& request, ApiMethod method, uint8_t requiredLevel,
                                                    ApiSessionHold& hold) const
{
    const std::string_view token = request.GetHeader("Authorization");
    if (token.empty())
        return API_RESULT_MISSING_AUTHENTICATION;
    const int16_t index = FindApiSession(token, hold);
    if (index < 0)
        return API_RESULT_INVALID_AUTHENTICATION;
    // Lower numbers mean more rights: a level-1 session passes where 1 or 2 is required and fails
    // where 0 is. Panel sessions are created with level 0 and would pass every level, hence the
    // second test for them.
    const bool admitted = GetSessionAccessLevel(index) <= requiredLevel &&
                          (!IsClientSession(index) || AdmitsPanelSession(method, request, index));
    if (!admitted) {
        // The session was found but is not to be used, so its busy count is lowered now and not
        // only when the admission goes.
        hold.Release();
        return API_RESULT_INSUFFICIENT_PRIVILEGES;
    }
    return API_RESULT_UNDEFINED;
}

// By default a panel may read, and may change only through methods open down to level 2; resources
// override this to admit or refuse more.
bool CBaseApiResource::AdmitsPanelSession(ApiMethod method, const ApiRequest&, int16_t) const
{
    return method == API_METHOD_GET || method == API_METHOD_HEAD || GetRequiredAccessLevel(method) >= 2;
}

// Returns the label ID, not its index, or 0xFFFF, which lies outside the valid 10000 to 29999. The
// first character is skipped as the slash and parsing stops at the first non-digit: "/10005/x"
// gives 10005, "/999" gives none.
uint16_t CBaseApiResource::ParseLabelId(const std::string& pathInfo) const
{
    constexpr uint16_t kNoLabel = 0xFFFF;
    if (pathInfo.size() < 2)
        return kNoLabel;
    int number = 0;
    const char* first = pathInfo.data() + 1;
    const auto [end, error] = std::from_chars(first, pathInfo.data() + pathInfo.size(), number);
    // Covers a number too large for an int, text without leading digits and, through the lower
    // limit, negative numbers.
    if (error != std::errc() || end == first || number < 10000 || number > 29999)
        return kNoLabel;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return kNoLabel;
    // The label is known to exist only while the lock is held; a caller that goes on to use the ID
    // has to expect that it may be gone.
    std::lock_guard lock(configuration->GetExchangeLock());
    return configuration->LabelIndexFromId(number) >= 0 ? uint16_t(number) : kNoLabel;
}
