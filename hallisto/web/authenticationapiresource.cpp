/*
 * Turns login and logout requests into the start and end of sessions. A POST first passes the
 * login throttle, then goes one of two ways: a panel login takes the client into use before its
 * session exists, while an administrator login only checks the credentials of the master and of
 * the client labels. Both ways create the session with the generation count of the credentials
 * they checked, settle the connection and only then write the token into the answer. The result
 * code returns to the POST handler, which tells the throttle how the attempt ended. The
 * configuration's exchange lock is taken anew for each step and is not held while the session is
 * created.
 */
#include "hallisto/web/authenticationapiresource.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/lograte.h"
#include "common/loginthrottle.h"
#include "common/softwareversion.h"
#include "common/textutilities.h"
#include "hallisto/config/configurationdata.h"
#include "common/administrationmessages.h"
#include "hallisto/core/clients/clientloginvalidation.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/core/credentiallines.h"
#include "hallisto/core/loginrejectionlog.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/web/jsonfields.h"
#include "hallisto/core/clients/webrtcpeerthreads.h"
#include "platform/text.h"

#include <cpprest/json.h>

#include <mutex>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;
using web::json::value;

// Counted in UTF-16 units and applied to both sides of the comparison: a stored and a typed name
// that differ only from the 51st unit on count as equal.
constexpr size_t kLoginNameLimit = 50;
constexpr size_t kPasswordLimit = 20;
constexpr const char* kAdministratorName = "Administrator";

std::u16string FirstChars(std::u16string text, size_t count)
{
    if (text.size() > count)
        text.resize(count);
    return text;
}

/** Name, password and type of a login body; false when it does not parse as a JSON object. */
bool ReadLoginBody(const std::string& body, std::string& type, std::string& name, std::string& password)
{
    value parsed;
    if (!ParseJsonBody(body, parsed) || !parsed.is_object())
        return false;
    const auto& object = parsed.as_object();
    // A key that is absent or not a string leaves its output untouched. A numeric LOGIN_NAME
    // therefore stays the empty string that the POST handler passed in, and is refused there.
    auto text = [&](const char* key, std::string& out) {
        auto found = object.find(key);
        if (found != object.end() && found->second.is_string())
            out = found->second.as_string();
    };
    text("LOGIN_TYPE", type);
    text("LOGIN_NAME", name);
    text("LOGIN_PASSWORD", password);
    return true;
}

// Milliseconds in 16 bits, so at most 65535. A client without an options block gets the
// administrator's 3500. Callers hold the exchange lock while the block is read.
uint16_t ClientConnectionTimeout(CConfigurationData& configuration, int client)
{
    const ClientOptions* options = configuration.GetClientOptionsBlock(client);
    return options ? uint16_t(options->panel.connectionTimeout) : kAdministratorSessionTimeoutMs;
}

// Goes from the client index by way of its label ID to the label's name, converted to UTF-8 for
// the JSON answer and the session. Callers hold the exchange lock.
std::string ClientDisplayName(CConfigurationData& configuration, int client)
{
    const int labelId = configuration.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client);
    return Utf16ToUtf8(configuration.LabelDisplayName(labelId, 0, true));
}


/**
 * No session entry could be had: a full table ends another session for a login, so only entries
 * changing hands meanwhile refuse it. No Retry-After: no time can be promised.
 */
ApiResultCode TableFull()
{
    // Static, so that all refused logins share one rate. The refusal itself is returned whether or
    // not its line is written.
    static CLogRate rate;
    if (uint32_t heldBack = 0; rate.Allow(heldBack))
        Log::Error("***ERROR**** Maximum number of authentication instances exceeded! (%u more held back)", heldBack);
    return API_RESULT_SESSION_TABLE_FULL;
}

/**
 * The login's connection settles under its new session before anything of the login is answered.
 * False when a newcomer took the connection before: the session ends again at once.
 */
bool SettledOnItsConnection(const ApiRequest& request, int16_t session)
{
    // A request that brings no settleLogin has nothing to settle and passes.
    if (!request.settleLogin || request.settleLogin(session))
        return true;
    CheckTokens(session);
    return false;
}

} // namespace

// The master's credentials are tried first, then the client labels in the order NextLabelId gives
// them; the first label matching in name and password decides, even when it then refuses. The
// outputs are set to -1 and 0 at the start, so a refusal leaves no client behind.
int CheckAdministratorLogin(const std::string& loginName, const std::string& password, int16_t& client,
                            const std::string& clientAddress, uint32_t& credentialsGeneration)
{
    client = -1;
    credentialsGeneration = 0;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return ADMIN_WEB_LOGIN_INVALID;
    // Held over the whole search, so that the credentials compared, the label's flags and the
    // generation count returned belong to one state of the configuration.
    std::lock_guard lock(configuration->GetExchangeLock());
    const std::u16string name = FirstChars(Utf8ToUtf16(loginName), kLoginNameLimit);
    const std::u16string pass = Utf8ToUtf16(password);
    const LoginCredentials& master = *configuration->GetCredentials(kMasterAdministrator);
    if (FirstChars(master.loginName.Get(), kLoginNameLimit) == name &&
        FirstChars(master.loginPassword.Get(), kPasswordLimit) == FirstChars(pass, kPasswordLimit)) {
        credentialsGeneration = configuration->GetCredentialsGeneration(kMasterAdministrator);
        return ADMIN_WEB_LOGIN_ACCEPTED;
    }
    int labelId = -1;
    // The walk starts from -1, and each call moves labelId on to the next client label until a
    // negative result ends it.
    while (configuration->NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) >= 0) {
        const LabelInfo* label = configuration->GetLabelInfo(labelId);
        // Labels that use domain authentication are passed over: their stored credentials admit no
        // one here.
        if (!label || !IsClientIndex(label->labelIndex) || (label->optionFlags & LABEL_OPTION_USE_DOMAIN_AUTHENTICATION))
            continue;
        const LoginCredentials& credentials = *configuration->GetCredentials(label->labelIndex);
        if (FirstChars(credentials.loginName.Get(), kLoginNameLimit) != name || credentials.loginPassword.Get() != pass)
            continue;
        // Tested only after name and password have matched, so the suspension and the lack of
        // privileges are told only to someone who knows the label's password.
        if (label->flags & LABEL_FLAG_LABEL_DISABLED) {
            WriteLoginRejectionLine(clientAddress, "[%s]: Administrator login rejected due to suspension of login privileges.",
                                    loginName);
            return ADMIN_WEB_LOGIN_DISABLED;
        }
        // Only the low four bits of the privileges count here; the upper bits may be set and the
        // login is still refused when these four equal NO_PRIVILEGES.
        if ((label->privileges & 0x0F) == NO_PRIVILEGES) {
            WriteLoginRejectionLine(clientAddress, "[%s]: Administrator login rejected due to no administrative priveleges.",
                                    loginName);
            return ADMIN_WEB_LOGIN_NO_PRIVILEGES;
        }
        client = label->labelIndex;
        credentialsGeneration = configuration->GetCredentialsGeneration(client);
        return ADMIN_WEB_LOGIN_ACCEPTED;
    }
    WriteLoginRejectionLine(clientAddress, "[%s]: Administrator login rejected due to invalid login name and password.",
                            loginName);
    return ADMIN_WEB_LOGIN_INVALID;
}

// A login cannot need a session, since it is what creates one. Logout asks for level 2, and as a
// lower number means more rights, the levels 0 and 1 given out by the logins below both pass.
uint8_t CAuthenticationApiResource::GetRequiredAccessLevel(ApiMethod method) const
{
    // Every session may end itself.
    return method == API_METHOD_DELETE ? 2 : kAccessLevelNone;
}

bool CAuthenticationApiResource::AdmitsPanelSession(ApiMethod method, const ApiRequest& request, int16_t session) const
{
    return method == API_METHOD_DELETE || CBaseApiResource::AdmitsPanelSession(method, request, session);
}

ApiResultCode CAuthenticationApiResource::HandlePostRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    if (!request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    std::string type, name, password;
    // The result can be ignored: a body that does not parse leaves the name empty, which the next
    // test refuses before the throttle has counted anything.
    ReadLoginBody(request.body, type, name, password);
    if (name.empty())
        return API_RESULT_MALFORMED_JSON;
    // Only a name that failed from this address waits; no request thread waits it out: the
    // browser is told when to try again.
    CLoginThrottle& throttle = GetLoginThrottle();
    // Retry-After is in whole seconds, so the wait is rounded up: 1 ms gives 1, 1000 ms gives 1,
    // 1001 ms gives 2. Rounding down would invite the browser back too early.
    if (const uint32_t waitMs = throttle.Admit(request.clientAddress, name); waitMs != 0) {
        response.AddHeader("Retry-After", std::to_string((waitMs + 999) / 1000));
        return API_RESULT_LOGIN_THROTTLED;
    }
    // Only the exact type "PLQ" is a panel login; a missing type or any other text is taken as an
    // administrator login.
    const ApiResultCode result = type == "PLQ" ? PanelLogin(name, password, request, response)
                                               : AdministratorLogin(name, password, request, response);
    // The attempt admitted above is settled here by its result. Only wrong credentials count as a
    // failure; a suspended label, missing privileges or a full session table release the attempt
    // without a penalty.
    if (result == API_RESULT_OK_JSON)
        throttle.Succeeded(request.clientAddress, name);
    else if (result == API_RESULT_LOGIN_INVALID)
        // The failure's answer is held, on no worker, for the delay it earned.
        response.HoldFor(throttle.Failed(request.clientAddress, name));
    else
        throttle.Released(request.clientAddress, name);
    return result;
}

ApiResultCode CAuthenticationApiResource::AdministratorLogin(const std::string& name, const std::string& password,
                                                             const ApiRequest& request, ApiResponse& response)
{
    int16_t client = -1;
    uint32_t generation = 0;
    switch (CheckAdministratorLogin(name, password, client, request.clientAddress, generation)) {
    case ADMIN_WEB_LOGIN_ACCEPTED:
        break;
    case ADMIN_WEB_LOGIN_DISABLED:
        return API_RESULT_LOGIN_SUSPENDED;
    case ADMIN_WEB_LOGIN_NO_PRIVILEGES:
        return API_RESULT_LOGIN_NO_PRIVILEGES;
    default:
        return API_RESULT_LOGIN_INVALID;
    }
    std::string displayName = kAdministratorName;
    uint8_t level = 0;
    uint16_t timeout = kAdministratorSessionTimeoutMs;
    // For the system administrator client stays -1, and the fixed name, level 0 and the 3500 ms
    // timeout set above remain.
    if (client >= 0) {
        CConfigurationData& configuration = *GetConfigurationData();
        std::lock_guard lock(configuration.GetExchangeLock());
        displayName = ClientDisplayName(configuration, client);
        const int labelId = configuration.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client);
        // Looked up again because the lock was given up after the check. Should the label be gone
        // by now, the login gets level 1, the lesser one.
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        // Standard and diagnostic consoles have the same rights.
        level = label && (label->privileges & 0x0F) == MASTER_PRIVILEGES ? 0 : 1;
        timeout = ClientConnectionTimeout(configuration, client);
    }
    std::string token;
    // The credentials may have changed since the check released the lock. Passing the generation
    // read with them ties the session to what was really checked; the count taken now could credit
    // it with the newer ones.
    const int16_t session = CreateApiSession(displayName, false, client, level, timeout, token, generation);
    if (session < 0)
        return TableFull();
    if (!SettledOnItsConnection(request, session))
        return API_RESULT_INTERNAL_ERROR;
    // Held back with the credential's logins by console and data port: one rate, whatever the path.
    WriteCredentialLoginLine(client, request.clientAddress, displayName,
                        FormatText("[%s]: Administrator login ...  IP Address: %s", displayName, request.clientAddress));
    // The true keeps the members in the order they are added, instead of sorting them by key.
    value answer = value::object(true);
    const bool allow = level == 0;
    answer["DISPLAY_NAME"] = value::string(displayName);
    answer["ACCESS_LEVEL"] = value::number(int(level));
    answer["AUTHORIZATION"] = value::string(token);
    answer["SERVER_VERSION"] = value::string(ServerSoftwareVersion().Format());
    // These only tell the browser what to offer. The rights themselves are enforced at each
    // request, where the session's level is compared with the one the resource requires.
    for (const char* key : {"ALLOW_RESTART_SYSTEM", "ALLOW_FORCE_FAILOVER", "ALLOW_PASSWORD_DISPLAY",
                            "ALLOW_SYSTEM_SETTINGS_CHANGES", "ALLOW_CLIENT_DELETION"})
        answer[key] = value::boolean(allow);
    for (const char* key : {"SUPPORTS_FAILOVER", "SUPPORTS_KELVO_TRUNKING", "SUPPORTS_DELEC_TRUNKING", "SUPPORTS_SNMP",
                            "SUPPORTS_GEO_MAPPING", "SUPPORTS_USER_INFERFACE_SETTINGS",
                            "SUPPORTS_KELVO_TELEPHONE_INTERFACE", "SUPPORTS_SIP_SERVER", "SUPPORTS_AUDIO_ENCRYPTION",
                            "SUPPORTS_TIF_VU_METERS", "SUPPORTS_PLQ4WEBRTC", "SUPPORTS_PLQ4WEBRTC_VIDEO"})
        answer[key] = value::boolean(true);
    answer["CONNECTION_TIMEOUT_IN_MS"] = value::number(int(timeout));
    response.Write(answer.serialize());
    return API_RESULT_OK_JSON;
}

ApiResultCode CAuthenticationApiResource::PanelLogin(const std::string& name, const std::string& password,
                                                     const ApiRequest& request, ApiResponse& response)
{
    const ClientLoginResult checked = ValidatePanelLogin(Utf8ToUtf16(name), Utf8ToUtf16(password), request.clientAddress);
    switch (checked.reason) {
    case LOGIN_ACCEPTED:
        break;
    case LOGIN_REFUSED_INVALID_CREDENTIALS:
        return API_RESULT_LOGIN_INVALID;
    case LOGIN_REFUSED_ALREADY_LOGGED_ON:
        return API_RESULT_LOGIN_ALREADY_LOGGED_ON;
    case LOGIN_REFUSED_DISABLED:
        return API_RESULT_LOGIN_SUSPENDED;
    default:
        return API_RESULT_UNDEFINED;
    }
    // From here on the client is claimed by the check, so every way out has to give it back:
    // EndClientLogin while there is no session, the session's own end afterwards.
    const int16_t client = int16_t(checked.client);
    CClientPort* port = GetClientPort(client);
    CConfigurationData* configuration = GetConfigurationData();
    std::string displayName;
    uint16_t timeout = 0;
    int labelId = -1;
    {
        std::lock_guard lock(configuration->GetExchangeLock());
        displayName = ClientDisplayName(*configuration, client);
        timeout = ClientConnectionTimeout(*configuration, client);
        labelId = configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client);
    }
    // Everything the session binds is in place before it is published: an end of the session, which may
    // come from another thread as soon as it is live, then finds everything to undo.
    const uint32_t rawAddress = IpAddressFromText(request.clientAddress);
    // Zero is replaced by all ones, so neither the statistics nor the port is given 0 as the
    // address of a connected client.
    const uint32_t address = rawAddress == 0 ? 0xFFFFFFFFu : rawAddress;
    {
        // The gains are cleared after the templates are applied and under the same lock, so for an
        // anonymous label the clearing has the last word.
        std::lock_guard lock(configuration->GetExchangeLock());
        configuration->ApplyClientTemplates(client);
        bool anonymous = false;
        if (configuration->GetAllowAnonymousLogin(labelId, anonymous) && anonymous)
            configuration->ClearSelectorVolumeGains(client);
    }
    GetClientStatistics().RecordClientConnect(client, address, 0);
    port->SetClientAddress(address);
    WebrtcPeerThreads().StartPeerThread(client);
    port->SetBrowserClient(true);
    port->Login(Utf8ToUtf16(name));
    std::string token;
    // Level 0 does not make a panel an administrator: the session is marked as a client's, and
    // AdmitsPanelSession narrows what it may call.
    const int16_t session = CreateApiSession(displayName, true, client, 0, timeout, token, checked.credentialsGeneration);
    if (session < 0) {
        // Undone as a session's end undoes it; the logout gives back the claims the check took.
        EndClientLogin(client);
        return TableFull();
    }
    // Its end undoes the login as a logout does.
    if (!SettledOnItsConnection(request, session))
        return API_RESULT_INTERNAL_ERROR;

    value answer = value::object(true);
    answer["DISPLAY_NAME"] = value::string(displayName);
    answer["AUTHORIZATION"] = value::string(token);
    answer["LABEL_ID"] = value::number(labelId);
    answer["CONNECTION_TIMEOUT_IN_MS"] = value::number(int(timeout));
    response.Write(answer.serialize());
    return API_RESULT_OK_JSON;
}

// The session index comes from the admission of the caller's token and not from the path or body,
// so a request can end no session but its own.
ApiResultCode CAuthenticationApiResource::HandleDeleteRequest(const ApiRequest&, ApiResponse&, int16_t session)
{
    // The request road holds the session until this handler returns; its release frees it.
    CheckTokens(session);
    return API_RESULT_OK_JSON;
}
