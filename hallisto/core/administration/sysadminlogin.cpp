// The administrator login of a console session: the login request, the credential check against
// the master administrator and the client labels with console privileges, the rejections and the
// messages that hand an accepted console its copy of the configuration.

#include "hallisto/core/administration/sysadminconnectionhandler.h"

#include "common/addresslograte.h"
#include "common/applicationcompatibility.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/domainloginkey.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/administration/administrationservices.h"
#include "hallisto/core/administration/administrationsessiontable.h"
#include "hallisto/core/credentiallines.h"
#include "platform/networkaddresses.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_ADMINISTRATION>;

/** The text of a UTF-16 field of the request: up to its first zero unit, at most 20 characters. */
std::u16string FieldText(const uint8_t* field)
{
    std::u16string text;
    for (size_t i = 0; i < kAdminLoginTextChars; ++i) {
        char16_t unit;
        std::memcpy(&unit, field + 2 * i, 2);
        if (unit == 0)
            break;
        text.push_back(unit);
    }
    return text;
}

/** The same text as it may appear in a log line: without control characters. */
std::string PrintableName(const std::u16string& name)
{
    FixedText16<kAdminLoginTextChars + 1> printable;
    printable.Set(name);
    return printable.ToUtf8();
}

std::u16string First20(const std::u16string& text)
{
    return text.substr(0, kAdminLoginTextChars);
}

char16_t FoldAsciiCase(char16_t unit)
{
    return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit - u'A' + u'a') : unit;
}

bool EqualIgnoringCase(const std::u16string& a, const std::u16string& b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char16_t x, char16_t y) { return FoldAsciiCase(x) == FoldAsciiCase(y); });
}

} // namespace

void CSysAdminConnectionHandler::OfferLoginRequest(const uint8_t* payload, uint32_t length)
{
    // A request of another size is only logged: it names no credentials to judge.
    if (length == sizeof(AdminLoginRequest)) {
        AdminLoginRequest request{};
        std::memcpy(&request, payload, sizeof request);
        const std::string name = Utf16ToUtf8(FieldText(request.loginName));
        if (!m_heldLogin.Offer(IpAddressToText(m_remoteAddress), name, payload, length)) {
            // The wait is the server's: it does not count against the console's time to log in.
            ExtendLoginDeadlineForHeldLogin(m_heldLogin.DueMs());
            m_receiveTimeout = CHeldLogin::kReceiveTimeoutWhileKeptMs;
            return;
        }
    }
    HandleLoginRequest(payload, length);
}

void CSysAdminConnectionHandler::HandleDueLoginRequest()
{
    std::vector<uint8_t> request;
    CConfigurationData* configuration = GetConfigurationData();
    // A session that is closing (the server stops) logs in no more.
    if (!configuration || IsCloseRequested())
        return;
    if (m_heldLogin.DueMs() != 0)
        return;
    // A held rejection is sent, and a kept request judged, as a request is.
    std::lock_guard lock(configuration->GetExchangeLock());
    if (uint32_t putOffMs = 0; !m_heldLogin.TakeDue(request, putOffMs)) {
        if (putOffMs != 0)
            ExtendLoginDeadlineForHeldLogin(putOffMs);
        return;
    }
    HandleLoginRequest(request.data(), uint32_t(request.size()));
}

void CSysAdminConnectionHandler::HandleLoginRequest(const uint8_t* payload, uint32_t length)
{
    AdminLoginRequest request{};
    std::memcpy(&request, payload, std::min<size_t>(length, sizeof request));
    const std::u16string loginName = FieldText(request.loginName);
    const std::string printableName = PrintableName(loginName);
    Log::Info("[%s]: Processing ADMIN_LOGIN_REQUEST (Size: %d) ... Software Version: 0x%x, Application ID: 0x%x",
              printableName, length, m_applicationVersion, m_applicationId);
    if (length != sizeof(AdminLoginRequest))
        return;
    m_receiveTimeout = CHeldLogin::ReceiveTimeoutWhenJudged(m_receiveTimeout);
    int userIndex = kMasterAdministrator;
    uint8_t privilege = NO_PRIVILEGES;
    const uint8_t reason = CheckLoginCredentials(loginName, request.passwordField, userIndex, privilege);
    const bool close = m_heldLogin.Judged(reason == 0 ? CHeldLogin::Outcome::Succeeded
                                          : reason == ADMIN_LOGIN_INVALID_CREDENTIALS ? CHeldLogin::Outcome::Failed
                                                                                      : CHeldLogin::Outcome::Other);
    // A logged-in console that fails a login ends its connection with its login: a session place
    // freed must not leave its queue and buffers behind.
    const bool wasLoggedIn = m_loggedIn;
    if (reason != 0) {
        if (wasLoggedIn) {
            // The session's login ends at once; so does its connection.
            RejectLogin(reason, printableName);
            RequestClose();
            return;
        }
        if (const uint32_t holdMs = m_heldLogin.HoldMs(); holdMs != 0) {
            // The failure's wait is the server's: it does not count against the console's time to log in.
            ExtendLoginDeadlineForHeldLogin(holdMs);
            m_receiveTimeout = CHeldLogin::kReceiveTimeoutWhileKeptMs;
        }
        m_heldLogin.Answer([this, reason, close, printableName] {
            m_receiveTimeout = CHeldLogin::ReceiveTimeoutWhenJudged(m_receiveTimeout);
            RejectLogin(reason, printableName);
            // The answer leaves before the connection closes.
            if (close)
                RequestClose();
        });
        return;
    }
    // The table bounds each credential's places and keeps one for the system administrator; every
    // place taken, a master session takes the place of the oldest session without master
    // privileges, so that standard consoles never lock the master out.
    CConfigurationData& configuration = Configuration();
    const ConsoleLogin login{userIndex,
                             userIndex == kMasterAdministrator
                                 ? -1
                                 : configuration.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, userIndex),
                             privilege, configuration.GetCredentialsGeneration(userIndex)};
    if (!TakeSessionPlace(privilege == MASTER_PRIVILEGES, printableName, login)) {
        RejectLogin(ADMIN_LOGIN_NO_CONSOLE_PLACE, printableName, userIndex);
        if (wasLoggedIn)
            RequestClose();
        return;
    }
    m_sessionName = printableName;
    m_labelId = login.labelId;
    m_credentialsGeneration = login.credentialsGeneration;
    AcceptLogin(userIndex, privilege);
}

uint8_t CSysAdminConnectionHandler::CheckLoginCredentials(const std::u16string& loginName, const uint8_t* passwordField,
                                                          int& userIndex, uint8_t& privilege)
{
    userIndex = kMasterAdministrator;
    if (!IsApplicationVersionCompatible(m_applicationId, m_applicationVersion))
        return ADMIN_LOGIN_INCOMPATIBLE_SOFTWARE;
    // A name left empty is no name: it never matches a record that has none either.
    if (loginName.empty())
        return ADMIN_LOGIN_INVALID_CREDENTIALS;
    CConfigurationData& configuration = Configuration();
    const LoginCredentials& master = *configuration.GetCredentials(kMasterAdministrator);
    if (First20(master.loginName.Get()) == loginName &&
        First20(master.loginPassword.Get()) == FieldText(passwordField)) {
        privilege = MASTER_PRIVILEGES;
        return 0;
    }
    int labelId = -1;
    while (configuration.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) >= 0) {
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        if (!label || !IsClientIndex(label->labelIndex) ||
            !MatchesClientCredentials(labelId, label->labelIndex, loginName, passwordField))
            continue;
        if (label->flags & LABEL_FLAG_LABEL_DISABLED)
            return ADMIN_LOGIN_SUSPENDED;
        const uint8_t level = label->privileges & 0x0F;
        if (level == NO_PRIVILEGES)
            return ADMIN_LOGIN_NO_PRIVILEGES;
        userIndex = label->labelIndex;
        privilege = level;
        return 0;
    }
    return ADMIN_LOGIN_INVALID_CREDENTIALS;
}

bool CSysAdminConnectionHandler::MatchesClientCredentials(int labelId, int client, const std::u16string& loginName,
                                                          const uint8_t* passwordField) const
{
    const LoginCredentials& credentials = *Configuration().GetCredentials(client);
    const std::u16string storedName = First20(credentials.loginName.Get());
    const LabelInfo* label = Configuration().GetLabelInfo(labelId);
    if (label->optionFlags & LABEL_OPTION_USE_DOMAIN_AUTHENTICATION) {
        if (!EqualIgnoringCase(storedName, loginName))
            return false;
        return DecryptDomainLoginField(passwordField, m_remotePort) == loginName;
    }
    return storedName == loginName && credentials.loginPassword.Get() == FieldText(passwordField);
}

void CSysAdminConnectionHandler::RejectLogin(uint8_t reason, const std::string& loginName, std::optional<int> credential)
{
    // A failed login on a logged-in session ends its login.
    if (m_loggedIn) {
        m_loggedIn = false;
        m_activityLog.Close();
        m_debugLog.Close();
        ReleaseSessionPlace();
    }
    m_userIndex = kMasterAdministrator;
    m_privilege = NO_PRIVILEGES;
    Queue(CLIENT_LOGIN_RESPONSE, 0, &reason, sizeof reason);
    if (credential) {
        // The credential was good: its refusals are held back with its other refusals, from however
        // many addresses it comes, and leave the addresses' allowance to failed logins.
        if (uint32_t heldBack = 0; AllowCredentialRequestLine(*credential, heldBack))
            WriteLogLine(FormatText("[%s]: Administrator login rejected: no console place is free for it (%d places, "
                                    "%d a label's credential; %u refusals held back)",
                                    loginName, CAdministrationSessionTable::kEntries,
                                    CAdministrationSessionTable::kPlacesPerCredential, heldBack));
        return;
    }
    std::string heldBack;
    if (!AllowLoginRejectionLine(IpAddressToText(m_remoteAddress), heldBack))
        return;
    switch (reason) {
    case ADMIN_LOGIN_INCOMPATIBLE_SOFTWARE: {
        CSoftwareVersion version;
        version.Decode(m_applicationVersion);
        WriteLogLine(FormatText("[%s]: Login rejected due to incompatible software...  Version: %s", loginName,
                                version.Format()));
        break;
    }
    case ADMIN_LOGIN_SUSPENDED:
        WriteLogLine(FormatText("[%s]: Administrator login rejected due to suspension of login priveleges.", loginName));
        break;
    case ADMIN_LOGIN_NO_PRIVILEGES:
        WriteLogLine(FormatText("[%s]: Administrator login rejected due to no administrative priveleges.", loginName));
        break;
    default:
        WriteLogLine(FormatText("[%s]: Administrator login rejected due to invalid login name and password.", loginName));
        break;
    }
    if (!heldBack.empty())
        WriteLogLine(heldBack);
}

void CSysAdminConnectionHandler::AcceptLogin(int userIndex, uint8_t privilege)
{
    // From its acceptance on, the debug lines the login provokes (its whole configuration queued) are
    // its credential's, however often it logs in.
    const CCredentialDebugLineScope debugLines(userIndex);
    m_consoleVersion.Decode(m_applicationVersion);
    const uint8_t* address = reinterpret_cast<const uint8_t*>(&m_remoteAddress);
    // A console may log in again at will, on its session or a new one: its credential's lines are held back.
    if (const auto line = AdmitCredentialLoginLine(
            userIndex, IpAddressToText(m_remoteAddress), m_sessionName,
            FormatText("[%s]: Administrator login ...  Version: %s,  IP Address: %d.%d.%d.%d:%d", m_sessionName,
                       m_consoleVersion.Format(), address[0], address[1], address[2], address[3], m_remotePort)))
        WriteLogLine(*line);
    m_userIndex = userIndex;
    m_payer = CredentialPayerOf(userIndex);
    m_privilege = privilege;
    m_loggedIn = true;
    m_resendPending = false;
    // Settled before the acceptance is queued: no newcomer ends the connection after it.
    if (!SettleAcceptedLogin()) {
        RequestClose();
        return;
    }
    LoginCompleted();
    if (m_pCurrentQueue != &m_configurationQueue) {
        m_ownQueue.Clear();
        m_configurationQueue.Enable();
        m_pCurrentQueue = &m_configurationQueue;
    }
    QueueInitialConfiguration();
}

void CSysAdminConnectionHandler::QueueInitialConfiguration()
{
    AdminLoginAccepted accepted{};
    accepted.userIndex = static_cast<int16_t>(m_userIndex);
    accepted.privilege = m_privilege;
    Queue(ADMIN_LOGIN_ACCEPTED, 0, &accepted, sizeof accepted);
    QueueWholeConfiguration();
    Queue(ADMIN_LOGIN_COMPLETE, 0, nullptr, 0);
}

void CSysAdminConnectionHandler::QueueWholeConfiguration()
{
    CConfigurationData& configuration = Configuration();
    Queue(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, &configuration.GetSystemOptions(), sizeof(SystemOptions));
    Queue(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, &configuration.GetUserInterfaceSettings(),
                sizeof(UserInterfaceSettings));
    QueueSystemList();
    Log::Info("[%s]: Queuing CONFIGURATION_DATA_SYSTEM_LIST (iSize: %d) ... # of Systems: %d", Name(),
              configuration.GetSystemCount() * sizeof(SystemInfo), configuration.GetSystemCount());
    QueueLabelDirectory();
    QueueCredentials(kMasterAdministrator);
    Log::Info("[%s]: Queuing CONFIGURATION_DATA_CLIENT_CREDENTIALS Master (iSize: %d)", Name(), sizeof(LoginCredentials));
    QueueCredentialsList();
}
