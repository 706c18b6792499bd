#include "hallisto/core/application.h"

#include "common/activitylogfile.h"
#include "common/audioencryptionkey.h"
#include "common/domainloginkey.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/networkcards.h"
#include "common/listeningthread.h"
#include "common/registryprofile.h"
#include "common/sessionadmission.h"
#include "common/softwareversion.h"
#include "common/textutilities.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/core/administration/administrationsessiontable.h"
#include "hallisto/core/audio/audiomixerthread.h"
#include "hallisto/core/audio/audioperformancestatistics.h"
#include "hallisto/core/audio/audioreceivebufferingthread.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/core/credentiallines.h"
#include "hallisto/core/failover/failoverthread.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/routing/dataprocessingthread.h"
#include "hallisto/core/serverconnections.h"
#include "hallisto/core/administration/snmpchannel.h"
#include "platform/clock.h"
#include "platform/diskspace.h"
#include "platform/files.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <string_view>
#include <vector>

namespace {

constexpr uint32_t kSnmpShutdownWaitMs = 10;
// The listening thread tries its port at once; this only bounds a start on a starved machine.
constexpr uint32_t kListenerOpenWaitMs = 5000;
constexpr uint32_t kHourMs = 3600000;
constexpr uint64_t kSlowWatchCloseMs = 1000;
// Intervals are compared on the wrapping 32-bit clock, so the longest one stays below its range.
constexpr uint64_t kLongestTimerMs = 0xFFFF0000u;
constexpr int kHighestNormalPriority = 2;
constexpr const char* kDebugFilterFileName = "DebugFilter.bin";
constexpr const char* kCatalogueFileName = "ApplicationUpdate.txt";

std::atomic<bool> g_primary{true};
std::atomic<int64_t> g_serverStartTime{0};
std::atomic<uint32_t> g_audioMixSampleRate{0};
std::atomic<uint32_t> g_audioMixSamplesPer10Ms{0};
std::atomic<bool> g_debugFilterChanged{false};
std::atomic<IApplicationServices*> g_services{nullptr};
// Raised by the writers of the logs and the mixer, taken by the application thread's turn.
std::atomic<bool> g_diskCheckWanted{false};
std::atomic<bool> g_mixerReportWanted{false};

void WakeApplication()
{
    GetApplication().WakeForWork();
}

void WakeApplicationForOptions(void*)
{
    WakeApplication();
}

void WakeForDiskCheck()
{
    g_diskCheckWanted.store(true, std::memory_order_release);
    WakeApplication();
}

void WakeForMixerReport()
{
    // Once until the report is made: a flood of mixer lines wakes the thread once per report.
    if (!g_mixerReportWanted.exchange(true, std::memory_order_acq_rel))
        WakeApplication();
}

/** The events the application thread sleeps on; null removes them. */
void InstallWakes(bool on)
{
    SetFailoverStateWake(on ? &WakeApplication : nullptr);
    CConfigurationData::SetSaveScheduledWake(on ? &WakeApplication : nullptr);
    if (on)
        CConfigurationData::AddSystemOptionsWake(&WakeApplicationForOptions, &g_services);
    else
        CConfigurationData::RemoveSystemOptionsWake(&g_services);
    SetLogWriteStepWake(CApplication::kDiskCheckStepBytes, on ? &WakeForDiskCheck : nullptr);
    GetAudioMixerThread().SetDebugLinesWake(on ? &WakeForMixerReport : nullptr);
    GetAudioPerformanceStatistics().SetHighWake(on ? &WakeForMixerReport : nullptr);
    SetCredentialLineCountWake(on ? &WakeApplication : nullptr);
}

IApplicationServices* Services()
{
    return g_services.load(std::memory_order_acquire);
}

void ShutDownSessions(SessionKind kind, int level, uint32_t debugId, const char* format)
{
    CSessionAdmission& admission = GetSessionAdmission();
    const int count = admission.GetSessionCount(kind);
    admission.SetRefused(kind, true);
    if (count == 0)
        return;
    DebugPrintLevel(level, GetDebugFilter(), debugId, format, count);
    // The handlers close their own sessions once they see the refusal.
    while (admission.GetSessionCount(kind) != 0)
        SleepMs(1);
}

} // namespace

CApplication::CApplication() : CThread("Application") {}

void CApplication::RequestRestart(uint16_t delayMs)
{
    {
        std::lock_guard lock(m_restartVerdictLock);
        m_restartDelay.store(delayMs, std::memory_order_release);
        m_restartRequested.store(true, std::memory_order_release);
    }
    WakeForWork();
}

bool CApplication::RequestRestartAndAwaitVerdict(uint16_t delayMs)
{
    RestartWaiter waiter;
    {
        std::lock_guard lock(m_restartVerdictLock);
        m_restartWaiters.push_back(&waiter);
        m_restartDelay.store(delayMs, std::memory_order_release);
        m_restartRequested.store(true, std::memory_order_release);
    }
    WakeForWork();
    std::unique_lock lock(m_restartVerdictLock);
    if (!m_restartVerdict.wait_for(lock, std::chrono::milliseconds(kRestartVerdictWaitMs),
                                   [&] { return waiter.decided; }))
        std::erase(m_restartWaiters, &waiter);
    return !waiter.refused;
}

void CApplication::SettleRestartRequests(bool refused)
{
    std::lock_guard lock(m_restartVerdictLock);
    if (refused)
        m_restartRequested.store(false, std::memory_order_release);
    for (RestartWaiter* waiter : m_restartWaiters)
        *waiter = {true, refused};
    m_restartWaiters.clear();
    m_restartVerdict.notify_all();
}

void CApplication::RestartTrunkingThread(const std::function<void()>& change)
{
    if (IApplicationServices* services = Services())
        services->RestartTrunking(change);
    else
        change();
}

std::string CApplication::GetLocalServerAddressText() const
{
    std::lock_guard<std::mutex> lock(m_addressMutex);
    return m_localServerAddressText;
}

void CApplication::Thread()
{
    BuildFolderTexts();
    InstallWakes(true);
    // The agent hears the status of each run of the thread from its first turn on.
    m_lastSnmpStatus = 0;
    m_status.store(STATUS_RUNNING, std::memory_order_release);
    while (StartUp()) {
        RunMainLoop();
        ShutDown();
        if (!m_restartRequested.exchange(false, std::memory_order_acq_rel))
            break;
        if (!WaitOnClock(kRestartWaitMs, true))
            break;
    }
    End();
}

void CApplication::BuildFolderTexts()
{
    m_graphicsFolder = ProgramFolderPath("Graphics Files");
    m_soundFolder = ProgramFolderPath("Sound Files");
    m_avatarFolder = ProgramFolderPath("Web Resources//Avatars");
    m_certificateFolder = ProgramFolderPath("SSL Certificates");
    m_webRootFolder = ProgramFolderPath("Web Resources/Root");
    m_debugLogFolder = ProgramFolderPath("Debug Logs");
}

bool CApplication::StartUp()
{
    if (!WaitForNetworkCard())
        return false;
    OpenLogs();
    RemoveDeadWritersFiles();
    GetDebugFilter().SetFileName(GetProgramFolder(), kDebugFilterFileName);
    GetDebugFilter().Reload();
    const CSoftwareVersion& version = ServerSoftwareVersion();
    WriteLogLine("%s Hallisto version:  %s", kProductName, version.Format());
    ReadFailoverRole();

    const bool primary = IsPrimaryServer();
    const std::string cataloguePath = primary ? ProgramFolderPath(kCatalogueFileName) : std::string();
    CApplicationUpdateCatalogue& catalogue = GetApplicationUpdateCatalogue();
    catalogue.SetLocation(primary ? GetProgramFolder() : std::string(), cataloguePath);
    if (!cataloguePath.empty())
        catalogue.ReadUpdateCatalogue();

    CreateConfiguration();
    // A secondary receives its configuration over the failover link instead.
    if (primary)
        ReadOrCreateConfiguration();
    m_configuration->RefreshDataFileSums(m_graphicsFolder);
    DetermineLocalServerAddress();
    g_serverStartTime.store(int64_t(time(nullptr)), std::memory_order_release);
    GetSnmpChannel().SetAgentPath(ReadSnmpAgentPath(GetRegistryProfile()));
    OpenSnmpChannel();
    if (IApplicationServices* services = Services())
        services->StartUp();
    CreateFailoverThread(primary);
    return true;
}

void CApplication::RemoveDeadWritersFiles()
{
    // The folders whose files the server replaces whole (the debug filter and the QG document beside
    // the configuration, pictures, sounds, certificates): a write a crash cut short left its file.
    int removed = 0;
    for (const std::string& folder : {GetProgramFolder(), m_graphicsFolder, m_soundFolder, m_certificateFolder})
        removed += RemoveDeadWritersReplacementFiles(folder);
    if (removed > 0)
        DebugPrint("[-]: %d temporary files of writes that did not end removed", removed);
}

bool CApplication::WaitForNetworkCard()
{
    for (;;) {
        QueryNetworkCardIpAddresses();
        if (GetNetworkCardIpAddressCount() > 0)
            return true;
        WriteLogLine("ERROR: No network card detected.");
        if (IsStopRequested() || !WaitOnClock(kNetworkRetryMs, true))
            return false;
    }
}

void CApplication::OpenLogs()
{
    const std::string activityLogFolder = ProgramFolderPath("Activity Logs");
    if (CreateDirectories(activityLogFolder))
        OpenActivityLogFile(activityLogFolder); // reports its own failure
    else
        DebugPrint("ERROR: Unable to create Activity Log sub-directory");
    SetFileLogging(true);

    if (CreateDirectories(m_debugLogFolder))
        OpenDebugLogFile(m_debugLogFolder);
    else
        DebugPrint("ERROR: Unable to create Debug Log sub-directory");
}

void CApplication::ReadFailoverRole()
{
    CRegistryProfile& profile = GetRegistryProfile();
    profile.OpenRegistrySettingsKeys();
    g_primary.store(profile.ReadFailoverRole() == kFailoverRolePrimary, std::memory_order_release);
    // Before any codec exists and any client or console logs in.
    LoadAudioEncryptionKeySetting(profile);
    LoadDomainLoginKeyTableSetting(profile);
}

void CApplication::CreateConfiguration()
{
    m_configuration = new CConfigurationDataFile(m_soundFolder);
    SetConfigurationData(m_configuration);
    m_configurationPath = ProgramFolderPath(kConfigurationFileName);
    m_configuration->SetConfigurationFilePath(m_configurationPath);
    m_configuration->SetGraphicsFolder(m_graphicsFolder);
    m_configuration->SetLogLineWriter(&WriteLogText);
}

void CApplication::ReadOrCreateConfiguration()
{
    const std::string archiveFolder = ProgramFolderPath(kConfigurationArchiveFolderName);
    if (CreateDirectories(archiveFolder))
        m_configuration->SetArchiveFolder(archiveFolder);
    else
        DebugPrint("ERROR: Unable to create Configuration Archive sub-directory");

    if (m_configuration->Read() != 0 && m_configuration->Write() != 0) {
        DebugPrint("ERROR: Unable to read or write Configuration File");
        WriteLogLine("WARNING: Unable to read or write Configuration File");
    }

    const uint16_t hours = m_configuration->GetSystemOptions().configurationArchiveInterval;
    if (hours != 0)
        m_archiveTimer.Start(uint32_t(std::min<uint64_t>(uint64_t(hours) * kHourMs, kLongestTimerMs)));
    else
        m_archiveTimer.Stop();
}

void CApplication::DetermineLocalServerAddress()
{
    std::string usable;
    std::string text;
    if (IsPrimaryServer()) {
        if (!IsLocalIpAddress(m_configuration->GetPrimaryServerIpAddressText()) && GetFirstNetworkCardIpAddress(usable))
            m_configuration->SetPrimaryServerIpAddress(IpAddressFromText(usable)); // schedules a save
        text = m_configuration->GetPrimaryServerIpAddressText();
    } else {
        CRegistryProfile& profile = GetRegistryProfile();
        profile.ReadRegistryString(kRegistryValueIpAddressForLocalServer, text);
        if (!IsLocalIpAddress(text) && GetFirstNetworkCardIpAddress(usable))
            profile.WriteIpAddressForLocalServer(usable);
        text.clear();
        profile.ReadRegistryString(kRegistryValueIpAddressForLocalServer, text);
    }
    std::lock_guard<std::mutex> lock(m_addressMutex);
    m_localServerAddressText = text;
    m_localServerAddress.store(IpAddressFromText(text), std::memory_order_release);
}

void CApplication::RunMainLoop()
{
    // Without the watch the files are looked at as often as their checks allow (every 5 s).
    if (!m_folderWatch.Open(GetProgramFolder()))
        DebugPrint("WARNING: changes of the program folder's files are looked for every %u ms: %s",
                   CDebugFilter::kReloadCheckMs, std::strerror(errno));
    LoopState state = LoopState::Idle;
    while (state != LoopState::Leave) {
        m_turns.fetch_add(1, std::memory_order_acq_rel);
        // Armed before the turn looks at anything: what is raised during the turn ends the wait after it.
        m_wake.Arm();
        const LoopState turned = state;
        switch (state) {
        case LoopState::Idle:
            state = TurnIdle();
            break;
        case LoopState::Start:
            StartServices();
            state = LoopState::Running;
            break;
        case LoopState::Running:
            state = TurnRunning();
            break;
        case LoopState::Stopping:
            StopServices();
            state = LoopState::Idle;
            break;
        case LoopState::Leave:
            break;
        }
        ReportSnmpFailoverStatus(m_lastSnmpStatus);
        if (state == turned)
            WaitForWork(state);
        else
            m_wake.Disarm(); // the next state's turn follows at once
    }
    // Closing a watch waits in the kernel until no event delivery anywhere on the machine can still
    // see it: seconds on a busy machine, which the stop then says.
    const uint64_t closing = MonotonicMs64();
    m_folderWatch.Close();
    if (const uint64_t ms = MonotonicMs64() - closing; ms >= kSlowWatchCloseMs)
        DebugPrint("***WARNING*** The program folder's watch took %u ms to close", unsigned(ms));
}

void CApplication::WaitForWork(LoopState state)
{
    const uint64_t now = MonotonicMs64();
    uint64_t due = UINT64_MAX;
    const auto dueIn = [&](uint64_t ms) { due = std::min(due, now + ms); };
    // The counts of a credential's lines held back whose interval has closed; the next one sets the wait.
    if (const uint32_t ms = WriteDueCredentialLineCounts(); ms != UINT32_MAX)
        dueIn(ms);
    if (m_configuration->IsSavePending())
        due = std::min(due, m_configuration->GetSaveDueTime());
    if (state == LoopState::Running) {
        if (m_archiveTimer.IsActive())
            dueIn(m_archiveTimer.Remaining());
        if (!IsFileLogging())
            due = std::min(due, m_lastDiskCheckMs + kDiskResumeCheckMs);
        if (m_catalogueChanged)
            dueIn(GetApplicationUpdateCatalogue().MsUntilCheck());
        if (m_debugFilterFileChanged)
            dueIn(GetDebugFilter().MsUntilReloadCheck());
        if (g_mixerReportWanted.load(std::memory_order_acquire))
            due = std::min(due, m_lastMixerReportMs + kTurnMs);
        if (const uint32_t ms = GetAudioPerformanceStatistics().MsUntilReportDue(); ms != UINT32_MAX)
            dueIn(ms);
    }
    uint32_t timeout = kNoDeadlineMs;
    if (due != UINT64_MAX)
        timeout = uint32_t(std::min<uint64_t>(due > now ? due - now : 0, INT32_MAX));
    // A replaced clock need not pass with real time: it is read again in short steps.
    if (IsClockReplaced())
        timeout = std::min(timeout, kReplacedClockStepMs);
    if (timeout == 0 || m_wake.TakeRaised()) {
        m_wake.Disarm();
        return;
    }
    m_wake.Wait(m_folderWatch.GetDescriptor(), timeout);
    TakeFolderChanges();
}

void CApplication::TakeFolderChanges()
{
    m_folderWatch.TakeChanges([this](std::string_view name) {
        // An empty name: changes were lost, so any file may have changed.
        if (name.empty() || name == kCatalogueFileName)
            m_catalogueChanged = IsPrimaryServer();
        if (name.empty() || name == kDebugFilterFileName)
            m_debugFilterFileChanged = true;
    });
}

CApplication::LoopState CApplication::TurnIdle()
{
    HoldRestartForUnsavedChanges();
    if (IsStopRequested() || IsRestartRequested()) {
        m_status.store(STATUS_STOPPING, std::memory_order_release);
        return LoopState::Leave;
    }
    RunDeferredSave();
    return IsLocalFailoverStateActive() ? LoopState::Start : LoopState::Idle;
}

void CApplication::StartServices()
{
    uint32_t rate = 0;
    int users = 0;
    {
        // The failover link may store labels while the services start.
        std::lock_guard lock(m_configuration->GetExchangeLock());
        rate = m_configuration->GetSystemOptions().audioMixSampleRate;
        users = m_configuration->GetLocalLabelCount(CATEGORY_CLIENT);
    }
    WriteLogLine("Server configuration file:  %c%s%c ...  # of Configured Users: %d, System Audio Sample Rate: %d KHz ", '"',
                 m_configurationPath, '"', users, rate / 1000);
    ClearClientStatistics();
    // The first running turn looks at everything once, as the files may have changed meanwhile.
    g_diskCheckWanted.store(true, std::memory_order_release);
    g_mixerReportWanted.store(true, std::memory_order_release);
    m_catalogueChanged = IsPrimaryServer();
    m_debugFilterFileChanged = true;
    GetAudioPerformanceStatistics().ReadMonitoringFlags();
    CreateClientPorts(*m_configuration, m_soundFolder);
    g_audioMixSampleRate.store(rate, std::memory_order_release);
    g_audioMixSamplesPer10Ms.store(rate / 100, std::memory_order_release);
    if (IApplicationServices* services = Services())
        services->Prepare(rate);
    StartServerThreads();
    m_servicesRunning.store(true, std::memory_order_release);
}

CApplication::LoopState CApplication::TurnRunning()
{
    HoldRestartForUnsavedChanges();
    if (!IsLocalFailoverStateActive() || IsStopRequested() || IsRestartRequested())
        return LoopState::Stopping;
    RunDeferredSave();
    RunDueChecks();
    // A stopped archive timer (interval 0) means no periodic archive.
    if (m_archiveTimer.IsActive() && m_archiveTimer.IsExpired()) {
        m_configuration->SetArchivePending(true);
        m_archiveTimer.Restart();
    }
    return LoopState::Running;
}

void CApplication::RunDueChecks()
{
    const uint64_t now = MonotonicMs64();
    if (g_diskCheckWanted.exchange(false, std::memory_order_acq_rel) ||
        (!IsFileLogging() && now - m_lastDiskCheckMs >= kDiskResumeCheckMs)) {
        m_lastDiskCheckMs = now;
        GuardDiskSpace();
    }
    // Without the folder's watch each file keeps its mark, so that it is looked at whenever its check allows.
    const bool watched = m_folderWatch.GetDescriptor() >= 0;
    CApplicationUpdateCatalogue& catalogue = GetApplicationUpdateCatalogue();
    if (m_catalogueChanged && catalogue.MsUntilCheck() == 0) {
        m_catalogueChanged = !watched && IsPrimaryServer();
        catalogue.CheckForChange();
    }
    CDebugFilter& filter = GetDebugFilter();
    if (m_debugFilterFileChanged && filter.MsUntilReloadCheck() == 0) {
        m_debugFilterFileChanged = !watched;
        if (filter.ReloadIfChanged())
            MarkDebugFilterChanged();
    }
    if ((g_mixerReportWanted.load(std::memory_order_acquire) && now - m_lastMixerReportMs >= kTurnMs) ||
        GetAudioPerformanceStatistics().MsUntilReportDue() == 0) {
        // Cleared before the report: a line or high that comes during it wakes the thread again.
        g_mixerReportWanted.store(false, std::memory_order_release);
        m_lastMixerReportMs = now;
        GetAudioMixerThread().ReportPerformanceStatistics();
    }
}

void CApplication::StopServices()
{
    // A requester still waiting for its verdict would hold up the web server's stop: the request
    // stands, and the turn after the stop takes it up.
    SettleRestartRequests(false);
    m_servicesRunning.store(false, std::memory_order_release);
    if (IsStopRequested())
        m_status.store(STATUS_STOPPING, std::memory_order_release);
    if (IsRestartRequested())
        WaitOnClock(m_restartDelay.load(std::memory_order_acquire), false);
    StopServerThreads();
    DeleteClientPorts();
    // Every session has ended: what its credential's lines held back is not left for a later turn.
    WriteAllCredentialLineCounts();
    if (m_configuration->TakePendingSave())
        SaveConfiguration();
    CFailoverThread* failover = GetFailoverThread();
    if (failover && failover->IsDeactivatedByClientCount()) {
        // Unless the peer handed ACTIVE back meanwhile.
        failover->ChangeLocalState(FAILOVER_STATE_STANDBY, FAILOVER_STATE_UNCONFIGURED);
        failover->ClearDeactivatedByClientCount();
    }
}

void CApplication::ShutDown()
{
    DeleteFailoverThread();
    DebugPrint("[Failover]: Thread Stopped");
    // A save still pending (the loop may end before the service threads ever ran) is not lost.
    if (m_configuration->TakePendingSave())
        SaveConfiguration();
    if (m_configuration->IsSaveFailing())
        WriteLogLine("***ERROR*** Configuration data file could not be saved before the stop: the changes since its "
                     "last save are lost");
    SetConfigurationData(nullptr);
    delete m_configuration;
    m_configuration = nullptr;
    CloseDebugLogFile();
    CloseActivityLogFile();
}

void CApplication::End()
{
    m_status.store(STATUS_ENDED, std::memory_order_release);
    SendSnmpShutdown();
    SleepMs(kSnmpShutdownWaitMs);
    CloseSnmpChannel();
    if (IApplicationServices* services = Services())
        services->End();
    WriteLogLine("%s Hallisto System shutdown complete.", kProductName);
    InstallWakes(false);
}

void CApplication::StartServerThreads()
{
    CAudioMixerThread& mixer = GetAudioMixerThread();
    mixer.Start();
    mixer.SetPriority(kHighestNormalPriority);
    StartReceiveBufferingThreads();
    CDataProcessingThread& dataProcessing = GetDataProcessingThread();
    dataProcessing.SetSoundFolder(m_soundFolder);
    dataProcessing.Start();
    IApplicationServices* services = Services();
    if (services)
        services->StartBeforeListener();

    GetSessionAdmission().AdmitAll();
    GetAdministrationSessionTable().Clear();
    uint16_t port = 0;
    {
        std::lock_guard lock(m_configuration->GetExchangeLock());
        const SystemOptions& system = m_configuration->GetSystemOptions();
        port = IsPrimaryServer() ? system.primaryServerDataPort : system.secondaryServerDataPort;
    }
    m_listener = new CListeningThread(0, port, &GetClientPortServices(), "Client and System Admin Listening");
    m_listener->Start();
    // The services that follow announce the server as running: its port is open by then.
    if (!m_listener->WaitForFirstOpen(kListenerOpenWaitMs))
        DebugPrint("WARNING: the client data port %d was not tried within %u ms of the start", int(port), kListenerOpenWaitMs);
    if (services)
        services->StartAfterListener();
}

void CApplication::StartReceiveBufferingThreads()
{
    int count = GetNetworkCardIpAddressCount();
    if (count > kMaxReceiveBufferingThreads) {
        DebugPrintError(GetDebugFilter(), DEBUG_ID_AUDIO_RECEIVE, "[-]: ***ERROR*** Number of Network Interfaces exceeds supported maximum");
        count = kMaxReceiveBufferingThreads;
    }
    for (int i = 0; i < count; ++i) {
        const uint32_t address = IpAddressFromText(GetNetworkCardIpAddress(i));
        uint8_t bytes[4];
        std::memcpy(bytes, &address, sizeof bytes);
        const std::string description =
            FormatText("Audio Receive Buffering for IP Address: %d:%d:%d:%d", bytes[0], bytes[1], bytes[2], bytes[3]);
        m_receiveBufferingThreads[i] = new CAudioReceiveBufferingThread(address, description.c_str());
        m_receiveBufferingThreads[i]->Start();
        // Held up behind other work, it would leave the socket's queue to overflow.
        m_receiveBufferingThreads[i]->SetPriority(kHighestNormalPriority);
    }
    DebugPrintInfo(GetDebugFilter(), DEBUG_ID_AUDIO_RECEIVE, "[-]: Audio Receive Buffering threads started...");
}

void CApplication::StopServerThreads()
{
    DebugPrint("[-] Stopping Server Threads...");
    IApplicationServices* services = Services();
    if (services)
        services->StopBeforeListener();

    if (m_listener) {
        m_listener->Stop();
        delete m_listener;
        m_listener = nullptr;
        DebugPrint("[-] Client and System Admin Listening thread stopped");
    } else {
        DebugPrint("WARNING: Client and System Admin Listening thread already stopped");
    }

    ShutDownSessions(SessionKind::Tally, DEBUG_LEVEL_WARNING, DEBUG_ID_TALLY_CLIENT,
                         "Forcing shutdown of %d VU Meter Connection threads ...");
    ShutDownSessions(SessionKind::Client, DEBUG_LEVEL_INFO, DEBUG_ID_CLIENT_CONNECTION,
                         "Forcing shutdown of %d Client Connection handlers ...");
    ShutDownSessions(SessionKind::Console, DEBUG_LEVEL_WARNING, DEBUG_ID_ADMINISTRATION,
                         "Forcing shutdown of %d System Admin Connection threads ...");

    if (services)
        services->StopAfterSessions();

    GetDataProcessingThread().Stop();
    StopReceiveBufferingThreads();
    GetAudioMixerThread().Stop();
    DebugPrint("[-] All Threads stopped!!!");
}

void CApplication::StopReceiveBufferingThreads()
{
    DebugPrintInfo(GetDebugFilter(), DEBUG_ID_AUDIO_RECEIVE, "[-]: Audio Receive Buffering threads stop initiated ...");
    for (auto& thread : m_receiveBufferingThreads) {
        if (!thread)
            continue;
        thread->Stop();
        delete thread;
        thread = nullptr;
    }
    DebugPrintInfo(GetDebugFilter(), DEBUG_ID_AUDIO_RECEIVE, "[-]: Audio Receive Buffering threads stop complete.");
}

void CApplication::RunDeferredSave()
{
    if (m_configuration->TakeDueSave()) {
        SaveConfiguration();
        g_diskCheckWanted.store(true, std::memory_order_release);
    }
}

void CApplication::HoldRestartForUnsavedChanges()
{
    // A restart reads the file again: changes that could not reach it would be gone. A stop cannot
    // wait for the disk and says what it loses instead.
    if (!IsRestartRequested())
        return;
    if (!IsStopRequested() && m_configuration->TakePendingSave())
        SaveConfiguration();
    const bool refused = !IsStopRequested() && m_configuration->IsSaveFailing();
    // The log says so before a waiting requester is answered.
    if (refused)
        WriteLogLine("***ERROR*** Restart refused: the configuration data file cannot be written and a restart "
                     "would lose the changes since its last save");
    SettleRestartRequests(refused);
}

void CApplication::SaveConfiguration()
{
    DebugPrint("Configuration data file updating ...");
    // Consoles, the failover link and a secondary's read change the records while the services run:
    // the image is built under the exchange lock, and written to disk without it.
    std::unique_lock lock(m_configuration->GetExchangeLock());
    const HRESULT result = m_configuration->WriteOutsideExchangeLock(lock);
    // A failed save stays pending (Write schedules the next attempt): the changes are kept, said
    // once for each failing spell, and said again when they reach the file.
    const bool wasFailing = m_configuration->IsSaveFailing();
    m_configuration->SetSaveFailing(result != 0);
    if (result != 0 && !wasFailing)
        WriteLogLine("***ERROR*** Configuration data file could not be saved (Error Code: 0x%0x): the changes are "
                     "kept and saving is tried again every %u s",
                     uint32_t(result), kConfigurationSaveDelayMs / 1000);
    else if (result == 0 && wasFailing)
        WriteLogLine("Configuration data file saved: the changes kept since it could not be written are stored");
}

void CApplication::GuardDiskSpace()
{
    uint64_t freeBytes = 0;
    if (const int error = DiskSpaceSource().GetFreeBytes(GetProgramFolder(), freeBytes); error != 0) {
        // Once per failing spell, not on every turn.
        if (!m_diskSpaceErrorShown)
            DebugPrint("[-] ***ERROR*** Get Disk Free Space failed ... Error: %d!", error);
        m_diskSpaceErrorShown = true;
        return;
    }
    m_diskSpaceErrorShown = false;

    if (IsFileLogging() && freeBytes < kDiskSpaceStopBytes) {
        WriteLogLine("WARNING: Activity Log output to file disabled due to insufficient disk space!");
        SetFileLogging(false);
        DebugPrint("WARNING: Debug Log output to file disabled due to insufficient disk space!");
        CloseDebugLogFile();
    } else if (!IsFileLogging() && freeBytes > kDiskSpaceResumeBytes) {
        SetFileLogging(true);
        WriteLogLine("Activity Log output to file enabled!");
        OpenDebugLogFile(m_debugLogFolder);
        DebugPrint("Debug Log output to file enabled!");
    }
}

bool CApplication::IsLocalFailoverStateActive() const
{
    const CFailoverThread* failover = GetFailoverThread();
    return failover && failover->GetLocalState() == FAILOVER_STATE_ACTIVE;
}

bool CApplication::WaitOnClock(uint32_t ms, bool endOnStop)
{
    const uint32_t start = TimeGetTime();
    for (;;) {
        if (endOnStop && IsStopRequested())
            return false;
        const uint32_t elapsed = TimeGetTime() - start;
        if (elapsed >= ms)
            return true;
        // One sleep for the rest of the wait; a stop request ends it where the wait ends on stop.
        if (endOnStop)
            SleepUnlessStopped(ms - elapsed);
        else
            SleepMs(ms - elapsed);
    }
}

void SetApplicationServices(IApplicationServices* services)
{
    g_services.store(services, std::memory_order_release);
}

CApplication& GetApplication()
{
    static CApplication application;
    return application;
}

bool IsPrimaryServer()
{
    return g_primary.load(std::memory_order_acquire);
}

int64_t GetServerStartTime()
{
    return g_serverStartTime.load(std::memory_order_acquire);
}

uint32_t GetAudioMixSampleRate()
{
    return g_audioMixSampleRate.load(std::memory_order_acquire);
}

uint32_t GetAudioMixSamplesPer10Ms()
{
    return g_audioMixSamplesPer10Ms.load(std::memory_order_acquire);
}

void MarkDebugFilterChanged()
{
    g_debugFilterChanged.store(true, std::memory_order_release);
    WakeRouting();
    // Mixer and buffer monitoring follow the filter at once; while either is on, its reports fall due.
    GetAudioPerformanceStatistics().ReadMonitoringFlags();
    WakeApplication();
}

bool TakeDebugFilterChanged()
{
    return g_debugFilterChanged.exchange(false, std::memory_order_acq_rel);
}
