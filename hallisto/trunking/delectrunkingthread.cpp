#include "hallisto/trunking/delectrunkingthread.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/networkcards.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/administrationservices.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/trunking/delecconnectionhandler.h"
#include "hallisto/trunking/delectrunkstate.h"
#include "platform/clock.h"
#include "common/textutilities.h"
#include "platform/networkaddresses.h"

#include <new>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_DELEC_TRUNKING>;

std::atomic<CDelecTrunkingThread*> g_delecThread{nullptr};

bool AnySystemConfigured(const DelecSystems& systems)
{
    for (const DelecSystemSettings& system : systems)
        if (system.IsConfigured())
            return true;
    return false;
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
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration || !AnySystemConfigured(ReadDelecSystems(*configuration)))
        return 1;
    return GetState() == STATE_CONNECTED ? 3 : 2;
}

void CDelecTrunkingThread::Thread()
{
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
        SleepMs(kTurnMs);
    }
    StopAllPanels();
}

void CDelecTrunkingThread::Configure()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    const SystemOptions& options = configuration->GetSystemOptions();
    const uint32_t local = ResolveDelecInterfaceAddress(options.delecInterfaceAddress, options.primaryServerAddress);
    if (local == 0)
        return;
    GetDelecTrunkState().SetLocalInterfaceAddress(local);
    m_systems = ReadDelecSystems(*configuration);
    StartConnectionThreads();
    m_state.store(STATE_CONNECTING, std::memory_order_release);
}

void CDelecTrunkingThread::WatchConnecting()
{
    if (GetDelecTrunkState().GetOpenConnections() != 0) {
        WriteLogLine("[DELEC Trunking]: Connection established with DELEC Oratis");
        m_state.store(STATE_CONNECTED, std::memory_order_release);
    } else if (m_shutdownDelay.IsActive()) {
        if (m_shutdownDelay.IsExpired()) {
            m_shutdownDelay.Stop();
            WriteLogLine("[DELEC Trunking]: Connection lost with DELEC Oratis");
        }
    } else if (CConfigurationData* configuration = GetConfigurationData();
               configuration && ReadDelecSystems(*configuration) != m_systems) {
        Log::Info("[Delec]: Delec settings changed: restarting the panels");
        StopAllPanels();
        m_state.store(STATE_CONFIGURE, std::memory_order_release);
    }
}

void CDelecTrunkingThread::WatchConnected()
{
    if (GetDelecTrunkState().GetOpenConnections() != 0)
        return;
    Log::Warning("***WARNING*** Connection with DELEC Oratis lost ... shutdown delay of %d started", int(kShutdownDelayMs));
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
        panel->ResetKeyTables();
        state.RegisterPanel(plan.client, panel);
        panel->SetAutoDelete();
        state.PanelStarting();
        if (!panel->Start()) {
            state.UnregisterPanel(plan.client, panel);
            state.PanelEnded();
            delete panel;
        }
    }
}

void CDelecTrunkingThread::StopAllPanels()
{
    CDelecTrunkState& state = GetDelecTrunkState();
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
    if (!configuration || !configuration->GetLabelObjectIndex(labelId, objectIndex))
        return;
    GetDelecTrunkState().WithPanel(client, [&](CDelecConnectionHandler& panel) { panel.SetKeyState(type, objectIndex); });
}

uint32_t ResolveDelecInterfaceAddress(uint32_t interfaceAddress, uint32_t primaryServerAddress)
{
    uint32_t address = interfaceAddress != 0 ? interfaceAddress : primaryServerAddress;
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
    values.delecStatus = thread ? thread->GetTrunkingStatus() : 1;
    values.delecConnections = uint8_t(state.GetOpenConnections());
    values.delecThreads = uint8_t(state.GetRunningPanels() & 0xFF);
}
