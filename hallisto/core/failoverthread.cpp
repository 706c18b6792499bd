/*
 * Keeps the local and remote failover state and runs the loop of the server's role.
 * CreateFailoverThread builds the thread for the role, publishes it in g_failoverThread and starts
 * it; other code reaches the state through GetFailoverThread until DeleteFailoverThread ends it.
 * The primary's loop calls TryToLink whenever its retry timer has run out, and that is where it
 * moves from UNCONFIGURED to ACTIVE.
 */
#include "hallisto/core/failoverthread.h"

#include "common/debuglog.h"
#include "common/registryprofile.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/placeholders.h"
#include "platform/clock.h"

#include <cstring>
#include <mutex>

namespace {

// The pause between turns, which also bounds how late a sleeping loop notices a stop request or an
// expired timer.
constexpr uint32_t kTurnMs = 10;
// How soon a primary without a secondary reads the configuration again, so a newly entered address
// is picked up after about five seconds.
constexpr uint32_t kRetryAloneMs = 5000;
constexpr uint32_t kRetryAfterFailureMs = 10000;

std::atomic<CFailoverThread*> g_failoverThread{nullptr};

struct FailoverPeer {
    uint32_t secondaryAddress = 0;
    uint32_t localAddress = 0;
    uint16_t port = 0;
};

/** The secondary's address and port and the local address to connect from, all in network order. */
FailoverPeer ConfiguredPeer()
{
    // Without a configuration every field stays 0, which TryToLink and GetFailoverStatus take as
    // no secondary configured.
    FailoverPeer peer;
    if (CConfigurationData* configuration = GetConfigurationData()) {
        // A console may be storing new system options meanwhile.
        std::lock_guard lock(configuration->GetExchangeLock());
        const SystemOptions& system = configuration->GetSystemOptions();
        peer.secondaryAddress = system.secondaryServerAddress;
        peer.port = system.failoverDataPort;
        peer.localAddress = system.failoverInterfaceAddress;
        // No failover interface set: connect from the primary server's own address.
        if (peer.localAddress == 0)
            peer.localAddress = system.primaryServerAddress;
    }
    return peer;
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

CFailoverThread::CFailoverThread(bool primaryRole, const char* description) : CThread(description), m_primaryRole(primaryRole) {}

// Setting the same state again neither logs nor touches the registry. The load, the comparison and
// the store are separate steps, so the method relies on a single thread changing the state.
void CFailoverThread::SetLocalState(FailoverState state)
{
    const FailoverState old = m_localState.load(std::memory_order_acquire);
    if (old == state)
        return;
    DebugPrint("[Failover]: Local Server State ... %s -> %s ", FailoverStateName(old), FailoverStateName(state));
    m_localState.store(state, std::memory_order_release);
    if (!m_primaryRole)
        GetRegistryProfile().WriteFailoverLocalServerState(state);
}

void CFailoverThread::SetRemoteState(FailoverState state, uint16_t clientCount)
{
    const FailoverState old = m_remoteState.load(std::memory_order_acquire);
    if (old != state) {
        DebugPrint("[Failover]: Remote Server State ... %s -> %s ", FailoverStateName(old), FailoverStateName(state));
        m_remoteState.store(state, std::memory_order_release);
    }
    m_remoteClientCount.store(clientCount, std::memory_order_release);
}

// A configured primary that is ACTIVE with a STANDBY peer gives 2 + 1 = 3; an ACTIVE secondary
// whose peer is UNKNOWN gives 4. For a primary the call takes the configuration's exchange lock
// and may wait for it.
uint8_t CFailoverThread::GetFailoverStatus() const
{
    const bool active = GetLocalState() == FAILOVER_STATE_ACTIVE;
    uint8_t status;
    if (m_primaryRole)
        status = ConfiguredPeer().secondaryAddress == 0 ? 1 : active ? 2 : 4;
    else
        status = active ? 4 : 2;
    return status + (GetRemoteState() == FAILOVER_STATE_STANDBY ? 1 : 0);
}

CPrimaryFailoverThread::CPrimaryFailoverThread() : CFailoverThread(true, "Primary Failover")
{
    // A stopped timer counts as expired, so the first turn tries to link without delay.
    m_retryTimer.Stop();
}

void CPrimaryFailoverThread::Thread()
{
    DebugPrint("[Failover]: Primary Failover Thread started");
    // TryToLink activates only from UNCONFIGURED; left at UNKNOWN, the primary would not become
    // ACTIVE there.
    SetLocalState(FAILOVER_STATE_UNCONFIGURED);
    SetRemoteState(FAILOVER_STATE_UNKNOWN, 0);
    while (!IsStopRequested()) {
        if (m_retryTimer.IsExpired())
            TryToLink();
        SleepMs(kTurnMs);
    }
    DebugPrint("[Failover]: Primary Failover Thread stopped");
}

void CPrimaryFailoverThread::TryToLink()
{
    // Read anew for each attempt, so changed addresses or a changed port apply from the next one.
    const FailoverPeer peer = ConfiguredPeer();
    if (peer.secondaryAddress == 0) {
        m_retryTimer.Start(kRetryAloneMs);
        if (GetLocalState() == FAILOVER_STATE_UNCONFIGURED)
            SetLocalState(FAILOVER_STATE_ACTIVE);
        return;
    }
    if (OpenFailoverConnection(peer.localAddress, peer.secondaryAddress, peer.port)) {
        // The next failure after a success counts as the first again, so it is logged and may
        // activate this server.
        m_failedAttempts = 0;
        return;
    }
    // Only the first failure since the thread started is an operator event.
    if (++m_failedAttempts == 1) {
        uint8_t bytes[4];
        std::memcpy(bytes, &peer.secondaryAddress, sizeof bytes);
        WriteLogLine("[Failover]: Unable to establish connection with secondary server at %d.%d.%d.%d:%d", bytes[0], bytes[1],
                     bytes[2], bytes[3], peer.port);
        if (GetLocalState() == FAILOVER_STATE_UNCONFIGURED)
            SetLocalState(FAILOVER_STATE_ACTIVE);
    }
    // Started after the attempt, so the ten seconds do not include the time the attempt took.
    m_retryTimer.Start(kRetryAfterFailureMs);
}

CSecondaryFailoverThread::CSecondaryFailoverThread() : CFailoverThread(false, "Secondary Failover") {}

void CSecondaryFailoverThread::Thread()
{
    DebugPrint("[Failover]: Secondary Failover Thread started");
    // For a secondary this also writes the state to the registry, replacing the one stored by the
    // previous run.
    SetLocalState(FAILOVER_STATE_UNCONFIGURED);
    SetRemoteState(FAILOVER_STATE_UNKNOWN, 0);
    DebugPrint("[Failover]: Waiting for the primary server (placeholder: the failover link is not built yet)");
    while (!IsStopRequested())
        SleepMs(kTurnMs);
    DebugPrint("[Failover]: Secondary Failover Thread stopped");
}

CFailoverThread* CreateFailoverThread(bool primaryRole)
{
    CFailoverThread* thread = primaryRole ? static_cast<CFailoverThread*>(new CPrimaryFailoverThread())
                                          : static_cast<CFailoverThread*>(new CSecondaryFailoverThread());
    // Published before the start, so code on the new thread already finds it through
    // GetFailoverThread. The pointer overwrites any earlier one, so a previous thread has to be
    // deleted first.
    g_failoverThread.store(thread, std::memory_order_release);
    thread->Start();
    return thread;
}

void DeleteFailoverThread()
{
    CFailoverThread* thread = g_failoverThread.load(std::memory_order_acquire);
    if (!thread)
        return;
    thread->Stop();
    // Cleared before the delete, so later callers get null; a pointer fetched earlier must no
    // longer be used once this function runs.
    g_failoverThread.store(nullptr, std::memory_order_release);
    delete thread;
}

CFailoverThread* GetFailoverThread()
{
    return g_failoverThread.load(std::memory_order_acquire);
}
