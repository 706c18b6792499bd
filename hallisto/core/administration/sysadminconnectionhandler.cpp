#include "hallisto/core/administration/sysadminconnectionhandler.h"

#include "common/applicationmessages.h"
#include "common/credentialkey.h"
#include "common/datafilechecksums.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/lograte.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/administration/administrationservices.h"
#include "hallisto/core/administration/administrationsessiontable.h"
#include "hallisto/core/uploadquota.h"
#include "hallisto/core/credentiallines.h"
#include "platform/clock.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_ADMINISTRATION>;

/** Consoles older than this receive the whole credentials list whenever any credential changes. */
constexpr uint16_t kSingleCredentialsMajor = 3, kSingleCredentialsMinor = 2, kSingleCredentialsSub = 0,
                   kSingleCredentialsBuild = 11;
/** Clients older than this take the 50-byte head of the system options. */
constexpr size_t kShortSystemOptionsBytes = 50;
/** Longest effective SIP domain compared for a SIP restart. */
constexpr size_t kSipDomainChars = 50;

/** A console that stops reading fills its queue at will: one line per 10 s for all sessions. */
CLogRate& QueueFullLogRate()
{
    static CLogRate rate;
    return rate;
}

/** What a console's system options change must restart. */
struct RestartRelevantOptions {
    uint32_t primaryAddress;
    uint16_t dataPort, audioPort, mixRate, sipPort;
    std::string sipDomain;
    uint8_t failbackType;
    uint16_t failbackHour, failbackMinute;

    explicit RestartRelevantOptions(const CConfigurationData& configuration)
    {
        const SystemOptions& options = configuration.GetSystemOptions();
        primaryAddress = options.primaryServerAddress;
        dataPort = options.primaryServerDataPort;
        audioPort = options.primaryServerAudioPort;
        mixRate = options.audioMixSampleRate;
        sipPort = options.primaryServerSipPort;
        sipDomain = options.sipDomainName.chars;
        if (sipDomain.empty())
            sipDomain = configuration.GetSipDomainName(true);
        sipDomain.resize(std::min(sipDomain.size(), kSipDomainChars));
        failbackType = options.failoverAutomaticFailbackType;
        failbackHour = options.failoverAutomaticFailbackHour;
        failbackMinute = options.failoverAutomaticFailbackMinute;
    }

    bool NeedsServerRestart(const RestartRelevantOptions& o) const
    {
        return primaryAddress != o.primaryAddress || dataPort != o.dataPort || audioPort != o.audioPort ||
               mixRate != o.mixRate;
    }
    bool NeedsSipRestart(const RestartRelevantOptions& o) const
    {
        return sipPort != o.sipPort || sipDomain != o.sipDomain;
    }
    bool NeedsFailbackRestart(const RestartRelevantOptions& o) const
    {
        return failbackType != o.failbackType || failbackHour != o.failbackHour || failbackMinute != o.failbackMinute;
    }
};

struct ClientRecordKind {
    const char* messageName;
    const char* recordName;
};

ClientRecordKind KindOf(uint16_t messageId)
{
    switch (messageId) {
    case CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS:
    case CONFIGURATION_DATA_DEFAULT_SELECTOR_ASSIGNMENTS:
        return {"CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS", "Selector Assignments"};
    case CONFIGURATION_DATA_CLIENT_OPTIONS:
    case CONFIGURATION_DATA_DEFAULT_CLIENT_OPTIONS:
        return {"CONFIGURATION_DATA_CLIENT_OPTIONS", "Client Options"};
    default:
        return {"CONFIGURATION_DATA_AUDIO_SETTINGS", "Audio Settings"};
    }
}

/** A stored record's bytes (none when there is no record), to tell whether a change changed it. */
template <typename Record>
std::vector<uint8_t> StoredBytes(const Record* record)
{
    const auto* bytes = reinterpret_cast<const uint8_t*>(record);
    return record ? std::vector<uint8_t>(bytes, bytes + sizeof(Record)) : std::vector<uint8_t>();
}

std::vector<uint8_t> StoredClientRecord(CConfigurationData& configuration, uint16_t messageId, int client)
{
    switch (messageId) {
    case CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS: return StoredBytes(configuration.GetSelectorAssignmentsBlock(client));
    case CONFIGURATION_DATA_CLIENT_OPTIONS: return StoredBytes(configuration.GetClientOptionsBlock(client));
    default: return StoredBytes(configuration.GetAudioSettingsBlock(client));
    }
}

/**
 * The bytes of the default template's record of the kind and, with `followers`, of every client's
 * after it: a propagated default rewrites the clients that still follow it, and what it changed
 * there is a change of its own. Each record as far as it is used, a selector list up to its count.
 */
std::vector<uint8_t> DefaultRecordAndFollowers(CConfigurationData& configuration, uint16_t messageId, bool followers)
{
    std::vector<uint8_t> bytes;
    for (int index = kDefaultTemplateIndex; index < (followers ? kClientCount : 0); ++index) {
        size_t length = 0;
        const void* record = messageId == CONFIGURATION_DATA_DEFAULT_SELECTOR_ASSIGNMENTS
                                 ? static_cast<const void*>(configuration.GetSelectorAssignmentsBlock(index, &length))
                             : messageId == CONFIGURATION_DATA_DEFAULT_CLIENT_OPTIONS
                                 ? static_cast<const void*>(configuration.GetClientOptionsBlock(index, &length))
                                 : static_cast<const void*>(configuration.GetAudioSettingsBlock(index, &length));
        if (!record)
            length = 0;
        const auto* first = static_cast<const uint8_t*>(record);
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&length),
                     reinterpret_cast<const uint8_t*>(&length) + sizeof length);
        if (length != 0)
            bytes.insert(bytes.end(), first, first + length);
    }
    return bytes;
}

} // namespace

// A login's answer: the records, the whole label directory, the master's credentials and the list.
static_assert(sizeof(SystemOptions) + sizeof(UserInterfaceSettings) + kSystemInfoCount * sizeof(SystemInfo) +
                      kLabelCount * sizeof(LabelInfo) + (kClientCount + 1) * sizeof(LoginCredentials) +
                      CSysAdminConnectionHandler::kInputPauseBytes <=
                  CSysAdminConnectionHandler::kConfigurationQueueBytes,
              "a login's answer must fit in the output of a session that still reads requests");

CSysAdminConnectionHandler::CSysAdminConnectionHandler(CSessionAdmission& admission) : m_admission(admission)
{
    m_configurationQueue.SetByteLimit(kConfigurationQueueBytes);
}

CConfigurationData& CSysAdminConnectionHandler::Configuration()
{
    return *GetConfigurationData();
}

IAdministrationServices& CSysAdminConnectionHandler::Services()
{
    return GetAdministrationServices();
}

void CSysAdminConnectionHandler::OnConnect()
{
    CConnectionHandler::OnConnect();
    m_admission.SessionStarted(SessionKind::Console, this);
    m_sessionCounted = true;
    m_sessionName = m_remoteName;
}

void CSysAdminConnectionHandler::OnMessage(uint16_t messageId, uint16_t parameter, const uint8_t* payload,
                                           uint32_t length)
{
    // The update service's requests are answered by the connection itself.
    if (messageId == APPLICATION_ID || messageId == APPLICATION_COMPATIBILITY_REQUEST ||
        messageId == APPLICATION_INFO_REQUEST || messageId == APPLICATION_COMPONENT_INFO_REQUEST ||
        messageId == APPLICATION_COMPONENT_DATA_REQUEST)
        return;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    // The handlers copy prefixes of the payload, which may be empty.
    static const uint8_t kNoPayload[1] = {};
    if (!payload)
        payload = kNoPayload;
    std::optional<CScopedDebugLineSink> debugLines;
    BoundDebugLines(debugLines);
    std::lock_guard lock(configuration->GetExchangeLock());
    if (m_placeLost.load(std::memory_order_acquire)) {
        LeaveLostPlace();
        return;
    }
    // Judged at every message, the login request of a logged-in session included.
    if (m_loggedIn && !LoginHolds()) {
        EndWithdrawnLogin();
        return;
    }
    if (messageId == ADMIN_LOGIN_REQUEST) {
        OfferLoginRequest(payload, length);
        return;
    }
    if (!m_loggedIn) {
        if (uint32_t heldBack = 0; AllowPeerLine(heldBack))
            Log::Warning("[%s] Message ID %d refused before login (Size of message: %d bytes; %u such lines held back)",
                         Name(), messageId, length, heldBack);
        return;
    }
    const int16_t signedParameter = static_cast<int16_t>(parameter);
    if (DispatchConfigurationMessage(messageId, signedParameter, payload, length) ||
        DispatchRequest(messageId, signedParameter, payload, length))
        return;
    // Held back by the credential's rate already, and carrying its count: the debug budget must not hide it.
    if (uint32_t heldBack = 0; AllowRequestLine(heldBack))
        WriteDebugLineOutsideBudget([&] {
            Log::Error("[%s] Message ID %d not recognized (Size of message: %d bytes; %u such lines held back)", Name(),
                       messageId, length, heldBack);
        });
}

void CSysAdminConnectionHandler::OnIdle()
{
    if (m_admission.IsRefused(SessionKind::Console))
        RequestClose();
    HandleDueLoginRequest();
    // A console receives configuration only once it has logged in; the login sends the whole of it.
    CConfigurationData* configuration = GetConfigurationData();
    if (!m_loggedIn || m_changeSlot < 0 || !configuration)
        return;
    std::optional<CScopedDebugLineSink> debugLines;
    BoundDebugLines(debugLines);
    std::lock_guard lock(configuration->GetExchangeLock());
    // Every change wakes the session: one that withdraws its rights ends it before anything is pushed.
    if (!StillLoggedIn())
        return;
    if (!m_resendPending)
        PushChanges();
    else if (!m_pCurrentQueue->HasMessages())
        ResendConfiguration();
}

std::string CSysAdminConnectionHandler::GetSettlingCredential(int& bound) const
{
    bound = CAdministrationSessionTable::kEntries;
    if (!m_loggedIn)
        return {};
    return m_userIndex < 0 ? CCredentialKey::SystemAdministrator()
                           : CCredentialKey::Label(m_userIndex, CCredentialKey::LabelRole::Administrator);
}

void CSysAdminConnectionHandler::OnDisconnect()
{
    // A session whose place a master session took has been logged out by it.
    if (m_placeLost.load(std::memory_order_acquire))
        LeaveLostPlace();
    if (m_loggedIn) {
        m_activityLog.Close();
        m_debugLog.Close();
        // It carries the count of the changes held back, if any; they are not left to wait.
        if (const auto line = AdmitCredentialLogoutLine(m_userIndex, m_sessionName,
                                                        FormatText("[%s]: Administrator logout", m_sessionName)))
            WriteLogLine(*line);
    }
    m_loggedIn = false;
    ReleaseSessionPlace();
    // Counted down last: once no console session is counted the configuration may go.
    if (m_sessionCounted) {
        m_sessionCounted = false;
        m_admission.SessionEnded(SessionKind::Console, this);
    }
    CConnectionHandler::OnDisconnect();
}

bool CSysAdminConnectionHandler::TakeSessionPlace(bool master, const std::string& loginName, const ConsoleLogin& login)
{
    CAdministrationSessionTable& table = GetAdministrationSessionTable();
    if (m_sessionIndex >= 0)
        return table.Relogin(m_sessionIndex, this, master, login);
    CConfigurationData& configuration = Configuration();
    const auto lost = [this, &loginName, &configuration](CSysAdminConnectionHandler& displaced, int place,
                                                         CAdministrationSessionTable::Loss loss) {
        // The displaced session cannot release the place, nor be deleted, while the table is
        // locked: the slot is emptied or changes owner here, wake-up included.
        const bool withdrawn = loss == CAdministrationSessionTable::Loss::Withdrawn;
        if (withdrawn) {
            WriteLogLine(FormatText("[%s]: Administrator logout ... login rights withdrawn", displaced.m_sessionName));
            configuration.SetChangeSubscriberWake(CHANGE_SLOT_FIRST_CONSOLE + place, nullptr, nullptr);
            configuration.DeactivateChangeSubscriber(CHANGE_SLOT_FIRST_CONSOLE + place);
        } else if (loss == CAdministrationSessionTable::Loss::TakenByMaster) {
            WriteLogLine(FormatText("[%s]: Administrator logout ... console place taken by Master System Administrator '%s'",
                                    displaced.m_sessionName, loginName));
        } else {
            WriteLogLine(FormatText("[%s]: Administrator logout ... console place taken by '%s', whose credential held none",
                                    displaced.m_sessionName, loginName));
        }
        displaced.m_placeLost.store(true, std::memory_order_release);
        displaced.RequestClose();
        if (!withdrawn)
            OwnChangeSlot(place);
    };
    const auto entitled = [&configuration](const ConsoleLogin& held) {
        return CConsoleRightsJudge::LoginHolds(configuration, held);
    };
    const int index = table.Take(this, master, lost, entitled, login);
    // The refusal's line is the credential's, held back with its other refusals (RejectLogin).
    if (index < 0)
        return false;
    // A place taken from another session has its slot already.
    if (m_changeSlot != CHANGE_SLOT_FIRST_CONSOLE + index)
        OwnChangeSlot(index);
    return true;
}

void CSysAdminConnectionHandler::OwnChangeSlot(int index)
{
    CConfigurationData& configuration = Configuration();
    m_sessionIndex = index;
    m_changeSlot = CHANGE_SLOT_FIRST_CONSOLE + index;
    // Deactivating empties the slot of whatever a previous owner had not taken.
    configuration.DeactivateChangeSubscriber(m_changeSlot);
    configuration.ActivateChangeSubscriber(m_changeSlot);
    configuration.SetChangeSubscriberWake(
        m_changeSlot, [](void* handler) { static_cast<CSysAdminConnectionHandler*>(handler)->WakeTurn(); }, this);
}

void CSysAdminConnectionHandler::ReleaseSessionPlace()
{
    if (m_sessionIndex < 0)
        return;
    const int slot = m_changeSlot;
    GetAdministrationSessionTable().Release(m_sessionIndex, this, [slot] {
        if (CConfigurationData* configuration = GetConfigurationData()) {
            configuration->SetChangeSubscriberWake(slot, nullptr, nullptr);
            configuration->DeactivateChangeSubscriber(slot);
        }
    });
    m_sessionIndex = -1;
    m_changeSlot = -1;
}

void CSysAdminConnectionHandler::LeaveLostPlace()
{
    m_placeLost.store(false, std::memory_order_release);
    m_sessionIndex = -1;
    m_changeSlot = -1;
    m_resendPending = false;
    if (m_loggedIn) {
        m_loggedIn = false;
        m_activityLog.Close();
        m_debugLog.Close();
    }
    RequestClose();
}

bool CSysAdminConnectionHandler::LoginHolds() const
{
    return CConsoleRightsJudge::LoginHolds(Configuration(), Login());
}

void CSysAdminConnectionHandler::EndWithdrawnLogin()
{
    // A login has freed the place already, and said so.
    if (m_placeLost.load(std::memory_order_acquire)) {
        LeaveLostPlace();
        return;
    }
    WriteLogLine(FormatText("[%s]: Administrator logout ... login rights withdrawn", m_sessionName));
    m_loggedIn = false;
    m_resendPending = false;
    m_activityLog.Close();
    m_debugLog.Close();
    ReleaseSessionPlace();
    RequestClose();
}

// Configuration records.

bool CSysAdminConnectionHandler::DispatchConfigurationMessage(uint16_t messageId, int16_t parameter,
                                                              const uint8_t* payload, uint32_t length)
{
    switch (messageId) {
    case CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS:
    case CONFIGURATION_DATA_CLIENT_OPTIONS:
    case CONFIGURATION_DATA_AUDIO_SETTINGS:
        HandleClientRecord(messageId, parameter, payload, length);
        return true;
    case CONFIGURATION_DATA_DEFAULT_SELECTOR_ASSIGNMENTS:
    case CONFIGURATION_DATA_DEFAULT_CLIENT_OPTIONS:
    case CONFIGURATION_DATA_DEFAULT_AUDIO_SETTINGS:
        HandleDefaultRecord(messageId, (parameter & 1) != 0, payload, length);
        return true;
    case CONFIGURATION_DATA_SYSTEM_OPTIONS: HandleSystemOptions(payload, length); return true;
    case CONFIGURATION_DATA_USER_INTERFACE_SETTINGS: HandleUserInterfaceSettings(payload, length); return true;
    case ADMIN_CLIENT_INFO_UPDATE: HandleLabelUpdate(parameter, payload, length); return true;
    case ADMIN_LABEL_INFO_DELETE: HandleLabelDelete(parameter); return true;
    case ADMIN_CLIENT_CREDENTIALS_UPDATE: HandleCredentialsUpdate(payload, length); return true;
    case ADMIN_CLIENT_AUDIO_SETTINGS_REQUEST:
    case ADMIN_CLIENT_OPTIONS_REQUEST:
    case ADMIN_CLIENT_SELECTOR_ASSIGNMENTS_REQUEST:
        HandleRecordRequest(messageId, parameter);
        return true;
    default: return false;
    }
}

void CSysAdminConnectionHandler::HandleClientRecord(uint16_t messageId, int client, const uint8_t* payload,
                                                    uint32_t length)
{
    const ClientRecordKind kind = KindOf(messageId);
    Log::Info("[%s for %s]: Processing %s  (iSize: %d)", Name(), LoginName(client), kind.messageName, length);
    CConfigurationData& configuration = Configuration();
    const std::vector<uint8_t> before = StoredClientRecord(configuration, messageId, client);
    switch (messageId) {
    case CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS:
        configuration.StoreSelectorAssignments(client, payload, length, false);
        break;
    case CONFIGURATION_DATA_CLIENT_OPTIONS: configuration.StoreClientOptions(client, payload, length, false); break;
    default: configuration.StoreAudioSettings(client, payload, length, false); break;
    }
    // A change that leaves the record as it was is no activity (a console may send it at will).
    if (StoredClientRecord(configuration, messageId, client) != before)
        WriteChangeLine(FormatText("[%s]: System Configuration changed ... '%s' %s updated", m_sessionName,
                                LabelName(client), kind.recordName));
}

void CSysAdminConnectionHandler::HandleDefaultRecord(uint16_t messageId, bool propagate, const uint8_t* payload,
                                                     uint32_t length)
{
    Log::Info("[%s for DEFAULT]: Processing %s  (iSize: %d)", Name(), KindOf(messageId).messageName, length);
    CConfigurationData& configuration = Configuration();
    const std::vector<uint8_t> before = DefaultRecordAndFollowers(configuration, messageId, propagate);
    switch (messageId) {
    case CONFIGURATION_DATA_DEFAULT_SELECTOR_ASSIGNMENTS:
        configuration.StoreSelectorAssignments(kDefaultTemplateIndex, payload, length, propagate);
        break;
    case CONFIGURATION_DATA_DEFAULT_CLIENT_OPTIONS:
        configuration.StoreClientOptions(kDefaultTemplateIndex, payload, length, propagate);
        break;
    default: configuration.StoreAudioSettings(kDefaultTemplateIndex, payload, length, propagate); break;
    }
    // The defaults, and with them every client that follows them, are changed by any console:
    // what changed is recorded like a client's own record.
    if (DefaultRecordAndFollowers(configuration, messageId, propagate) != before)
        WriteChangeLine(FormatText(propagate ? "[%s]: System Configuration changed ... Default %s updated and propagated"
                                             : "[%s]: System Configuration changed ... Default %s updated",
                                   m_sessionName, KindOf(messageId).recordName));
}

void CSysAdminConnectionHandler::HandleSystemOptions(const uint8_t* payload, uint32_t length)
{
    if (!RequireMaster("CONFIGURATION_DATA_SYSTEM_OPTIONS"))
        return;
    Log::Info("[%s]: Processing CONFIGURATION_DATA_SYSTEM_OPTIONS", Name());
    CConfigurationData& configuration = Configuration();
    CConfigurationData::FileChecksums sums;
    const ChecksumResult summed = FileSumsOfRecord(
        [&] { return Configuration().SoundsToSum(payload, length); }, Services().GetSoundFolder(), sums);
    if (!StillLoggedIn() || !Summed("CONFIGURATION_DATA_SYSTEM_OPTIONS", summed))
        return;
    const RestartRelevantOptions before(configuration);
    const std::vector<uint8_t> stored = StoredBytes(&configuration.GetSystemOptions());
    if (!configuration.ApplySystemOptions(payload, length, sums))
        return;
    if (StoredBytes(&configuration.GetSystemOptions()) != stored)
        WriteChangeLine(FormatText("[%s]: System Configuration changed ... System Options updated", m_sessionName));
    SendSystemOptionsToClients();
    const RestartRelevantOptions after(configuration);
    if (before.NeedsServerRestart(after)) {
        WriteChangeLine(FormatText("[%s]: System Restart requested", m_sessionName));
        Services().RequestRestart(1000);
    }
    if (before.NeedsSipRestart(after)) {
        WriteChangeLine(FormatText("[%s]: SIP Server Restart requested", m_sessionName));
        Services().RequestSipRestart();
    }
    if (before.NeedsFailbackRestart(after))
        Services().RestartFailbackTimer();
    SuppressOwnChange(CHANGE_SYSTEM_OPTIONS, 0);
}

void CSysAdminConnectionHandler::SendSystemOptionsToClients()
{
    CConfigurationData& configuration = Configuration();
    IAdministrationServices& services = Services();
    for (int client : services.GetOnlineClients()) {
        if (!configuration.IsControlPanelLabel(client) && !configuration.IsDeviceInterfaceLabel(client))
            continue;
        CSoftwareVersion version;
        version.Decode(services.GetClientSoftwareVersion(client));
        const size_t length = version.IsOlderThan(2, 2, 0, 2) ? kShortSystemOptionsBytes : sizeof(SystemOptions);
        services.SendToClient(client, CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, &configuration.GetSystemOptions(),
                              static_cast<int32_t>(length));
        Log::Info("[%s]: Sending CONFIGURATION_DATA_SYSTEM_OPTIONS to %s", Name(), LoginName(client));
    }
}

void CSysAdminConnectionHandler::HandleUserInterfaceSettings(const uint8_t* payload, uint32_t length)
{
    Log::Info("[%s]: Processing CONFIGURATION_DATA_USER_INTERFACE_SETTINGS (Size: %d)", Name(), length);
    CConfigurationData& configuration = Configuration();
    CConfigurationData::FileChecksums sums;
    const ChecksumResult summed = FileSumsOfRecord(
        [&] { return Configuration().PicturesToSum(payload, length); }, Services().GetGraphicsFolder(), sums);
    if (!StillLoggedIn() || !Summed("CONFIGURATION_DATA_USER_INTERFACE_SETTINGS", summed))
        return;
    const std::vector<uint8_t> before = StoredBytes(&configuration.GetUserInterfaceSettings());
    configuration.ApplyUserInterfaceSettings(payload, length, sums);
    if (StoredBytes(&configuration.GetUserInterfaceSettings()) != before)
        WriteChangeLine(FormatText("[%s]: System Configuration changed ... User Interface Settings updated", m_sessionName));
    SuppressOwnChange(CHANGE_USER_INTERFACE_SETTINGS, 0);
}

ChecksumResult CSysAdminConnectionHandler::FileSumsOfRecord(const std::function<std::vector<std::string>()>& namesToSum,
                                                            const std::string& folder, std::map<std::string, uint16_t>& sums)
{
    // Reading a file is a cost the console sets: the exchange lock is let go while the files are
    // summed, and under it only the sums kept for the versions on disk are taken, so that an upload
    // replacing a file meanwhile is summed again rather than stored with the old sum.
    ChecksumResult looked = ChecksumResult::Summed;
    // The first look finds no sum for a version never named; each later one that finds none met a
    // replacement.
    for (int attempt = 0; attempt <= kChecksumAttempts + 1; ++attempt) {
        sums.clear();
        const std::vector<std::string> names = namesToSum();
        looked = GetDataFileChecksums().LookEach(names, folder, sums);
        if (looked != ChecksumResult::NotKept || attempt == kChecksumAttempts + 1)
            break;
        ChecksumResult summed = ChecksumResult::Summed;
        WithExchangeLockLetGo([&] { summed = SumFiles(names, folder); });
        if (summed != ChecksumResult::Summed)
            return summed;
    }
    return looked;
}

ChecksumResult CSysAdminConnectionHandler::SumFiles(const std::vector<std::string>& names, const std::string& folder)
{
    // Each version of a file is read once, charged to the credential however many consoles it logs in.
    for (const std::string& name : names) {
        uint16_t sum = 0;
        if (const ChecksumResult result = GetDataFileChecksums().ComputeFor(UploadPayerOfClient(m_userIndex), name, folder, sum);
            result == ChecksumResult::OverBound || result == ChecksumResult::TooLarge)
            return result;
    }
    return ChecksumResult::Summed;
}

bool CSysAdminConnectionHandler::Summed(const char* messageName, ChecksumResult summed)
{
    if (summed == ChecksumResult::Summed)
        return true;
    if (uint32_t heldBack = 0; AllowRequestLine(heldBack))
        WriteLogLine(FormatText("[%s]: ***WARNING*** %s refused: %s (%u such lines held back)", m_sessionName, messageName,
                                ChecksumRefusalText(summed), heldBack));
    return false;
}

void CSysAdminConnectionHandler::WithExchangeLockLetGo(const std::function<void()>& work)
{
    std::recursive_mutex& exchange = Configuration().GetExchangeLock();
    exchange.unlock();
    try {
        work();
    } catch (...) {
        exchange.lock();
        throw;
    }
    exchange.lock();
}

bool CSysAdminConnectionHandler::StillLoggedIn()
{
    // A place lost or rights withdrawn since they were last judged end the session first.
    if (m_placeLost.load(std::memory_order_acquire)) {
        LeaveLostPlace();
        return false;
    }
    if (!LoginHolds()) {
        EndWithdrawnLogin();
        return false;
    }
    return true;
}

void CSysAdminConnectionHandler::HandleLabelUpdate(int labelId, const uint8_t* payload, uint32_t length)
{
    CConfigurationData& configuration = Configuration();
    if (!MayChange(Rights().JudgeLabelUpdate(labelId, payload, length), "ADMIN_CLIENT_INFO_UPDATE", labelId))
        return;
    // A client index names the client's label; one without a label has nothing to update.
    const int storedId = configuration.NormalizeLabelId(labelId);
    const std::vector<uint8_t> before = StoredBytes(configuration.GetLabelInfo(storedId));
    if (storedId != -1 && configuration.StoreLabelInfo(storedId, payload, length)) {
        const LabelInfo& stored = *configuration.GetLabelInfo(storedId);
        if (IsLocalClientLabel(stored) && IsClientIndex(stored.labelIndex) && !Services().HasAudioRings(stored.labelIndex))
            Services().CreateAudioRings(stored.labelIndex);
    }
    Log::Info("[%s]: Processing ADMIN_CLIENT_INFO_UPDATE for '%s'", Name(), LabelName(labelId));
    // A change that leaves the label as it was is no activity (a console may send it at will).
    if (StoredBytes(configuration.GetLabelInfo(storedId)) != before)
        WriteChangeLine(FormatText("[%s]: System Configuration changed ... '%s' updated", m_sessionName, LabelName(labelId)));
    if (IsLabelId(storedId))
        SuppressOwnChange(CHANGE_LABEL, storedId - kFirstLabelId);
}

void CSysAdminConnectionHandler::HandleLabelDelete(int labelId)
{
    if (!MayChange(Rights().JudgeLabelDelete(labelId), "ADMIN_LABEL_INFO_DELETE", labelId))
        return;
    CConfigurationData& configuration = Configuration();
    // The deletion of a label that is not there changes nothing.
    if (!configuration.GetLabelInfo(labelId))
        return;
    IAdministrationServices& services = Services();
    const std::string name = LabelName(labelId);
    Log::Info("[%s / %s]: Processing ADMIN_LABEL_INFO_DELETE", Name(), name);
    LabelAddress address{};
    if (configuration.GetLabelAddress(labelId, address) && IsLocalAddress(address.systemType, address.systemIndex) &&
        address.category == CATEGORY_CLIENT && IsClientIndex(address.objectIndex)) {
        const int client = address.objectIndex;
        if (IsSipDeviceType(address.deviceType)) {
            // The line releases its routing under the exchange lock as it ends: the lock that
            // OnMessage holds (once) is let go while its thread stops.
            WithExchangeLockLetGo([&] { services.RemoveSipClient(client); });
            if (!StillMayDelete(labelId))
                return;
        } else if (services.IsClientLoggedIn(client)) {
            // The client's session ends itself when it sees its label disabled. Its logout waits
            // for data processing, whose cycle takes the exchange lock that OnMessage holds (once):
            // the lock is let go while the logout runs.
            configuration.SetLabelDisabled(labelId, true);
            WithExchangeLockLetGo([&] {
                for (uint32_t waited = 0; waited < kLogoutWaitMs && services.IsClientLoggedIn(client);
                     waited += kLogoutWaitStepMs)
                    SleepMs(kLogoutWaitStepMs);
            });
            if (!StillMayDelete(labelId))
                return;
            if (services.IsClientLoggedIn(client))
                Log::Error("[%s] ***ERROR*** Failed to terminate Client %d", name, client);
        }
        // Audio threads and the mixer of a session still running use the rings until its logout.
        services.DestroyAudioRingsAfterLogout(client);
    }
    if (!configuration.GetLabelInfo(labelId))
        return;
    WriteChangeLine(FormatText("[%s]: System Configuration changed ... '%s' deleted", m_sessionName, name));
    const int deletedId = configuration.NormalizeLabelId(labelId);
    // The change subscribers learn of the deletion as of any label change; the other consoles are
    // sent the deletion. This console has removed the label already.
    configuration.RemoveLabel(labelId);
    if (IsLabelId(deletedId))
        SuppressOwnChange(CHANGE_LABEL, deletedId - kFirstLabelId);
}

bool CSysAdminConnectionHandler::StillMayDelete(int labelId)
{
    // What changed meanwhile is judged again before the deletion is stored.
    if (!StillLoggedIn())
        return false;
    return MayChange(Rights().JudgeLabelDelete(labelId), "ADMIN_LABEL_INFO_DELETE", labelId);
}

void CSysAdminConnectionHandler::HandleCredentialsUpdate(const uint8_t* payload, uint32_t length)
{
    if (length < sizeof(int16_t))
        return;
    int16_t index;
    std::memcpy(&index, payload, sizeof index);
    if (!MayChange(Rights().JudgeCredentialsUpdate(index), "ADMIN_CLIENT_CREDENTIALS_UPDATE", index))
        return;
    CConfigurationData& configuration = Configuration();
    const LoginCredentials* stored = configuration.GetCredentials(index);
    if (!stored || length > sizeof(LoginCredentials)) {
        configuration.StoreClientCredentials(index, payload, length);
        return;
    }
    LoginCredentials received = *stored;
    std::memcpy(&received, payload, length);
    // Other sessions were sent the mask in place of the password: the mask sent back keeps it.
    if (!IsMasterSession() && received.loginPassword.Get() == kMaskedPassword)
        received.loginPassword = stored->loginPassword;
    const std::vector<uint8_t> before = StoredBytes(stored);
    // A label's administrator makes the credentials it sets: they are charged to its payer.
    configuration.StoreClientCredentials(index, &received, sizeof received, m_userIndex);
    // New credentials of its own account end the other sessions of it, not this one.
    if (index == m_userIndex)
        KeepOwnRights();
    // Credentials sent back as they are change nothing (a console may send them at will).
    const bool changed = StoredBytes(configuration.GetCredentials(index)) != before;
    if (index == kMasterAdministrator) {
        Log::Info("[%s]: Processing ADMIN_CLIENT_CREDENTIALS_UPDATE for Master System Administrator", Name());
        if (changed)
            WriteChangeLine(FormatText("[%s]: System Configuration changed ... Master System Administrator login credentials updated",
                                m_sessionName));
        return;
    }
    Log::Info("[%s]: Processing ADMIN_CLIENT_CREDENTIALS_UPDATE for {%s}", Name(), LoginName(index));
    if (changed)
        WriteChangeLine(FormatText("[%s]: System Configuration changed ... '%s' login credentials updated", m_sessionName,
                            LoginName(index)));
    SuppressOwnChange(CHANGE_CREDENTIALS, index);
}

void CSysAdminConnectionHandler::HandleRecordRequest(uint16_t messageId, int index)
{
    CConfigurationData& configuration = Configuration();
    const char* requestName = messageId == ADMIN_CLIENT_AUDIO_SETTINGS_REQUEST ? "ADMIN_CLIENT_AUDIO_SETTINGS_REQUEST"
                              : messageId == ADMIN_CLIENT_OPTIONS_REQUEST    ? "ADMIN_CLIENT_OPTIONS_REQUEST"
                                                                            : "ADMIN_CLIENT_SELECTOR_ASSIGNMENTS_REQUEST";
    if (index < 0)
        Log::Info("[%s for DEFAULT ]: Processing %s", Name(), requestName);
    else
        Log::Info("[%s / %s]: Processing %s", Name(), LoginName(index), requestName);
    size_t length = 0;
    switch (messageId) {
    case ADMIN_CLIENT_AUDIO_SETTINGS_REQUEST:
        if (const AudioSettings* record = configuration.GetAudioSettingsBlock(index, &length))
            Queue(CONFIGURATION_DATA_AUDIO_SETTINGS, index, record, length);
        break;
    case ADMIN_CLIENT_OPTIONS_REQUEST:
        if (const ClientOptions* record = configuration.GetClientOptionsBlock(index, &length))
            Queue(CONFIGURATION_DATA_CLIENT_OPTIONS, index, record, length);
        break;
    default:
        if (const SelectorAssignments* record = configuration.GetSelectorAssignmentsBlock(index, &length))
            Queue(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, index, record, length);
        break;
    }
}

void CSysAdminConnectionHandler::SuppressOwnChange(int changeType, int index)
{
    // A label deletion lets go of the exchange lock, meanwhile a master session may take the place.
    if (m_changeSlot >= 0 && !m_placeLost.load(std::memory_order_acquire))
        Configuration().TestAndClearChange(m_changeSlot, changeType, index);
}

// Change push: each flag is cleared before its record is read, so a change made meanwhile is sent again.

void CSysAdminConnectionHandler::PushChanges()
{
    CConfigurationData& configuration = Configuration();
    PushChangedLabels();
    if (configuration.TestAndClearChange(m_changeSlot, CHANGE_SYSTEM_OPTIONS, 0)) {
        Queue(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, &configuration.GetSystemOptions(), sizeof(SystemOptions));
        Log::Info("[%s:%d]: Queuing CONFIGURATION_DATA_SYSTEM_OPTIONS (iSize: %d)", Name(), m_sessionIndex,
                  sizeof(SystemOptions));
    }
    if (configuration.TestAndClearChange(m_changeSlot, CHANGE_USER_INTERFACE_SETTINGS, 0)) {
        Queue(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, &configuration.GetUserInterfaceSettings(),
                    sizeof(UserInterfaceSettings));
        Log::Info("[%s:%d]: Queuing CONFIGURATION_DATA_USER_INTERFACE_SETTINGS (iSize: %d)", Name(), m_sessionIndex,
                  sizeof(UserInterfaceSettings));
    }
    PushChangedCredentials();
    if (configuration.TestAndClearChange(m_changeSlot, CHANGE_SYSTEM_LIST, 0))
        QueueSystemList();
}

void CSysAdminConnectionHandler::PushChangedLabels()
{
    CConfigurationData& configuration = Configuration();
    if (!configuration.TestAndClearChange(m_changeSlot, CHANGE_ANY_LABEL, 0))
        return;
    std::vector<int> changed;
    int labelId = -1;
    while (configuration.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, true) >= 0)
        if (configuration.TestAndClearChange(m_changeSlot, CHANGE_LABEL, labelId - kFirstLabelId))
            changed.push_back(labelId);
    // A flag the walk left set belongs to a label that has gone: the console removes it too, before
    // any update, so that a label made at the address it left finds the address free.
    for (int bit = 0; bit < kLabelCount; ++bit) {
        if (!configuration.TestAndClearChange(m_changeSlot, CHANGE_LABEL, bit))
            continue;
        Queue(ADMIN_LABEL_INFO_DELETE, kFirstLabelId + bit, nullptr, 0);
        Log::Info("[%s:%d]: Queuing ADMIN_LABEL_INFO_DELETE ... Label ID: %d", Name(), m_sessionIndex, kFirstLabelId + bit);
    }
    for (const int id : changed) {
        Queue(CONFIGURATION_DATA_LABEL_LIST_UPDATE, id, configuration.GetLabelInfo(id), sizeof(LabelInfo));
        Log::Info("[%s:%d]: Queuing CONFIGURATION_DATA_LABEL_LIST_UPDATE (iSize: %d) ... Selector Name: %s", Name(),
                  m_sessionIndex, sizeof(LabelInfo), LabelName(id));
    }
}

void CSysAdminConnectionHandler::QueueLabelDirectory()
{
    CConfigurationData& configuration = Configuration();
    Queue(CONFIGURATION_DATA_LABEL_LIST_UPDATE, -1, nullptr, 0);
    int labelId = -1;
    while (configuration.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, true) >= 0)
        Queue(CONFIGURATION_DATA_LABEL_LIST_UPDATE, labelId, configuration.GetLabelInfo(labelId), sizeof(LabelInfo));
}

void CSysAdminConnectionHandler::PushChangedCredentials()
{
    CConfigurationData& configuration = Configuration();
    if (!configuration.TestAndClearChange(m_changeSlot, CHANGE_ANY_CREDENTIALS, 0))
        return;
    if (m_consoleVersion.IsOlderThan(kSingleCredentialsMajor, kSingleCredentialsMinor, kSingleCredentialsSub,
                                     kSingleCredentialsBuild)) {
        QueueCredentialsList();
        return;
    }
    for (int client = 0; client < kClientCount; ++client)
        if (configuration.TestAndClearChange(m_changeSlot, CHANGE_CREDENTIALS, client)) {
            QueueCredentials(client);
            Log::Info("[%s]: Queuing CONFIGURATION_DATA_CLIENT_CREDENTIALS (iSize: %d) ... Selector Name: %s", Name(),
                      sizeof(LoginCredentials), LabelName(client));
        }
}

LoginCredentials CSysAdminConnectionHandler::CredentialsForSession(int index) const
{
    LoginCredentials record = *Configuration().GetCredentials(index);
    if (!IsMasterSession() && !record.loginPassword.IsEmpty())
        record.loginPassword.Set(kMaskedPassword);
    return record;
}

void CSysAdminConnectionHandler::QueueCredentials(int index)
{
    const LoginCredentials record = CredentialsForSession(index);
    Queue(CONFIGURATION_DATA_CLIENT_CREDENTIALS, index, &record, sizeof record);
}

void CSysAdminConnectionHandler::QueueCredentialsList()
{
    const int count = std::max(0, Configuration().GetCredentialsCount());
    std::vector<LoginCredentials> records;
    records.reserve(count);
    for (int client = 0; client < count; ++client)
        records.push_back(CredentialsForSession(client));
    Queue(CONFIGURATION_DATA_CLIENT_CREDENTIALS_LIST, count, records.data(), records.size() * sizeof(LoginCredentials));
    Log::Info("[%s]: Queuing CONFIGURATION_DATA_CLIENT_CREDENTIALS_LIST (iSize: %d) ... # of Entries: %d", Name(),
              records.size() * sizeof(LoginCredentials), count);
}

void CSysAdminConnectionHandler::QueueSystemList()
{
    const CConfigurationData& configuration = Configuration();
    const int count = configuration.GetSystemCount();
    Queue(CONFIGURATION_DATA_SYSTEM_LIST, count, configuration.GetSystemRecords(), count * sizeof(SystemInfo));
}

// Helpers.

bool CSysAdminConnectionHandler::RequireMaster(const char* messageName)
{
    if (IsMasterSession())
        return true;
    WarnHeldBack(FormatText("[%s]: ***WARNING*** %s refused: it needs master administrator privileges", Name(), messageName));
    return false;
}

CConsoleRightsJudge CSysAdminConnectionHandler::Rights() const
{
    return CConsoleRightsJudge(Configuration(), IsMasterSession());
}

bool CSysAdminConnectionHandler::MayChange(ConsoleVerdict verdict, const char* messageName, int target)
{
    if (verdict == ConsoleVerdict::Allowed)
        return true;
    const char* reason = CConsoleRightsJudge::ReasonText(verdict);
    // Any logged-in console can repeat a refused change at will.
    static CLogRate rate;
    uint32_t heldBack = 0;
    if (!rate.Allow(heldBack))
        return false;
    WriteDebugLineOutsideBudget([&] { Log::Warning("[%s]: ***WARNING*** %s refused: %s", Name(), messageName, reason); });
    WriteLogLine(FormatText("[%s]: ***WARNING*** System Configuration change refused ... %s for %d: %s "
                            "(%u such lines held back)",
                            m_sessionName, messageName, target, reason, heldBack));
    return false;
}

bool CSysAdminConnectionHandler::Queue(uint16_t messageId, int parameter, const void* data, size_t length)
{
    if (m_pCurrentQueue->PushCopy(messageId, static_cast<uint16_t>(parameter), data, static_cast<int32_t>(length)))
        return true;
    if (m_loggedIn && m_pCurrentQueue == &m_configurationQueue)
        MarkResendPending();
    return false;
}

void CSysAdminConnectionHandler::MarkResendPending()
{
    if (m_resendPending)
        return;
    m_resendPending = true;
    if (uint32_t heldBack = 0; QueueFullLogRate().Allow(heldBack))
        WriteDebugLineOutsideBudget([&] {
            Log::Warning("[%s]: ***WARNING*** Console output queue full: the whole configuration follows once it has "
                         "drained (%u lines held back)",
                         Name(), heldBack);
        });
}

void CSysAdminConnectionHandler::ResendConfiguration()
{
    m_resendPending = false;
    // What is flagged now goes out with the rest; a change made from here on is flagged again.
    CConfigurationData& configuration = Configuration();
    configuration.DeactivateChangeSubscriber(m_changeSlot);
    configuration.ActivateChangeSubscriber(m_changeSlot);
    Log::Info("[%s:%d]: Queuing the whole configuration after a full queue", Name(), m_sessionIndex);
    QueueWholeConfiguration();
}


void CSysAdminConnectionHandler::WriteLogLine(const std::string& text)
{
    Services().WriteLogLine(text);
}

void CSysAdminConnectionHandler::WriteChangeLine(const std::string& text)
{
    if (const auto line = AdmitCredentialLine(m_userIndex, CredentialLineKind::Change, m_sessionName, text))
        WriteLogLine(*line);
    // The change is shown to every console at once; that it is not yet on disk is told to its maker,
    // by a rate of its own: no refusal, of its own panels or of other credentials, holds it back.
    if (uint32_t heldBack = 0; Configuration().IsSaveAtRisk() && AllowCredentialUnsavedChangeLine(m_userIndex, heldBack))
        WriteLogLine(FormatText("[%s]: ***WARNING*** The configuration data file cannot be written at present: this "
                                "change is kept and stored once writing succeeds (%u such lines held back)",
                                m_sessionName, heldBack));
}

CDebugLineSink* CSysAdminConnectionHandler::GetDebugLineSink(CDebugLineSink* strangers) const
{
    return m_loggedIn ? CredentialDebugLines(m_userIndex) : strangers;
}

void CSysAdminConnectionHandler::BoundDebugLines(std::optional<CScopedDebugLineSink>& scope) const
{
    if (CDebugLineSink* sink = GetDebugLineSink(nullptr))
        scope.emplace(*sink);
}

bool CSysAdminConnectionHandler::AllowRequestLine(uint32_t& heldBack) const
{
    // The credential's rate, whatever connection or path (console or panel) its lines come by.
    return AllowCredentialRequestLine(m_userIndex, heldBack);
}

void CSysAdminConnectionHandler::WarnHeldBack(const std::string& text)
{
    if (uint32_t heldBack = 0; AllowRequestLine(heldBack))
        WriteDebugLineOutsideBudget([&] { Log::Warning("%s (%u such lines held back)", text, heldBack); });
}

void CSysAdminConnectionHandler::KeepOwnRights()
{
    m_credentialsGeneration = Configuration().GetCredentialsGeneration(m_userIndex);
    GetAdministrationSessionTable().Relogin(m_sessionIndex, this, IsMasterSession(), Login());
}

std::string CSysAdminConnectionHandler::LoginName(int client) const
{
    return Utf16ToUtf8(Configuration().GetClientLoginName(client));
}

std::string CSysAdminConnectionHandler::LabelName(int label) const
{
    return Utf16ToUtf8(Configuration().LabelDisplayName(label, 0, true));
}

void RegisterSysAdminConnectionHandler(CConnectionHandlerFactory& factory, CSessionAdmission& admission)
{
    factory.RegisterHandler(HandlerKind::Console, [&admission]() -> CConnectionHandler* {
        return new (std::nothrow) CSysAdminConnectionHandler(admission);
    });
}
