#include "hallisto/core/failover/failoverthread.h"

#include "common/debuglog.h"
#include "common/ipsocket.h"
#include "common/listeningthread.h"
#include "common/connectionthread.h"
#include "common/networkcards.h"
#include "common/registryprofile.h"
#include "common/textutilities.h"
#include "common/wakehook.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/failover/failoverconnectionhandler.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/failover/primaryfailoverconnectionhandler.h"
#include "hallisto/core/serverconnections.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace {

/** The longest sleep when nothing is due: a wake-up or a due time ends it long before. */
constexpr uint32_t kLongestSleepMs = 60000;
/** An unlinked secondary reads the primary's pin from the registry again at least this often. */
constexpr uint32_t kPinReadMs = 1000;

/** The earlier of a due time so far and an active timer's remaining time. */
uint32_t EarlierDue(uint32_t due, const CIntervalTimer& timer)
{
    return timer.IsActive() ? std::min(due, timer.Remaining()) : due;
}
constexpr uint32_t kRetryAloneMs = 5000;
constexpr uint32_t kRetryAfterFailureMs = 10000;
constexpr uint32_t kRetryAfterLossMs = 5000;
constexpr uint32_t kDayMs = 86400000;
/** Registry value naming the primary whose link the secondary admits (dotted text). */
constexpr const char* kPrimaryAddressValue = "IpAddressForPrimaryServer";

std::atomic<CFailoverThread*> g_failoverThread{nullptr};
CWakeHook<> g_stateWake;

struct FailoverSettings {
    uint32_t secondaryAddress = 0; // network order
    uint32_t primaryAddress = 0;
    uint32_t localAddress = 0;
    uint16_t port = 0;
    uint16_t activationDelay = 0; // seconds
    uint8_t failbackType = 0;
    uint16_t failbackHour = 0;
    uint16_t failbackMinute = 0;
};

/** The failover settings of the system options, copied under the lock that consoles store them with. */
FailoverSettings ConfiguredSettings()
{
    FailoverSettings settings;
    if (CConfigurationData* configuration = GetConfigurationData()) {
        std::lock_guard lock(configuration->GetExchangeLock());
        const SystemOptions& system = configuration->GetSystemOptions();
        settings.secondaryAddress = system.secondaryServerAddress;
        settings.primaryAddress = system.primaryServerAddress;
        settings.port = system.failoverDataPort;
        settings.localAddress = system.failoverInterfaceAddress;
        if (settings.localAddress == 0)
            settings.localAddress = system.primaryServerAddress;
        settings.activationDelay = system.failoverActivationDelay;
        settings.failbackType = system.failoverAutomaticFailbackType;
        settings.failbackHour = system.failoverAutomaticFailbackHour;
        settings.failbackMinute = system.failoverAutomaticFailbackMinute;
    }
    return settings;
}

/**
 * The primary whose link is admitted, as the registry pins it; 0 when nothing pins one (a secondary
 * has no configuration of its own before its primary sends one).
 */
uint32_t FailoverPartnerAddress()
{
    std::string text;
    if (GetRegistryProfile().ReadRegistryString(kPrimaryAddressValue, text))
        return IpAddressFromText(text);
    return 0;
}

} // namespace

const char* FailoverStateName(uint8_t state)
{
    switch (state) {
    case FAILOVER_STATE_UNCONFIGURED:
        return "UNCONFIGURED";
    case FAILOVER_STATE_STANDBY:
        return "STANDBY";
    case FAILOVER_STATE_ACTIVE:
        return "ACTIVE";
    default:
        return "UNKNOWN";
    }
}

uint32_t FailbackDelayAt(uint8_t type, uint16_t hour, uint16_t minute, const std::tm& now)
{
    if (type == FAILBACK_RELATIVE) {
        const uint64_t ms = (uint64_t(hour) * 60 + minute) * 60000;
        DebugPrint("[Failover]: Relative Automatic Failback time in %d seconds", int(ms / 1000));
        return uint32_t(std::min<uint64_t>(ms, UINT32_MAX));
    }
    if (type != FAILBACK_FIXED) {
        DebugPrint("[Failover]: No Automatic Failback time");
        return 0;
    }
    const int64_t nowSeconds = int64_t(now.tm_hour) * 3600 + now.tm_min * 60 + now.tm_sec;
    int64_t seconds = int64_t(hour) * 3600 + int64_t(minute) * 60 - nowSeconds;
    while (seconds <= 0)
        seconds += kDayMs / 1000;
    DebugPrint("[Failover]: Absolute Automatic Failback time in %d seconds (%02d:%02d)", int(seconds), int(seconds / 3600),
               int(seconds / 60 % 60));
    return uint32_t(seconds * 1000);
}

CFailoverThread::CFailoverThread(bool primaryRole, const char* description) : CThread(description), m_primaryRole(primaryRole)
{
    m_failbackTimer.Stop();
}

void CFailoverThread::SetLocalState(FailoverState state)
{
    {
        std::lock_guard lock(m_localStateLock);
        StoreLocalState(state);
    }
    // The transition rules wait on the local state too (a server passing through UNCONFIGURED).
    Wake();
}

bool CFailoverThread::ChangeLocalState(FailoverState from, FailoverState to)
{
    {
        std::lock_guard lock(m_localStateLock);
        if (m_localState.load(std::memory_order_acquire) != from)
            return false;
        StoreLocalState(to);
    }
    Wake();
    return true;
}

void CFailoverThread::StoreLocalState(FailoverState state)
{
    const FailoverState old = m_localState.load(std::memory_order_acquire);
    if (old == state)
        return;
    DebugPrint("[Failover]: Local Server State ... %s -> %s ", FailoverStateName(old), FailoverStateName(state));
    m_localState.store(state, std::memory_order_release);
    // Only an ACTIVE server sends its configuration: one asked for before it stepped down would
    // overwrite the peer that now holds the configuration.
    if (state != FAILOVER_STATE_ACTIVE)
        m_fullConfigurationRequest.store(false, std::memory_order_release);
    if (!m_primaryRole)
        GetRegistryProfile().WriteFailoverLocalServerState(state);
    g_stateWake();
}

void CFailoverThread::RequestFullConfiguration()
{
    // Under the lock that a step-down clears the request under: a rule that read the local state
    // before another thread made this server step down asks for nothing.
    std::lock_guard lock(m_localStateLock);
    if (m_localState.load(std::memory_order_acquire) == FAILOVER_STATE_ACTIVE)
        m_fullConfigurationRequest.store(true, std::memory_order_release);
}

void CFailoverThread::SetRemoteState(FailoverState state, uint16_t clientCount)
{
    const uint32_t packed = uint32_t(state) | uint32_t(clientCount) << 16;
    const uint32_t old = m_remote.exchange(packed, std::memory_order_acq_rel);
    if (RemoteStateOf(old) != state) {
        DebugPrint("[Failover]: Remote Server State ... %s -> %s ", FailoverStateName(RemoteStateOf(old)),
                   FailoverStateName(state));
        g_stateWake();
    }
    Wake();
}

uint8_t CFailoverThread::GetFailoverStatus() const
{
    const bool active = GetLocalState() == FAILOVER_STATE_ACTIVE;
    uint8_t status;
    if (m_primaryRole)
        status = ConfiguredSettings().secondaryAddress == 0 ? 1 : active ? 2 : 4;
    else
        status = active ? 4 : 2;
    return status + (GetRemoteState() == FAILOVER_STATE_STANDBY ? 1 : 0);
}

void CFailoverThread::LogTransition(FailoverState from, FailoverState to) const
{
    // The changes the rules name have a line of their own; every other one gives both numbers.
    static constexpr uint8_t kNamed[][2] = {
        {FAILOVER_STATE_UNKNOWN, FAILOVER_STATE_UNCONFIGURED}, {FAILOVER_STATE_UNKNOWN, FAILOVER_STATE_ACTIVE},
        {FAILOVER_STATE_UNKNOWN, FAILOVER_STATE_STANDBY},      {FAILOVER_STATE_UNCONFIGURED, FAILOVER_STATE_STANDBY},
        {FAILOVER_STATE_STANDBY, FAILOVER_STATE_ACTIVE},       {FAILOVER_STATE_STANDBY, FAILOVER_STATE_UNCONFIGURED},
        {FAILOVER_STATE_STANDBY, FAILOVER_STATE_UNKNOWN},      {FAILOVER_STATE_ACTIVE, FAILOVER_STATE_STANDBY},
        {FAILOVER_STATE_ACTIVE, FAILOVER_STATE_UNKNOWN},       {FAILOVER_STATE_ACTIVE, FAILOVER_STATE_UNCONFIGURED},
    };
    for (const auto& pair : kNamed)
        if (pair[0] == from && pair[1] == to) {
            DebugPrint("[Failover]: Remote Server state change from %s to %s", FailoverStateName(from), FailoverStateName(to));
            return;
        }
    DebugPrint("[Failover]: Remote Server state change ... Was: %d, Is: %d", from, to);
}

void CFailoverThread::EvaluateRemoteState()
{
    // State and count come from one report of the peer.
    const uint32_t remote = m_remote.load(std::memory_order_acquire);
    const FailoverState now = RemoteStateOf(remote);
    const FailoverState before = m_lastEvaluatedRemote;
    if (now == before)
        return;
    // A server that has just given up ACTIVE passes through UNCONFIGURED while its services stop;
    // a peer stepping down meanwhile is acted on once it is STANDBY, or both would stay STANDBY.
    if (before == FAILOVER_STATE_ACTIVE && now == FAILOVER_STATE_STANDBY && GetLocalState() == FAILOVER_STATE_UNCONFIGURED)
        return;
    const uint16_t m = RemoteCountOf(remote);
    const uint16_t n = GetConnectedClientCount();
    const FailoverState local = GetLocalState();
    LogTransition(before, now);
    m_lastEvaluatedRemote = now;

    if (before == FAILOVER_STATE_UNKNOWN && now == FAILOVER_STATE_UNCONFIGURED) {
        if (m_primaryRole) {
            if (local != FAILOVER_STATE_ACTIVE)
                SetLocalState(FAILOVER_STATE_ACTIVE);
            RequestFullConfiguration();
            return;
        }
        if (local == FAILOVER_STATE_UNCONFIGURED)
            SetLocalState(FAILOVER_STATE_STANDBY);
        if (GetLocalState() == FAILOVER_STATE_ACTIVE) {
            if (n != 0) {
                RequestFullConfiguration();
            } else {
                WriteLogLine("[Failover]: Local Server Deactivating / Remote Server Active");
                SetLocalState(FAILOVER_STATE_STANDBY);
            }
        }
        return;
    }
    // A secondary that went STANDBY before its first answer left: the primary takes charge as it
    // would of an UNCONFIGURED peer, or neither server would run the services.
    if (before == FAILOVER_STATE_UNKNOWN && now == FAILOVER_STATE_STANDBY && m_primaryRole &&
        local == FAILOVER_STATE_UNCONFIGURED) {
        SetLocalState(FAILOVER_STATE_ACTIVE);
        RequestFullConfiguration();
        return;
    }
    // An ACTIVE server sends the whole configuration to a peer met STANDBY on a new link (what the
    // lost link carried may never have arrived, and changes made without a link go only this way),
    // and to one heard UNCONFIGURED after ACTIVE: it stepped down and waits for the configuration,
    // its STANDBY report having come and gone between two looks.
    if (local == FAILOVER_STATE_ACTIVE && ((before == FAILOVER_STATE_UNKNOWN && now == FAILOVER_STATE_STANDBY) ||
                                           (before == FAILOVER_STATE_ACTIVE && now == FAILOVER_STATE_UNCONFIGURED))) {
        RequestFullConfiguration();
        return;
    }
    if (before == FAILOVER_STATE_UNKNOWN && now == FAILOVER_STATE_ACTIVE) {
        if (local == FAILOVER_STATE_UNCONFIGURED) {
            if (m_primaryRole && m == 0) {
                SetLocalState(FAILOVER_STATE_ACTIVE);
                RequestFullConfiguration();
            } else {
                WriteLogLine("[Failover]: Local Server Inactive / Remote Server Active");
                SetLocalState(FAILOVER_STATE_STANDBY);
            }
        } else if (local == FAILOVER_STATE_ACTIVE) {
            ResolveBothActive(n, m);
        }
        return;
    }
    if (before == FAILOVER_STATE_STANDBY && now == FAILOVER_STATE_ACTIVE) {
        if (local == FAILOVER_STATE_UNCONFIGURED) {
            SetLocalState(FAILOVER_STATE_STANDBY);
        } else if (local != FAILOVER_STATE_STANDBY) {
            DebugPrint("ERROR: Remote server changed to active but local server is Active");
            // Two ACTIVE servers would both run the services: the same rule as when they meet.
            if (local == FAILOVER_STATE_ACTIVE)
                ResolveBothActive(n, m);
        }
        return;
    }
    if (before == FAILOVER_STATE_STANDBY && now == FAILOVER_STATE_UNCONFIGURED) {
        RequestFullConfiguration();
        return;
    }
    if (before == FAILOVER_STATE_ACTIVE && local == FAILOVER_STATE_STANDBY) {
        if (now == FAILOVER_STATE_STANDBY) {
            Activate();
            WriteLogLine("[Failover]: Local Server Activating / Remote Server Deactivating");
        } else if (now == FAILOVER_STATE_UNKNOWN) {
            Activate();
            WriteLogLine("[Failover]: Local Server Activating / No Remote Server.");
        } else if (now == FAILOVER_STATE_UNCONFIGURED) {
            Activate();
            RequestFullConfiguration();
            WriteLogLine("[Failover]: Local Server Activating / Remote Server Restarted");
        }
    }
}

void CFailoverThread::ResolveBothActive(uint16_t n, uint16_t m)
{
    const bool keep = m_primaryRole ? n >= m : n > m;
    if (keep)
        return;
    SetLocalState(FAILOVER_STATE_STANDBY);
    WriteLogLine("[Failover]: Local Server Deactivating / Remote Server Active ... # of Local Clients %d, # of Remote Clients: %d",
                 n, m);
    m_deactivatedByClientCount.store(true, std::memory_order_release);
}

void CFailoverThread::ActOnForceRequest()
{
    if (m_forceRequest.exchange(false, std::memory_order_acq_rel)) {
        m_forcePending = true;
        m_forceWait.Start(kForceWaitMs);
    }
    if (!m_forcePending)
        return;
    const FailoverState local = GetLocalState();
    const FailoverState remote = GetRemoteState();
    if (local == FAILOVER_STATE_ACTIVE && remote == FAILOVER_STATE_STANDBY) {
        m_forcePending = false;
        SetLocalState(FAILOVER_STATE_STANDBY);
        WriteLogLine("[Failover]: Local Server Deactivating / Remote Server Activating ");
        // The peer's step to STANDBY is acted on here: evaluated later, it would make this server
        // ACTIVE again beside the peer that takes over.
        m_lastEvaluatedRemote = remote;
        return;
    }
    // A linked peer that is still settling (it reports once a second, and a server that has just
    // stepped down passes through UNCONFIGURED) is waited for.
    if (local == FAILOVER_STATE_ACTIVE && remote != FAILOVER_STATE_UNKNOWN && !m_forceWait.IsExpired())
        return;
    m_forcePending = false;
    WriteLogLine("[Failover]: Forced failover not possible ... Local Server State: %s, Remote Server State: %s",
                 FailoverStateName(local), FailoverStateName(remote));
}

void CFailoverThread::Activate()
{
    SetLocalState(FAILOVER_STATE_ACTIVE);
    if (!m_primaryRole)
        StartFailbackTimer(ComputeFailbackDelay());
}

uint32_t CFailoverThread::ComputeFailbackDelay() const
{
    const FailoverSettings settings = ConfiguredSettings();
    std::tm now{};
    const std::time_t seconds = std::time(nullptr);
    if (settings.failbackType == FAILBACK_FIXED && !localtime_r(&seconds, &now))
        return 0;
    return FailbackDelayAt(settings.failbackType, settings.failbackHour, settings.failbackMinute, now);
}

void CFailoverThread::RestartFailbackTimer()
{
    if (!m_primaryRole && GetLocalState() == FAILOVER_STATE_ACTIVE)
        StartFailbackTimer(ComputeFailbackDelay());
}

void CFailoverThread::StartFailbackTimer(uint32_t delayMs)
{
    {
        std::lock_guard lock(m_failbackLock);
        m_failbackTimer.Start(delayMs); // 0 leaves it stopped
    }
    Wake();
}

void CFailoverThread::StopFailbackTimer()
{
    std::lock_guard lock(m_failbackLock);
    m_failbackTimer.Stop();
}

bool CFailoverThread::IsFailbackTimerRunning() const
{
    std::lock_guard lock(m_failbackLock);
    return m_failbackTimer.IsActive();
}

void CFailoverThread::RequestDebugFilterSend()
{
    m_debugFilterRequest.store(true, std::memory_order_release);
    WakeFailoverLinks();
}

void CFailoverThread::EndTurn()
{
    // The transition rules may have asked the link for the whole configuration.
    if (IsFullConfigurationRequested())
        WakeFailoverLinks();
    CountTurn();
}

uint32_t CFailoverThread::NextCommonDueMs() const
{
    uint32_t due = kLongestSleepMs;
    if (m_forcePending)
        due = EarlierDue(due, m_forceWait);
    return due;
}

bool CFailoverThread::TakeDueFailback()
{
    std::lock_guard lock(m_failbackLock);
    if (!m_failbackTimer.IsActive() || !m_failbackTimer.IsExpired())
        return false;
    m_failbackTimer.Stop();
    return true;
}

// The primary.

CPrimaryFailoverThread::CPrimaryFailoverThread()
    : CFailoverThread(true, "Primary Failover"), m_handler(std::make_unique<CPrimaryFailoverConnectionHandler>())
{
    m_retryTimer.Stop();
}

CPrimaryFailoverThread::~CPrimaryFailoverThread() = default;

void CPrimaryFailoverThread::Thread()
{
    DebugPrint("[Failover]: Primary Failover Thread started");
    SetLocalState(FAILOVER_STATE_UNCONFIGURED);
    SetRemoteState(FAILOVER_STATE_UNKNOWN, 0);
    while (!IsStopRequested()) {
        if (m_linked)
            TurnLinked();
        else if (m_retryTimer.IsExpired())
            TryToLink();
        EndTurn();
        SleepUntilWoken(NextTurnDueMs());
    }
    CloseLink();
    DebugPrint("[Failover]: Primary Failover Thread stopped");
}

uint32_t CPrimaryFailoverThread::NextTurnDueMs() const
{
    const uint32_t due = NextCommonDueMs();
    if (m_linked)
        return due;
    // A stopped retry timer counts as run out: the link is tried at once.
    return m_retryTimer.IsActive() ? EarlierDue(due, m_retryTimer) : 0;
}

void CPrimaryFailoverThread::TryToLink()
{
    const FailoverSettings settings = ConfiguredSettings();
    if (settings.secondaryAddress == 0) {
        m_retryTimer.Start(kRetryAloneMs);
        if (GetLocalState() == FAILOVER_STATE_UNCONFIGURED)
            SetLocalState(FAILOVER_STATE_ACTIVE);
        return;
    }
    if (OpenLink(settings.localAddress, settings.secondaryAddress, settings.port)) {
        m_failedAttempts = 0;
        m_linked = true;
        return;
    }
    // Only the first failure since the thread started is an operator event.
    if (++m_failedAttempts == 1) {
        uint8_t bytes[4];
        std::memcpy(bytes, &settings.secondaryAddress, sizeof bytes);
        WriteLogLine("[Failover]: Unable to establish connection with secondary server at %d.%d.%d.%d:%d", bytes[0], bytes[1],
                     bytes[2], bytes[3], settings.port);
        if (GetLocalState() == FAILOVER_STATE_UNCONFIGURED)
            SetLocalState(FAILOVER_STATE_ACTIVE);
    }
    m_retryTimer.Start(kRetryAfterFailureMs);
}

bool CPrimaryFailoverThread::OpenLink(uint32_t localAddress, uint32_t secondaryAddress, uint16_t port)
{
    EndConnection();
    auto socket = std::make_unique<CIpSocket>();
    if (socket->OpenTcpClient(localAddress, 0, secondaryAddress, port) != 0)
        return false;
    auto connection = std::make_unique<CConnectionThread>(socket.get(), m_handler.get(), kLinkBufferBytes, true,
                                                          &GetFailoverPortServices());
    socket.release(); // the connection thread owns it now
    connection->SetDescription("Failover Link");
    if (!connection->Start())
        return false;
    m_connection = std::move(connection);
    while (!m_handler->IsConnected() && m_connection->IsRunning() && !IsStopRequested())
        SleepMs(1);
    return true;
}

void CPrimaryFailoverThread::EndConnection()
{
    // Kept until its thread has ended: the handler is reused and outlives no thread that uses it.
    if (m_connection) {
        m_connection->SetClosing();
        m_connection->Stop();
    }
    m_connection.reset();
}

void CPrimaryFailoverThread::TurnLinked()
{
    if (!m_handler->IsConnected()) {
        m_linked = false;
        EndConnection();
        m_retryTimer.Start(kRetryAfterLossMs);
        SetRemoteState(FAILOVER_STATE_UNKNOWN, 0);
        ++m_failedAttempts; // failed reconnections after a lost link are not reported
        if (GetLocalState() == FAILOVER_STATE_UNCONFIGURED)
            SetLocalState(FAILOVER_STATE_ACTIVE);
        EvaluateRemoteState();
        return;
    }
    ActOnForceRequest();
    EvaluateRemoteState();
}

void CPrimaryFailoverThread::CloseLink()
{
    if (m_linked) {
        m_handler->RequestClose();
        while (m_handler->IsConnected())
            SleepMs(1);
        m_linked = false;
    }
    EndConnection();
}

// The secondary.

CSecondaryFailoverThread::CSecondaryFailoverThread() : CFailoverThread(false, "Secondary Failover")
{
    m_startUpTimer.Stop();
    m_activationTimer.Stop();
}

CSecondaryFailoverThread::~CSecondaryFailoverThread() = default;

void CSecondaryFailoverThread::Thread()
{
    DebugPrint("[Failover]: Secondary Failover Thread started");
    uint32_t lastState = 0;
    // A secondary that was ACTIVE when it last ran takes over again unless a primary shows up.
    if (GetRegistryProfile().ReadRegistryDword("FailoverLocalServerState", lastState) &&
        (lastState & 0xFF) == FAILOVER_STATE_ACTIVE)
        m_startUpTimer.Start(kStartUpActivationMs);
    SetLocalState(FAILOVER_STATE_UNCONFIGURED);
    SetRemoteState(FAILOVER_STATE_UNKNOWN, 0);
    StartListening();
    while (!IsStopRequested()) {
        if (m_linked)
            TurnLinked();
        else
            TurnUnlinked();
        EndTurn();
        SleepUntilWoken(NextTurnDueMs());
    }
    StopListening();
    ShutDownConnections();
    DebugPrint("[Failover]: Secondary Failover Thread stopped");
}

void CSecondaryFailoverThread::StartListening()
{
    const uint16_t port = GetRegistryProfile().ReadIpPortForFailover();
    const uint32_t partner = FailoverPartnerAddress();
    GetConnectionHandlerFactory().SetFailoverPartner(partner);
    if (partner == 0)
        WriteLogLine("[Failover]: WARNING: The failover link is not pinned: any server on port %d is taken as the Primary "
                     "Server. Set the registry value %s to the Primary Server's IP address to pin it.",
                     port, kPrimaryAddressValue);
    m_listener = std::make_unique<CListeningThread>(0, port, &GetFailoverPortServices(), "Failover Listener");
    m_listener->Start();
    for (int card = 0; card < GetNetworkCardIpAddressCount(); ++card) {
        const uint32_t address = IpAddressFromText(GetNetworkCardIpAddress(card));
        uint8_t bytes[4];
        std::memcpy(bytes, &address, sizeof bytes);
        WriteLogLine("[Failover]: Secondary Server ready for connection with Primary Server ...  IP Address: %d.%d.%d.%d:%d",
                     bytes[0], bytes[1], bytes[2], bytes[3], port);
    }
}

void CSecondaryFailoverThread::StopListening()
{
    if (!m_listener) {
        DebugPrint("[Failover]: WARNING: Listening thread already stopped");
        return;
    }
    m_listener->Stop();
    m_listener.reset();
    DebugPrint("[Failover]: Listening thread stopped");
}

void CSecondaryFailoverThread::ShutDownConnections()
{
    const int count = GetFailoverConnectionCount();
    if (count == 0)
        return;
    DebugPrint("Forcing shutdown of %d Failover Connection threads ...", count);
    SetFailoverShutdown(true);
    while (GetFailoverConnectionCount() != 0)
        SleepMs(1);
    SetFailoverShutdown(false);
}

uint32_t CSecondaryFailoverThread::NextTurnDueMs() const
{
    uint32_t due = NextCommonDueMs();
    if (!m_linked)
        return EarlierDue(EarlierDue(std::min(due, kPinReadMs), m_activationTimer), m_startUpTimer);
    if (GetLocalState() == FAILOVER_STATE_ACTIVE) {
        std::lock_guard lock(m_failbackLock);
        due = EarlierDue(due, m_failbackTimer);
    }
    return due;
}

void CSecondaryFailoverThread::TurnUnlinked()
{
    GetConnectionHandlerFactory().SetFailoverPartner(FailoverPartnerAddress());
    if (IsLinkEstablished()) {
        m_linked = true;
        m_startUpTimer.Stop();
        return;
    }
    if (m_activationTimer.IsActive() && m_activationTimer.IsExpired()) {
        DebugPrint("[Failover]: CSecondaryFailoverThread: FAILOVER_CONNECTION_ESTABLISHED: Failover activating");
        SetRemoteState(FAILOVER_STATE_UNKNOWN, 0);
        EvaluateRemoteState();
        m_activationTimer.Stop();
    }
    if (m_startUpTimer.IsActive() && m_startUpTimer.IsExpired()) {
        m_startUpTimer.Stop();
        auto* file = dynamic_cast<CConfigurationDataFile*>(GetConfigurationData());
        bool readable = false;
        if (file) {
            std::lock_guard lock(file->GetExchangeLock());
            readable = file->ReadOrCreate();
        }
        if (readable) {
            // The pictures and sounds the file names are read once the exchange lock is let go.
            file->RefreshDataFileSums(file->GetGraphicsFolder());
            SetLocalState(FAILOVER_STATE_ACTIVE);
            WriteLogLine("[Failover]: Local Server Activating / No Remote Server");
        }
    }
}

void CSecondaryFailoverThread::TurnLinked()
{
    if (!IsLinkEstablished()) {
        const uint16_t delay = ConfiguredSettings().activationDelay;
        if (GetLocalState() == FAILOVER_STATE_ACTIVE || delay == 0) {
            SetRemoteState(FAILOVER_STATE_UNKNOWN, 0);
        } else {
            DebugPrint("[Failover]: CSecondaryFailoverThread: FAILOVER_CONNECTION_ESTABLISHED: Started Activate Delay Time of %d",
                       delay);
            m_activationTimer.Start(uint32_t(delay) * 1000);
        }
        StopFailbackTimer();
        m_linked = false;
    } else {
        m_activationTimer.Stop();
        if (GetLocalState() == FAILOVER_STATE_ACTIVE && TakeDueFailback()) {
            WriteLogLine("[Failover]: Initiating Automatic Failback");
            RequestForce();
        }
    }
    ActOnForceRequest();
    EvaluateRemoteState();
}

CFailoverThread* CreateFailoverThread(bool primaryRole)
{
    CFailoverThread* thread = primaryRole ? static_cast<CFailoverThread*>(new CPrimaryFailoverThread())
                                          : static_cast<CFailoverThread*>(new CSecondaryFailoverThread());
    g_failoverThread.store(thread, std::memory_order_release);
    thread->Start();
    return thread;
}

namespace {
// Held by whoever wakes the thread from a link's own thread, and by its deletion.
std::mutex g_failoverLifetime;
} // namespace

void DeleteFailoverThread()
{
    CFailoverThread* thread = g_failoverThread.load(std::memory_order_acquire);
    if (!thread)
        return;
    thread->Stop();
    {
        std::lock_guard lock(g_failoverLifetime);
        g_failoverThread.store(nullptr, std::memory_order_release);
    }
    delete thread;
}

void ReportFailoverLink(bool established)
{
    std::lock_guard lock(g_failoverLifetime);
    if (CFailoverThread* thread = g_failoverThread.load(std::memory_order_acquire))
        thread->SetLinkEstablished(established);
}

void SetFailoverStateWake(void (*wake)())
{
    g_stateWake.Set(wake);
}

void WakeFailoverThread()
{
    std::lock_guard lock(g_failoverLifetime);
    if (CFailoverThread* thread = g_failoverThread.load(std::memory_order_acquire))
        thread->Wake();
}

CFailoverThread* GetFailoverThread()
{
    return g_failoverThread.load(std::memory_order_acquire);
}
