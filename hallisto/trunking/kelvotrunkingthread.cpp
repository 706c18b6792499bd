/*
 * Reads the trunk master settings, does the periodic work while the link is up, and gives the rest
 * of the server its entry points to one published thread. The overridden hooks work on shared
 * trunk state: the allocation, the alpha table and the connected-system bits. The free functions
 * load the thread pointer and call into it while holding the trunking lock, so that a stop cannot
 * delete the thread under them. Where both locks are needed, the configuration's exchange lock
 * comes before the trunking lock; the reverse order could deadlock against TrunkStateLock.
 */
#include "hallisto/trunking/kelvotrunkingthread.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/trunking/connectedsystemowners.h"
#include "hallisto/trunking/kelvoremotealphas.h"
#include "hallisto/trunking/matrixalphatable.h"
#include "hallisto/trunking/trunkallocation.h"
#include "hallisto/trunking/trunkinglock.h"

#include <mutex>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_TRUNKING>;

constexpr uint32_t kSettingsRetryMs = 1000;
constexpr uint16_t kLocalPartyLines = 200;
constexpr uint16_t kLocalSpecialLists = 100;
constexpr int kConnectedSystemsMatrixBase = 32;
constexpr int kMarkedMatrices = 64;

// Published and unpublished under the trunking lock; atomic so that a status display may look.
std::atomic<CKelvoTrunkingThread*> g_thread{nullptr};
// Start and stop come from any thread: one at a time.
std::mutex g_lifecycleLock;

} // namespace

// The function-local static is built on first use, even when several threads arrive at once. The
// mutex is not recursive: code that already holds it must not call SetKelvoRemoteCrosspoint,
// SendKelvoDialRequest or GetKelvoTrunkingStatus, which lock it again.
std::mutex& GetTrunkingLock()
{
    static std::mutex lock;
    return lock;
}

// Members are initialised in the order of their declaration, so m_configuration has to be declared
// before m_trunking for the exchange lock to be taken first. Without a configuration the first
// member is an empty lock that holds nothing, and only the trunking lock is taken.
TrunkStateLock::TrunkStateLock()
    : m_configuration(GetConfigurationData() ? std::unique_lock<std::recursive_mutex>(GetConfigurationData()->GetExchangeLock())
                                             : std::unique_lock<std::recursive_mutex>()),
      m_trunking(GetTrunkingLock())
{
}

CKelvoTrunkingThread::CKelvoTrunkingThread()
    : CLinkSupervisorThread({"Kelvo Trunking", DEBUG_ID_TRUNKING, CHANGE_SLOT_TRUNKING, kSettingsRetryMs, kShutdownDelayMs,
                             "[Kelvo Trunking]: Connection established with Kelvo Trunk Master",
                             "[Kelvo Trunking]: Connection lost with Kelvo Trunk Master",
                             "***WARNING*** Connection with Trunk Master lost ... shutdown delay of %ds started",
                             StartTrunkMasterLinks, StopTrunkMasterLinks, IsTrunkMasterConnected})
{
    // With the timers stopped, CancelDisconnectDelay returns false for a matrix until
    // StartDisconnectDelay has been called for it.
    for (CIntervalTimer& timer : m_disconnectTimers)
        timer.Stop();
}

CKelvoTrunkingThread::~CKelvoTrunkingThread() = default;

namespace {

// Only the main address decides; a backup address alone counts as not configured. It takes the
// exchange lock, so it must not be called with the trunking lock held.
bool IsTrunkMasterConfigured()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (configuration == nullptr)
        return false;
    std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
    return configuration->GetSystemOptions().trunkMasterAddress != 0;
}

} // namespace

// Takes the exchange lock through IsTrunkMasterConfigured, so a caller inside the trunking lock
// would reverse the lock order. GetKelvoTrunkingStatus therefore works out the same three values
// itself instead of calling this.
uint8_t CKelvoTrunkingThread::GetTrunkingStatus() const
{
    if (!IsTrunkMasterConfigured())
        return STATUS_NOT_CONFIGURED;
    return GetState() == STATE_CONNECTED ? STATUS_ON_LINE : STATUS_OFF_LINE;
}

void CKelvoTrunkingThread::SetRemoteCrosspoint(int client, int type, int labelId)
{
    GetTrunkAllocation().SetRemoteCrosspoint(client, type, labelId);
}

void CKelvoTrunkingThread::SendDialRequest(int client, int labelId, const char* sequence)
{
    GetTrunkAllocation().SendDialRequest(client, labelId, sequence);
}

bool CKelvoTrunkingThread::StartDisconnectDelay(int matrixIndex)
{
    // Valid indexes are 0 to 254; anything else would reach past m_disconnectTimers.
    if (matrixIndex < 0 || matrixIndex >= kMatrices)
        return false;
    m_disconnectTimers[matrixIndex].Start(kDisconnectDelayMs);
    // Lets TurnConnected skip the scan of 255 timers when no delay has been started.
    m_disconnectTimersRunning = true;
    return true;
}

bool CKelvoTrunkingThread::CancelDisconnectDelay(int matrixIndex)
{
    if (matrixIndex < 0 || matrixIndex >= kMatrices || !m_disconnectTimers[matrixIndex].IsActive())
        return false;
    // m_disconnectTimersRunning stays set even if this was the last delay; the next
    // RunDisconnectDelays finds no active timer and clears it.
    m_disconnectTimers[matrixIndex].Stop();
    return true;
}

RudpLinkSettings CKelvoTrunkingThread::ReadLinkSettings() const
{
    RudpLinkSettings settings;
    CConfigurationData* configuration = GetConfigurationData();
    if (configuration == nullptr)
        return settings;
    std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
    const SystemOptions& options = configuration->GetSystemOptions();
    settings.mainAddress = options.trunkMasterAddress;
    settings.mainPort = options.trunkMasterPort;
    settings.backupAddress = options.trunkMasterBackupAddress;
    settings.backupPort = options.trunkMasterBackupPort;
    return settings;
}

// Returns false while the configuration, the main address, the intercom size or a usable interface
// address is missing. The alpha table is changed only after all of them are present.
bool CKelvoTrunkingThread::ReadStartSettings(RudpLinkSettings& settings)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (configuration == nullptr)
        return false;
    uint32_t interfaceAddress = 0;
    {
        // The inner block releases the exchange lock before the trunking lock is taken further
        // down, so this method does not hold the two together.
        std::lock_guard<std::recursive_mutex> exchange(configuration->GetExchangeLock());
        const SystemOptions& options = configuration->GetSystemOptions();
        // Without an interface address of its own, trunking falls back to the primary server's.
        // Here the value is only tested for being non-zero.
        interfaceAddress = options.trunkMasterInterfaceAddress != 0 ? options.trunkMasterInterfaceAddress
                                                                    : options.primaryServerAddress;
        m_intercomSize = options.zebTrunkingIntercomSize;
    }
    settings = ReadLinkSettings();
    if (interfaceAddress == 0 || settings.mainAddress == 0 || m_intercomSize == 0)
        return false;
    std::lock_guard<std::mutex> lock(GetTrunkingLock());
    MatrixAlphaTable& table = GetMatrixAlphaTable();
    table.intercomSize = m_intercomSize;
    table.SetLocalCounts(m_intercomSize, kLocalPartyLines, kLocalSpecialLists);
    return true;
}

void CKelvoTrunkingThread::OnLinksStarted()
{
    TrunkStateLock lock;
    InitialiseLocalAlphas();
}

void CKelvoTrunkingThread::OnConnectionEnded()
{
    TrunkStateLock lock;
    ReleaseEverything();
}

void CKelvoTrunkingThread::ReleaseEverything()
{
    // The allocation is released before the connected-system bits are cleared and the timers
    // stopped. The caller holds both locks through TrunkStateLock.
    GetTrunkAllocation().ReleaseAll();
    ClearConnectedSystemBits(ConnectedSystemOwner::KelvoTrunkMaster);
    // A delay still running would clear a bit that a later connection sets again.
    for (CIntervalTimer& timer : m_disconnectTimers)
        timer.Stop();
    m_disconnectTimersRunning = false;
}

// One periodic turn. Nothing is done once KeepConnected says no. Link selection comes before
// TrunkStateLock is taken; the label, allocation and delay work then runs under both locks in a
// single hold, so other threads see the state before or after it, not halfway.
void CKelvoTrunkingThread::TurnConnected()
{
    if (!KeepConnected())
        return;
    m_shutdownTimer.Stop();
    SelectTrunkMasterLinks();
    TrunkStateLock lock;
    SendChangedLocalAlphas();
    UpdateRemoteLabels(m_labelSync);
    GetTrunkAllocation().ConnectedTurn();
    if (m_disconnectTimersRunning)
        RunDisconnectDelays();
}

void CKelvoTrunkingThread::OnConnectionLost()
{
    // ReleaseEverything is not called here but in OnConnectionEnded, so the connected-system bits
    // and the disconnect delays outlast a short interruption.
    TrunkStateLock lock;
    GetTrunkAllocation().OnConnectionLost();
}

void CKelvoTrunkingThread::RunDisconnectDelays()
{
    // The flag is rebuilt from the timers on each pass: it stays true only if at least one active
    // delay has not expired yet.
    bool running = false;
    for (int m = 0; m < kMatrices; ++m) {
        CIntervalTimer& timer = m_disconnectTimers[m];
        if (!timer.IsActive())
            continue;
        if (!timer.IsExpired()) {
            running = true;
            continue;
        }
        timer.Stop();
        // Only the first 64 matrices have a connected-system bit: index 5 clears bit 37 and index
        // 63 clears bit 95. For index 64 and above the delay just ends with the log line.
        if (m < kMarkedMatrices)
            SetConnectedSystemBit(ConnectedSystemOwner::KelvoTrunkMaster, uint16_t(kConnectedSystemsMatrixBase + m), false);
        Log::Detail("[Kelvo Trunking]: Completing system disconnect delay timer ... Matrix Index: %d ", m);
    }
    m_disconnectTimersRunning = running;
}

void StartKelvoTrunkingThread()
{
    std::lock_guard<std::mutex> lifecycle(g_lifecycleLock);
    if (g_thread.load(std::memory_order_acquire) != nullptr)
        return;
    auto* thread = new CKelvoTrunkingThread();
    {
        std::lock_guard<std::mutex> lock(GetTrunkingLock());
        // A new thread starts without requests or trunk ports.
        GetTrunkAllocation().Reset();
        // Published under the same lock hold as the reset, so no caller can reach the new thread
        // with the previous allocation. Callers may use it from here on, even before Start has
        // run.
        g_thread.store(thread, std::memory_order_release);
    }
    thread->Start();
    DebugPrint("[-]: Kelvo Trunking thread started");
}

void StopKelvoTrunkingThread()
{
    std::lock_guard<std::mutex> lifecycle(g_lifecycleLock);
    CKelvoTrunkingThread* thread = nullptr;
    {
        // Callers use the thread only under this lock: once it is unpublished, none is inside.
        std::lock_guard<std::mutex> lock(GetTrunkingLock());
        thread = g_thread.exchange(nullptr, std::memory_order_acq_rel);
    }
    if (thread != nullptr) {
        // The trunking lock is already released here, because the thread's own hooks take it and
        // could not finish while it was held. The lifecycle lock is still held, so a new thread
        // cannot be published before the old one is deleted.
        thread->Stop();
        delete thread;
    }
    DebugPrint("Kelvo Trunking Thread Stopped");
}

CKelvoTrunkingThread* GetKelvoTrunkingThreadLocked()
{
    return g_thread.load(std::memory_order_acquire);
}

CKelvoTrunkingThread* GetKelvoTrunkingThread()
{
    return g_thread.load(std::memory_order_acquire);
}

// Without a published thread the request is dropped silently.
void SetKelvoRemoteCrosspoint(int client, int type, int labelId)
{
    std::lock_guard<std::mutex> lock(GetTrunkingLock());
    if (CKelvoTrunkingThread* thread = GetKelvoTrunkingThreadLocked())
        thread->SetRemoteCrosspoint(client, type, labelId);
}

void SendKelvoDialRequest(int client, int labelId, const char* sequence)
{
    std::lock_guard<std::mutex> lock(GetTrunkingLock());
    if (CKelvoTrunkingThread* thread = GetKelvoTrunkingThreadLocked())
        thread->SendDialRequest(client, labelId, sequence);
}

void GetKelvoTrunkingStatus(uint8_t& status, uint8_t& trunksInUse, uint8_t& trunksDefined)
{
    // The configuration first: its lock is never taken inside the trunking lock.
    const bool configured = IsTrunkMasterConfigured();
    std::lock_guard<std::mutex> lock(GetTrunkingLock());
    const CKelvoTrunkingThread* thread = GetKelvoTrunkingThreadLocked();
    if (!configured)
        status = CKelvoTrunkingThread::STATUS_NOT_CONFIGURED;
    else if (thread != nullptr && thread->GetState() == CKelvoTrunkingThread::STATE_CONNECTED)
        status = CKelvoTrunkingThread::STATUS_ON_LINE;
    else
        status = CKelvoTrunkingThread::STATUS_OFF_LINE;
    // The counts come from the allocation itself, not the thread, so they are filled in even when
    // no thread is published.
    trunksInUse = GetTrunkAllocation().TrunksInUse();
    trunksDefined = GetTrunkAllocation().TrunksDefined();
}
