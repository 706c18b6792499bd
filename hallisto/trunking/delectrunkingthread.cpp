/*
 * Runs the thread that starts and stops the panels and follows whether any of them has a
 * connection. It moves from configuring to connecting once the panels are started, to connected
 * when a connection is open, and back to connecting when none is left; changed settings stop the
 * panels and lead back to configuring. Panels run on their own threads and delete themselves, so
 * this thread knows them through the counters and the stop flag of the shared trunk state. The
 * free functions at the end give other code access to the thread, its status and the panels.
 */
#include "hallisto/trunking/delectrunkingthread.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/networkcards.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/administration/administrationservices.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/trunking/delecconnectionhandler.h"
#include "hallisto/trunking/delectrunkstate.h"
#include "platform/clock.h"
#include "common/textutilities.h"
#include "platform/networkaddresses.h"

#include <new>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_DELEC_TRUNKING>;

// Set and read with release and acquire, so a reader that gets the pointer also sees what was
// written before it was published.
std::atomic<CDelecTrunkingThread*> g_delecThread{nullptr};

bool AnySystemConfigured(const DelecSystems& systems)
{
    for (const DelecSystemSettings& system : systems)
        if (system.IsConfigured())
            return true;
    return false;
}

/** The Delec systems as the configuration holds them now; consoles store settings under the exchange lock. */
bool ReadConfiguredSystems(DelecSystems& systems)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return false;
    std::lock_guard exchange(configuration->GetExchangeLock());
    systems = ReadDelecSystems(*configuration);
    return true;
}

} // namespace

CDelecTrunkingThread::CDelecTrunkingThread() : CThread(nullptr) {}

bool CDelecTrunkingThread::Start()
{
    DebugPrint("[-]: Delec Trunking thread started");
    return CThread::Start();
}

uint8_t CDelecTrunkingThread::GetTrunkingStatus() const
{
    // Reads the live settings and not m_systems, so removing the last system gives 1 at once.
    // Otherwise 3 means a connection is open and 2 that none is.
    DelecSystems systems{};
    if (!ReadConfiguredSystems(systems) || !AnySystemConfigured(systems))
        return 1;
    return GetState() == STATE_CONNECTED ? 3 : 2;
}

void CDelecTrunkingThread::Thread()
{
    // Has to be in place before the first turn: once connected, the thread sleeps without a time
    // limit and relies on being woken.
    GetDelecTrunkState().SetConnectionWatcher(this);
    while (!IsStopRequested()) {
        switch (GetState()) {
        case STATE_CONFIGURE:
            Configure();
            break;
        case STATE_CONNECTING:
            WatchConnecting();
            break;
        default:
            WatchConnected();
            break;
        }
        SleepUntilWoken(NextTurnDueMs());
    }
    GetDelecTrunkState().SetConnectionWatcher(nullptr);
    StopAllPanels();
}

uint32_t CDelecTrunkingThread::NextTurnDueMs() const
{
    switch (GetState()) {
    case STATE_CONNECTED:
        return UINT32_MAX; // a connection that ends wakes the thread
    case STATE_CONNECTING:
        // Sleeping for just the rest of the delay brings the next turn when it runs out.
        if (m_shutdownDelay.IsActive())
            return m_shutdownDelay.Remaining();
        return kSettingsReadMs;
    default:
        return kSettingsReadMs;
    }
}

void CDelecTrunkingThread::Configure()
{
    CConfigurationData* configuration = GetConfigurationData();
    // Returning without a state change keeps the thread in STATE_CONFIGURE, so the attempt is
    // repeated after kSettingsReadMs.
    if (!configuration)
        return;
    uint32_t interfaceAddress = 0;
    uint32_t primaryAddress = 0;
    {
        std::lock_guard exchange(configuration->GetExchangeLock());
        const SystemOptions& options = configuration->GetSystemOptions();
        interfaceAddress = options.delecInterfaceAddress;
        primaryAddress = options.primaryServerAddress;
        // This copy is what the panels are planned from and what WatchConnecting later compares
        // with the live settings. The lock ends with this block, and StartConnectionThreads takes
        // it again for the mapping.
        m_systems = ReadDelecSystems(*configuration);
    }
    const uint32_t local = ResolveDelecInterfaceAddress(interfaceAddress, primaryAddress);
    if (local == 0)
        return;
    GetDelecTrunkState().SetLocalInterfaceAddress(local);
    StartConnectionThreads();
    m_state.store(STATE_CONNECTING, std::memory_order_release);
}

void CDelecTrunkingThread::WatchConnecting()
{
    // Tested first, so a connection that comes back during the shutdown delay leads straight to
    // STATE_CONNECTED and the loss is not logged as final.
    if (GetDelecTrunkState().GetOpenConnections() != 0) {
        WriteLogLine("[DELEC Trunking]: Connection established with DELEC Oratis");
        m_state.store(STATE_CONNECTED, std::memory_order_release);
    } else if (m_shutdownDelay.IsActive()) {
        if (m_shutdownDelay.IsExpired()) {
            // Makes the delay inactive, which lets the following turns get to the settings
            // comparison below.
            m_shutdownDelay.Stop();
            WriteLogLine("[DELEC Trunking]: Connection lost with DELEC Oratis");
        }
    } else if (DelecSystems systems{}; ReadConfiguredSystems(systems) && systems != m_systems) {
        Log::Info("[Delec]: Delec settings changed: restarting the panels");
        // The old panels must be gone before Configure starts a new set for the same clients and
        // channels.
        StopAllPanels();
        m_state.store(STATE_CONFIGURE, std::memory_order_release);
    }
}

void CDelecTrunkingThread::WatchConnected()
{
    if (GetDelecTrunkState().GetOpenConnections() != 0)
        return;
    Log::Warning("***WARNING*** Connection with DELEC Oratis lost ... shutdown delay of %d started", int(kShutdownDelayMs));
    // While this delay runs, WatchConnecting leaves the settings alone, so the panels can
    // reconnect before a change restarts them.
    m_shutdownDelay.Start(kShutdownDelayMs);
    m_state.store(STATE_CONNECTING, std::memory_order_release);
}

void CDelecTrunkingThread::StartConnectionThreads()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    CDelecTrunkState& state = GetDelecTrunkState();
    state.ReleaseAllTokens();
    DelecClientMapping mapping;
    {
        std::lock_guard exchange(configuration->GetExchangeLock());
        mapping = BuildDelecClientMapping(*configuration);
    }
    const uint8_t buildLowByte = uint8_t(ServerSoftwareVersion().m_build & 0xFF);
    for (const DelecPanelPlan& plan : PlanDelecPanels(m_systems, mapping)) {
        auto* panel = new (std::nothrow) CDelecConnectionHandler(plan, state, buildLowByte);
        if (!panel) {
            Log::Error("CDelecConnectionHandler::StartConnectionThreads: Allocation failed");
            continue;
        }
        // Done before registering, because from then on SetDelecCrosspoint can reach the panel.
        panel->ResetKeyTables();
        state.RegisterPanel(plan.client, panel);
        panel->SetAutoDelete();
        // Counted before the start, since a thread that ends quickly could otherwise be counted
        // out before it was counted in.
        state.PanelStarting();
        if (!panel->Start()) {
            // No thread ran, so registration, count and object are undone here; a count left
            // standing would keep StopAllPanels waiting forever. After a successful start the
            // panel deletes itself and the pointer must not be used again.
            state.UnregisterPanel(plan.client, panel);
            state.PanelEnded();
            delete panel;
        }
    }
}

void CDelecTrunkingThread::StopAllPanels()
{
    CDelecTrunkState& state = GetDelecTrunkState();
    // The flag stays up until the last panel has been counted out and is then lowered so that
    // panels started later can run. The call blocks, so a panel's own thread must not make it.
    state.SetStopAll(true);
    while (state.GetRunningPanels() > 0)
        SleepMs(1);
    state.SetStopAll(false);
}

CDelecTrunkingThread* GetDelecTrunkingThread()
{
    return g_delecThread.load(std::memory_order_acquire);
}

void SetDelecTrunkingThread(CDelecTrunkingThread* thread)
{
    g_delecThread.store(thread, std::memory_order_release);
}

bool HasDelecConnection(int client)
{
    return GetDelecTrunkState().HasPanel(client);
}

void SetDelecCrosspoint(int client, int type, int labelId)
{
    CConfigurationData* configuration = GetConfigurationData();
    int objectIndex = -1;
    // A label without an object index has no key to switch, so the press is dropped.
    if (!configuration || !configuration->GetLabelObjectIndex(labelId, objectIndex))
        return;
    // The panel is used only inside the callback; no pointer to it is kept, as it can delete
    // itself when its thread ends.
    GetDelecTrunkState().WithPanel(client, [&](CDelecConnectionHandler& panel) { panel.SetKeyState(type, objectIndex); });
}

uint32_t ResolveDelecInterfaceAddress(uint32_t interfaceAddress, uint32_t primaryServerAddress)
{
    uint32_t address = interfaceAddress != 0 ? interfaceAddress : primaryServerAddress;
    // The configured interface address goes before the primary server's, but either counts only if
    // this machine has it. Otherwise the first network card's address is taken; without a card the
    // chosen address is returned as it is, and 0 makes Configure try again later.
    if (IsLocalIpAddress(IpAddressToText(address)))
        return address;
    std::string first;
    if (GetFirstNetworkCardIpAddress(first))
        address = IpAddressFromText(first);
    return address;
}

void FillDelecTrunkingStatus(TrunkingStatusValues& values)
{
    const CDelecTrunkState& state = GetDelecTrunkState();
    CDelecTrunkingThread* thread = GetDelecTrunkingThread();
    // Without a thread the status is 1, the same as with no system configured.
    values.delecStatus = thread ? thread->GetTrunkingStatus() : 1;
    values.delecConnections = uint8_t(state.GetOpenConnections());
    values.delecThreads = uint8_t(state.GetRunningPanels() & 0xFF);
}
