#include "hallisto/media/sip/sipconnectionthread.h"

#include "common/debuglog.h"
#include "common/fixedtext.h"
#include "common/lograte.h"
#include "common/networkcards.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/application.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/credentiallines.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/media/sip/repro.h"
#include "hallisto/media/sip/sipdigest.h"
#include "hallisto/media/sip/siplinefactory.h"
#include "hallisto/media/sip/sipregistrar.h"
#include "hallisto/media/video/livemediathread.h"
#include "hallisto/core/administration/sipregistrationtable.h"
#include "platform/clock.h"
#include "platform/randombytes.h"
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <netdb.h>
#include <netinet/in.h>
#include <cstring>
#include <filesystem>
#include <system_error>

namespace {

/**
 * The ports the server's services other than the SIP proxy listen on, whichever server this is:
 * its clients' data and audio, the failover link, the web server and the WebSocket signalling, the
 * RTSP relay and the video servers. A device on the server's host registers at none of them.
 */
std::vector<uint16_t> ServicePorts(const CConfigurationData& configuration, const SystemOptions& system)
{
    std::vector<uint16_t> ports = {system.primaryServerDataPort, system.secondaryServerDataPort,
                                   system.primaryServerAudioPort, system.secondaryServerAudioPort,
                                   system.failoverDataPort, system.webServerHttpPort, system.webServerHttpsPort,
                                   system.webServerWsPort, system.webServerWssPort,
                                   system.glissardRtspPort ? system.glissardRtspPort : CLiveMediaThread::kDefaultRtspPort,
                                   system.glissardRtspOverHttpPort ? system.glissardRtspOverHttpPort
                                                                   : CLiveMediaThread::kDefaultTunnelPort,
                                   configuration.GetVideoMediaServerWsPort(), configuration.GetVideoMediaServerWssPort(),
                                   configuration.GetVideoApplicationServerWssPort()};
    // A port of 0 is a service that does not listen.
    ports.erase(std::remove(ports.begin(), ports.end(), uint16_t(0)), ports.end());
    return ports;
}

// Without a SIP port the thread sleeps until a restart request or a change of the system options
// wakes it; after a restart request the idle turn is short.
constexpr uint32_t kRestartIdleMs = 10;
// Idle, how often the thread looks at the SIP port when no change of the system options can wake it.
constexpr uint32_t kOptionsLookMs = 1000;
// Registrations are read at most this often: a device that registers again and again, each time
// with another contact, wakes the thread once a gap, not once a REGISTER.
constexpr uint64_t kRegistrationReadGapMs = 200;
// How long a stop waits for a line to end: its un-REGISTER to a far registrar that does not answer
// may hold it for the user agent's whole shutdown wait, which every other line's start and stop
// would wait behind. A line slower than this ends on its own.
constexpr uint32_t kLineEndWaitMs = 1000;
constexpr int kDatabaseWaitPolls = 30;
constexpr uint32_t kDatabaseWaitMs = 100;
constexpr int kDirectIpTrunkType = 104;
constexpr int kRegisteredTrunkType = 105;

constexpr const char* kDatabaseSuffixes[] = {"_user.db",   "_route.db",          "_acl.db",
                                             "_config.db", "_staticreg.db",      "_filter.db",
                                             "_silo.db",   "_silo_idx1.db",      "_tlspeeridentity.db",
                                             "_tlspeeridentity_idx1.db"};

bool IsTrunkType(int type)
{
    return type == kDirectIpTrunkType || type == kRegisteredTrunkType;
}

std::string Cut(std::string text, size_t chars)
{
    TruncateUtf8(text, chars);
    return text;
}

/** "%d.%d.%d.%d" with the lowest-order byte first; empty for 0. */
std::string DottedAddress(uint32_t address)
{
    if (address == 0)
        return {};
    return FormatText("%d.%d.%d.%d", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF, address >> 24);
}

/** The IPv4 addresses (network order) of the hosts, dotted or by name; those not found are left out. */
std::vector<uint32_t> ResolveHosts(const std::vector<std::string>& hosts)
{
    std::vector<uint32_t> addresses;
    for (const std::string& host : hosts) {
        addrinfo hints{};
        hints.ai_family = AF_INET;
        hints.ai_socktype = SOCK_DGRAM;
        addrinfo* found = nullptr;
        if (getaddrinfo(host.c_str(), nullptr, &hints, &found) != 0)
            continue;
        for (const addrinfo* entry = found; entry; entry = entry->ai_next)
            addresses.push_back(reinterpret_cast<const sockaddr_in*>(entry->ai_addr)->sin_addr.s_addr);
        freeaddrinfo(found);
    }
    return addresses;
}

/** A local client label, or null. */
const LabelInfo* LocalClientLabel(const CConfigurationData& configuration, int labelId)
{
    const LabelInfo* label = configuration.GetLabelInfo(labelId);
    if (!label || label->systemType != 0 || label->systemIndex != 0 || label->labelCategory != CATEGORY_CLIENT)
        return nullptr;
    return label;
}

/** Calls visit(labelId, label) for each SIP device of the local client map; the caller holds the exchange lock. */
template <class Visit>
void ForEachSipDevice(CConfigurationData& configuration, Visit visit)
{
    int labelId = -1;
    while (configuration.NextLabelId(labelId, 0, 0, CATEGORY_CLIENT, false) >= 0) {
        const LabelInfo* label = configuration.GetLabelInfo(labelId);
        if (label && IsSipDeviceType(label->labelType) && label->labelIndex >= 0 &&
            label->labelIndex < CSipConnectionThread::kClients)
            visit(labelId, *label);
    }
}

} // namespace

CSipConnectionThread::CSipConnectionThread() : CThread("SIP Connection Thread")
{
    uint8_t salt[16];
    FillRandomBytes(salt, sizeof salt);
    m_passwordSalt.assign(reinterpret_cast<const char*>(salt), sizeof salt);
}

bool CSipConnectionThread::Start()
{
    DebugPrint("[-]: SIP Server thread started");
    return CThread::Start();
}

CSipConnectionThread& GetSipConnectionThread()
{
    static CSipConnectionThread thread;
    return thread;
}

bool RemoveSipClient(int client)
{
    return GetSipConnectionThread().RemoveSipClient(client);
}

int CSipConnectionThread::GetSipRegistrationCount(int client) const
{
    return client >= 0 && client < kClients ? m_ucSipRegistrationCount[client].load() : 0;
}

bool CSipConnectionThread::IsSipTrunkStarted(int client) const
{
    return client >= 0 && client < kClients && m_bSipTrunkStarted[client].load();
}

std::string CSipConnectionThread::HashPassword(const std::string& password) const
{
    return password.empty() ? std::string() : Md5Hex(m_passwordSalt + password);
}

void CSipConnectionThread::Thread()
{
    {
        std::lock_guard<std::mutex> lock(m_removalLock);
        m_serving = true;
        m_threadId.store(std::this_thread::get_id(), std::memory_order_release);
    }
    // The SIP port is a system option: a change of them wakes the idle thread to look at it.
    const bool optionsWake = CConfigurationData::AddSystemOptionsWake(&WakeForOptions, this);
    if (!optionsWake)
        DebugPrint("[-]: ***WARNING*** SIP connection thread: no place to hear of changed system options; idle, it looks at them each second");
    m_idleRestMs = optionsWake ? kNoDeadline : kOptionsLookMs;
    m_idleWaitMs = m_idleRestMs;
    // A registration that comes, goes or is refreshed with an earlier expiry wakes the running thread.
    SetRegistrationWake(&WakeForRegistrations, this);
    State state = STATE_IDLE;
    while (state != STATE_EXIT) {
        // The last catch of the thread: a turn that raised is logged; a running SIP side stops and
        // starts again on the next turns, one not running stays idle.
        try {
            ServeRemovals();
            state = Turn(state);
        } catch (const std::exception& error) {
            state = LogTurnFailure(state, error.what());
        } catch (...) {
            state = LogTurnFailure(state, "unknown exception");
        }
        // Asleep until a removal, a restart or a stop request, a change of the system options, of
        // the registrations or of the labels comes, or a registration is due to go. Idle, nothing
        // else is due.
        if (state != STATE_EXIT) {
            std::unique_lock<std::mutex> lock(m_removalLock);
            const auto woken = [&] {
                return !m_removals.empty() || IsStopRequested() || m_bRestartRequest.load(std::memory_order_acquire) ||
                       m_optionsChanged || (m_registrationsChanged && !m_readDue) || m_changesFlagged;
            };
            if (const uint32_t sleepMs = SleepAfter(state); sleepMs == kNoDeadline)
                m_removalSignal.wait(lock, woken);
            else
                m_removalSignal.wait_for(lock, std::chrono::milliseconds(sleepMs), woken);
            // The next turn looks at the options, the registrations and the labels as they are now.
            m_readDue = m_readDue || m_registrationsChanged;
            m_optionsChanged = m_registrationsChanged = m_changesFlagged = false;
        }
    }
    SetRegistrationWake(nullptr, nullptr);
    if (optionsWake)
        CConfigurationData::RemoveSystemOptionsWake(this);
    if (m_wakingConfiguration) {
        m_wakingConfiguration->SetChangeSubscriberWake(CHANGE_SLOT_SIP, nullptr, nullptr);
        m_wakingConfiguration = nullptr;
    }
    ServeRemovals();
    std::lock_guard<std::mutex> lock(m_removalLock);
    m_serving = false;
    m_threadId.store(std::thread::id(), std::memory_order_release);
    // Requests that came after the last turn are served as inline callers serve theirs, under the lock.
    while (!m_removals.empty()) {
        RemovalRequest* request = m_removals.front();
        m_removals.pop_front();
        request->erased = RemoveSipClientNow(request->client);
        request->done = true;
    }
    m_removalSignal.notify_all();
}

CSipConnectionThread::State CSipConnectionThread::LogTurnFailure(State state, const char* what)
{
    static CLogRate rate;
    uint32_t heldBack = 0;
    if (rate.Allow(heldBack))
        DebugPrint("***ERROR*** SIP connection turn failed: %s (%u more held back)", LoggableText8(what), heldBack);
    return state == STATE_RUNNING || state == STATE_START ? STATE_STOP : STATE_IDLE;
}

uint32_t CSipConnectionThread::SleepAfter(State state) const
{
    if (state == STATE_START || state == STATE_STOP)
        return 0;
    if (state == STATE_RUNNING) {
        const uint64_t due = m_readDue ? std::min(m_lastReadMs + kRegistrationReadGapMs, m_nextCollectMs) : m_nextCollectMs;
        if (due == UINT64_MAX)
            return kNoDeadline;
        const uint64_t now = MonotonicMs64();
        return now >= due ? 0 : uint32_t(std::min<uint64_t>(due - now, kNoDeadline - 1));
    }
    return m_idleWaitMs;
}

void CSipConnectionThread::WakeFor(bool CSipConnectionThread::*flag)
{
    std::lock_guard<std::mutex> lock(m_removalLock);
    this->*flag = true;
    m_removalSignal.notify_all();
}

void CSipConnectionThread::WakeForOptions(void* context)
{
    static_cast<CSipConnectionThread*>(context)->WakeFor(&CSipConnectionThread::m_optionsChanged);
}

void CSipConnectionThread::WakeForRegistrations(void* context)
{
    static_cast<CSipConnectionThread*>(context)->WakeFor(&CSipConnectionThread::m_registrationsChanged);
}

void CSipConnectionThread::WakeForChanges(void* context)
{
    static_cast<CSipConnectionThread*>(context)->WakeFor(&CSipConnectionThread::m_changesFlagged);
}

void CSipConnectionThread::RequestRestart()
{
    std::lock_guard<std::mutex> lock(m_removalLock);
    m_bRestartRequest.store(true, std::memory_order_release);
    m_removalSignal.notify_all();
}

void CSipConnectionThread::WakeForStop()
{
    std::lock_guard<std::mutex> lock(m_removalLock);
    m_removalSignal.notify_all();
}

void CSipConnectionThread::ServeRemovals()
{
    std::unique_lock<std::mutex> lock(m_removalLock);
    while (!m_removals.empty()) {
        RemovalRequest* request = m_removals.front();
        m_removals.pop_front();
        lock.unlock();
        const bool erased = RemoveSipClientNow(request->client);
        lock.lock();
        request->erased = erased;
        request->done = true;
        m_removalSignal.notify_all();
    }
}

std::unique_lock<std::recursive_mutex> CSipConnectionThread::LockExchange(CConfigurationData& configuration)
{
    std::unique_lock<std::recursive_mutex> exchange(configuration.GetExchangeLock(), std::defer_lock);
    if (!OnThread()) {
        exchange.lock();
        return exchange;
    }
    while (!exchange.try_lock()) {
        ServeRemovals();
        std::unique_lock<std::mutex> lock(m_removalLock);
        m_removalSignal.wait_for(lock, std::chrono::milliseconds(1), [&] { return !m_removals.empty(); });
    }
    return exchange;
}

CSipConnectionThread::State CSipConnectionThread::Turn(State state)
{
    CConfigurationData* configuration = GetConfigurationData();
    switch (state) {
    case STATE_IDLE:
        m_idleTurns.fetch_add(1, std::memory_order_relaxed);
        if (IsStopRequested())
            return STATE_EXIT;
        m_idleWaitMs = m_idleRestMs;
        if (m_bRestartRequest.exchange(false, std::memory_order_acq_rel)) {
            m_idleWaitMs = kRestartIdleMs;
            return STATE_IDLE;
        }
        if (configuration) {
            // Editors change the system options under the exchange lock.
            const std::unique_lock<std::recursive_mutex> exchange = LockExchange(*configuration);
            if (configuration->GetSystemOptions().primaryServerSipPort != 0)
                return STATE_START;
        }
        return STATE_IDLE;
    case STATE_START:
        return StartSequence() ? STATE_RUNNING : STATE_STOP;
    case STATE_RUNNING:
        m_runningTurns.fetch_add(1, std::memory_order_relaxed);
        if (IsStopRequested() || m_bRestartRequest.load(std::memory_order_acquire))
            return STATE_STOP;
        if (const uint64_t now = MonotonicMs64();
            (m_readDue && now >= m_lastReadMs + kRegistrationReadGapMs) || now >= m_nextCollectMs)
            ReadRegistrations();
        UpdateSipUsers();
        return STATE_RUNNING;
    case STATE_STOP:
        StopSequence();
        return STATE_IDLE;
    case STATE_EXIT:
        break;
    }
    return STATE_EXIT;
}

bool CSipConnectionThread::StartSequence()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return false;
    CRepro& repro = GetRepro();
    {
        const std::unique_lock<std::recursive_mutex> exchange = LockExchange(*configuration);
        const SystemOptions& system = configuration->GetSystemOptions();
        std::string folder = m_databaseFolder.empty() ? GetProgramFolder() : m_databaseFolder;
        if (folder.empty())
            folder = "./";
        else if (folder.back() != '/')
            folder += '/';
        repro.m_szDatabasePath = Cut(folder, CRepro::kDatabasePathChars);
        std::string address = GetApplication().GetLocalServerAddressText();
        if (address.empty())
            GetFirstNetworkCardIpAddress(address);
        repro.m_szServerIpAddress = Cut(address, CRepro::kAddressChars);
        repro.m_szNatIpAddress =
            DottedAddress(IsPrimaryServer() ? system.primaryServerNatAddress : system.secondaryServerNatAddress);
        repro.m_usSipPort = system.primaryServerSipPort;
        repro.m_servicePorts = ServicePorts(*configuration, system);
        repro.m_szSipDomainName = Cut(configuration->GetSipDomainName(false), CRepro::kDomainChars);
        repro.m_bDomainAuthentication = configuration->GetSipDomainAuthentication();
        repro.m_ucRegistrationExpirationDelay = system.sipRegistrationExpirationDelay;
    }
    if (repro.OpenSipDatabase() == -1)
        return false;

    WriteLogLine("Server ready for SIP connections ...  IP Address: %s:%d", repro.m_szServerIpAddress, repro.m_usSipPort);
    if (!repro.m_szNatIpAddress.empty())
        WriteLogLine("Server ready for SIP connections ...  NAT IP Address: %s:%d", repro.m_szNatIpAddress,
                     repro.m_usSipPort);
    if (!repro.m_szSipDomainName.empty())
        WriteLogLine("Server ready for SIP connections ...  SIP Domain Name: %s:%d", repro.m_szSipDomainName,
                     repro.m_usSipPort);
    if (!repro.m_bDomainAuthentication)
        DebugPrint("[-]: ***WARNING*** SIP domain authentication is off: SIP devices register without a password");

    // The users first: the SIP port opens with every one of them known.
    AddSipUsers();
    repro.Start();
    for (int i = 0; i < kDatabaseWaitPolls; ++i) {
        CSipRegistrar* database = nullptr;
        GetInMemoryRegistrationDatabasePtr(&database);
        if (database)
            break;
        SleepMs(kDatabaseWaitMs);
    }
    DebugPrint("[-]: SIP registrar and proxy started with the users of %d SIP devices", CountCachedUsers());

    {
        const std::unique_lock<std::recursive_mutex> exchange = LockExchange(*configuration);
        int labelId = -1;
        while (configuration->NextLabelId(labelId, 0, 0, CATEGORY_CLIENT, false) >= 0) {
            const LabelInfo* label = configuration->GetLabelInfo(labelId);
            if (!label || label->labelIndex < 0 || label->labelIndex >= kClients ||
                (label->flags & LABEL_FLAG_LABEL_DISABLED))
                continue;
            const int client = label->labelIndex;
            if (IsTrunkType(label->labelType)) {
                StartSipClientThread(client);
                m_bSipTrunkStarted[client] = true;
            } else {
                m_bSipTrunkStarted[client] = false;
            }
        }
    }
    configuration->ActivateChangeSubscriber(CHANGE_SLOT_SIP);
    configuration->SetChangeSubscriberWake(CHANGE_SLOT_SIP, &WakeForChanges, this);
    m_wakingConfiguration = configuration;
    // The first running turn reads the registrations, and applies what was flagged meanwhile.
    m_readDue = true;
    return true;
}

void CSipConnectionThread::ReadRegistrations()
{
    m_readDue = false;
    m_lastReadMs = MonotonicMs64();
    CRepro& repro = GetRepro();
    repro.ReadSipRegistrations();
    std::vector<SipRegistrationRecord>& changes = repro.GetChangeList();
    {
        // Every registration, not the table's 1000: a device whose registration the table leaves
        // out is still registered, and its line keeps running. The list and the time of the next
        // drop come from one read, whichever reader made it.
        std::lock_guard<std::mutex> lock(repro.GetRegistrationLock());
        MergeSipRegistrations(repro.GetSnapshot(), repro.GetAllRegistrations(), changes);
        repro.GetSnapshot() = repro.GetAllRegistrations();
        const uint64_t collectSeconds = repro.GetNextCollectSeconds();
        m_nextCollectMs = collectSeconds >= UINT64_MAX / 1000 ? UINT64_MAX : collectSeconds * 1000;
    }
    ReconcileRegistrations(changes);
}

void CSipConnectionThread::StopSequence()
{
    if (m_wakingConfiguration) {
        m_wakingConfiguration->SetChangeSubscriberWake(CHANGE_SLOT_SIP, nullptr, nullptr);
        m_wakingConfiguration = nullptr;
    }
    m_readDue = false;
    m_nextCollectMs = UINT64_MAX;
    if (CConfigurationData* configuration = GetConfigurationData())
        configuration->DeactivateChangeSubscriber(CHANGE_SLOT_SIP);
    GetSipLineFactory().StopAllLines();
    CRepro& repro = GetRepro();
    StopRepro();
    repro.Stop();
    // The proxy keeps nothing on disk; files of an older build go, and absent ones are no error.
    for (const char* suffix : kDatabaseSuffixes) {
        const std::string path = FormatText("%sSIP%s", repro.m_szDatabasePath, suffix);
        std::error_code error;
        if (!std::filesystem::remove(path, error) && error && error != std::errc::no_such_file_or_directory)
            DebugPrint("***ERROR*** Unable to delete SIP database file %s ... Error Code: %d", path, error.value());
    }
}

std::string CSipConnectionThread::LabelName(int client) const
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return "NO LABEL";
    const int labelId = configuration->LabelIdFromAddress(0, 0, CATEGORY_CLIENT, client);
    const std::u16string name = labelId < 0 ? std::u16string() : configuration->LabelDisplayName(labelId, 0, false);
    return name.empty() ? std::string("NO LABEL") : Utf16ToUtf8(name);
}

std::string CSipConnectionThread::ReadSipUser(int client) const
{
    CConfigurationData* configuration = GetConfigurationData();
    LoginCredentials* credentials = configuration ? configuration->GetCredentials(client) : nullptr;
    if (!credentials)
        return {};
    const std::string login = Utf16ToUtf8(credentials->loginName.Get());
    return login.substr(0, login.find('|'));
}

CSipConnectionThread::SipDeviceNames CSipConnectionThread::ReadDeviceNames(int client, int labelId) const
{
    SipDeviceNames names;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return names;
    if (LoginCredentials* credentials = configuration->GetCredentials(client)) {
        const std::string login = Utf16ToUtf8(credentials->loginName.Get());
        const size_t bar = login.find('|');
        names.sipUser = login.substr(0, bar);
        names.authUser = bar == std::string::npos ? login : login.substr(bar + 1);
        names.password = Utf16ToUtf8(credentials->loginPassword.Get());
    }
    names.addressUsers = {names.sipUser};
    const ClientOptions* options = configuration->GetClientOptionsBlock(client);
    if (options && options->sip.userNamePrefix != 0)
        names.lineUsers.push_back(char(options->sip.userNamePrefix) + names.sipUser);
    const LabelInfo* label = configuration->GetLabelInfo(labelId);
    if (label && label->labelType == kDirectIpTrunkType && options) {
        // The trunk's own address of record is the server's line, which its far end calls: the
        // target hosts the line calls out to (the system's PBX hosts where the label names none).
        names.lineUsers.push_back(names.sipUser);
        const SystemOptions& system = configuration->GetSystemOptions();
        const std::pair<std::string, std::string> targets[] = {
            {options->sip.targetPrimaryHost.chars, system.pbxPrimaryHostName.chars},
            {options->sip.targetSecondaryHost.chars, system.pbxSecondaryHostName.chars}};
        for (const auto& [own, system] : targets)
            if (!own.empty() || !system.empty())
                names.remoteHosts.push_back(own.empty() ? system : own);
    }
    names.displayName = Utf16ToUtf8(configuration->LabelDisplayName(labelId, 0, false));
    names.authUser = Cut(names.authUser, CRepro::kUserTextChars);
    names.password = Cut(names.password, CRepro::kUserTextChars);
    names.displayName = Cut(names.displayName, CRepro::kUserTextChars);
    return names;
}

void CSipConnectionThread::StartSipClientThread(int client)
{
    DebugPrint("[%s]: Starting SIP Client thread", LabelName(client));
    GetSipLineFactory().StartLine(client, std::string(), std::string());
}

void CSipConnectionThread::StopSipClientThread(int client)
{
    ISipLineFactory& lines = GetSipLineFactory();
    if (!lines.HasLine(client))
        return;
    lines.RequestLineStop(client);
    const std::string name = LabelName(client);
    DebugPrint("[%s]: Starting wait for thread termination.", name);
    if (lines.AwaitLineEnd(client, kLineEndWaitMs)) {
        DebugPrint("[%s]: Ending wait for thread termination.", name);
        return;
    }
    // A far registrar decides how long a line takes to end: held back, as it may recur.
    static CLogRate rate;
    uint32_t heldBack = 0;
    if (rate.Allow(heldBack))
        ComponentDebugLog<0x10FC00>::Warning("[%s]: ***WARNING*** SIP line did not end within %u ms: it ends on its own (%u more held back)",
                                             name, kLineEndWaitMs, heldBack);
}

bool CSipConnectionThread::RemoveSipClient(int client)
{
    if (client < 0 || client >= kClients)
        return false;
    if (OnThread())
        return RemoveSipClientNow(client);
    std::unique_lock<std::mutex> lock(m_removalLock);
    // While the thread does not run, nothing else changes its state: the caller removes inline,
    // holding the queue's lock so that the thread cannot start meanwhile.
    if (!m_serving)
        return RemoveSipClientNow(client);
    RemovalRequest request{client};
    m_removals.push_back(&request);
    m_removalSignal.notify_all();
    m_removalSignal.wait(lock, [&] { return request.done; });
    return request.erased;
}

bool CSipConnectionThread::RemoveSipClientNow(int client)
{
    StopSipClientThread(client);
    m_ucSipRegistrationCount[client] = 0;
    const bool erased = GetRepro().EraseSipUser(m_SipUserCache[client].szUserName);
    m_SipUserCache[client] = SipUserCacheEntry{};
    return erased;
}

int CSipConnectionThread::CountCachedUsers() const
{
    int count = 0;
    for (const SipUserCacheEntry& entry : m_SipUserCache)
        count += entry.szUserName.empty() ? 0 : 1;
    return count;
}

void CSipConnectionThread::AddSipUsers()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    for (SipUserCacheEntry& entry : m_SipUserCache)
        entry = SipUserCacheEntry{};
    CSipUserStore* store = nullptr;
    GetDataStorePtr(&store);
    std::vector<std::pair<int, SipDeviceNames>> devices;
    {
        const std::unique_lock<std::recursive_mutex> exchange = LockExchange(*configuration);
        // A disabled device's credential is not accepted.
        ForEachSipDevice(*configuration, [&](int labelId, const LabelInfo& label) {
            if (!configuration->IsLabelDisabled(labelId))
                devices.emplace_back(label.labelIndex, ReadDeviceNames(label.labelIndex, labelId));
        });
    }
    // A trunk's far end is looked up by name outside the configuration's lock.
    for (auto& [client, names] : devices) {
        const std::vector<uint32_t> remoteAddresses = ResolveHosts(names.remoteHosts);
        GetRepro().AddSipUser(names.authUser, names.password, names.displayName, store, names.addressUsers,
                              names.lineUsers, remoteAddresses, CredentialPayerOf(client));
        m_SipUserCache[client] = {names.authUser, names.addressUsers, names.lineUsers, HashPassword(names.password),
                                  names.displayName, names.remoteHosts};
    }
}

CSipConnectionThread::SipUserIndex CSipConnectionThread::IndexSipUsers()
{
    SipUserIndex owners;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return owners;
    const std::unique_lock<std::recursive_mutex> exchange = LockExchange(*configuration);
    ForEachSipDevice(*configuration, [&](int, const LabelInfo& label) {
        const int client = label.labelIndex;
        const std::string sipUser = ReadSipUser(client);
        if (!sipUser.empty())
            owners.emplace(sipUser, SipUserOwner{client, label.labelType, false});
        const ClientOptions* options = configuration->GetClientOptionsBlock(client);
        if (options && options->sip.userNamePrefix != 0)
            owners.emplace(char(options->sip.userNamePrefix) + sipUser, SipUserOwner{client, label.labelType, true});
    });
    return owners;
}

void CSipConnectionThread::ReconcileRegistrations(const SipRegistrationRecord& change)
{
    ReconcileRegistrations(std::vector<SipRegistrationRecord>{change});
}

void CSipConnectionThread::ReconcileRegistrations(const std::vector<SipRegistrationRecord>& changes)
{
    if (changes.empty() || !GetConfigurationData())
        return;
    const SipUserIndex owners = IndexSipUsers();
    for (const SipRegistrationRecord& change : changes)
        Reconcile(change, owners);
}

void CSipConnectionThread::Reconcile(const SipRegistrationRecord& change, const SipUserIndex& owners)
{
    const std::string user(change.user, strnlen(change.user, sizeof change.user));
    const std::string addressOfRecord(change.addressOfRecord, strnlen(change.addressOfRecord, sizeof change.addressOfRecord));
    const std::string contact(change.contact, strnlen(change.contact, sizeof change.contact));
    const bool live = change.secondsToExpiry != 0;

    int client = -1;
    int type = 0;
    if (const auto owner = owners.find(user); !user.empty() && owner != owners.end()) {
        if (owner->second.serverLine)
            return; // the server's own line registering for that client
        client = owner->second.client;
        type = owner->second.type;
    }
    if (client < 0) {
        WriteLogLine("[%s]: Unknown SIP Client Registration ... AOR: %s, Contact Detail: %s", user, addressOfRecord,
                     contact);
        return;
    }
    const std::string name = LabelName(client);
    if (type == kDirectIpTrunkType) {
        WriteLogLine("[%s]: SIP Direct IP Trunk ready for session activation ...  Address of Record: %s", name,
                     addressOfRecord);
        return;
    }
    if (type == kRegisteredTrunkType)
        return;

    std::atomic<uint8_t>& count = m_ucSipRegistrationCount[client];
    ISipLineFactory& lines = GetSipLineFactory();
    if (live) {
        // A device registers and unregisters at will: its lines are its credential's, held back
        // beyond a few in an interval and counted.
        WriteCredentialLoginLine(client, contact, name,
                            FormatText("[%s]: SIP Client ready for session activation ... Address of Record: %s, Contact Detail: %s",
                                       name, addressOfRecord, contact));
        if (count < UINT8_MAX)
            ++count;
        if (count == 1) {
            lines.StartLine(client, addressOfRecord, contact);
        } else if (!lines.RequestEndSession(client)) {
            WriteLogLine("[%s]: Failed to terminate the active session!", name);
        }
        return;
    }
    if (count == 0)
        return;
    WriteCredentialLine(client, CredentialLineKind::Logout, name,
                        FormatText("[%s]: SIP Client De-registration ... Contact Detail: %s", name, contact));
    if (--count == 0)
        StopSipClientThread(client);
}

void CSipConnectionThread::UpdateSipUsers()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    // A device's login name and password are kept apart from its label: a change of them is a
    // change of the label, whichever path made it.
    std::vector<int> credentialLabels;
    if (configuration->TestAndClearChange(CHANGE_SLOT_SIP, CHANGE_ANY_CREDENTIALS, 0)) {
        const std::unique_lock<std::recursive_mutex> exchange = LockExchange(*configuration);
        for (int client = 0; client < kClients; ++client)
            if (configuration->TestAndClearChange(CHANGE_SLOT_SIP, CHANGE_CREDENTIALS, client))
                if (const int labelId = configuration->LabelIdFromAddress(0, 0, CATEGORY_CLIENT, client); labelId >= 0)
                    credentialLabels.push_back(labelId);
    }
    if (!configuration->TestAndClearChange(CHANGE_SLOT_SIP, CHANGE_ANY_LABEL, 0) && credentialLabels.empty())
        return;
    CSipUserStore* store = nullptr;
    GetDataStorePtr(&store);
    CRepro& repro = GetRepro();
    for (int labelId = kFirstLabelId; labelId <= kLastLabelId; ++labelId) {
        const bool labelChanged = configuration->TestAndClearChange(CHANGE_SLOT_SIP, CHANGE_LABEL, labelId - kFirstLabelId);
        if (!labelChanged && std::find(credentialLabels.begin(), credentialLabels.end(), labelId) == credentialLabels.end())
            continue;
        int client = -1, type = 0;
        bool disabled = false;
        SipDeviceNames names;
        {
            const std::unique_lock<std::recursive_mutex> exchange = LockExchange(*configuration);
            const LabelInfo* label = LocalClientLabel(*configuration, labelId);
            if (!label || label->labelIndex < 0 || label->labelIndex >= kClients)
                continue;
            client = label->labelIndex;
            type = label->labelType;
            disabled = configuration->IsLabelDisabled(labelId);
            if (IsSipDeviceType(type))
                names = ReadDeviceNames(client, labelId);
        }
        if (IsSipDeviceType(type) && disabled) {
            // Disabled: its credential goes, and with it every connection it held; its line
            // follows the label itself.
            SipUserCacheEntry& cached = m_SipUserCache[client];
            if (!cached.disabled && !cached.szUserName.empty())
                repro.EraseSipUser(cached.szUserName);
            cached.disabled = true;
        } else if (IsSipDeviceType(type)) {
            SipUserCacheEntry& cached = m_SipUserCache[client];
            const std::string passwordHash = HashPassword(names.password);
            const bool sameUser = cached.szUserName == names.authUser && cached.addressUsers == names.addressUsers &&
                                  cached.lineUsers == names.lineUsers && cached.remoteHosts == names.remoteHosts &&
                                  cached.passwordHash == passwordHash;
            if (sameUser && cached.disabled) {
                // Enabled again as it was: its user is back, and its line runs on.
                repro.AddSipUser(names.authUser, names.password, names.displayName, store, names.addressUsers,
                                 names.lineUsers, ResolveHosts(names.remoteHosts), CredentialPayerOf(client));
                cached.disabled = false;
                cached.szDisplayName = names.displayName;
            } else if (!sameUser || cached.szDisplayName != names.displayName) {
                if (sameUser) {
                    repro.UpdateSipUser(names.authUser, names.password, names.displayName, store);
                } else {
                    // New credentials: what the old ones bound (the line, the registrations, the
                    // connections and the charge of dialogs) goes at once, before the new user is known.
                    StopSipClientThread(client);
                    m_bSipTrunkStarted[client] = false;
                    m_ucSipRegistrationCount[client] = 0;
                    repro.EraseSipUser(cached.szUserName);
                    CSipRegistrar* registrations = nullptr;
                    GetInMemoryRegistrationDatabasePtr(&registrations);
                    if (registrations)
                        registrations->RevokeCredential(cached.szUserName);
                    repro.AddSipUser(names.authUser, names.password, names.displayName, store, names.addressUsers,
                                     names.lineUsers, ResolveHosts(names.remoteHosts), CredentialPayerOf(client));
                }
                cached = {names.authUser, names.addressUsers, names.lineUsers, passwordHash, names.displayName,
                          names.remoteHosts};
            }
        }
        CClientPort* port = GetClientPort(client);
        if (port && port->GetDeviceType() != type && m_bSipTrunkStarted[client]) {
            StopSipClientThread(client);
            m_bSipTrunkStarted[client] = false;
        }
        if (IsTrunkType(type) && !m_bSipTrunkStarted[client]) {
            StartSipClientThread(client);
            m_bSipTrunkStarted[client] = true;
        }
    }
}
