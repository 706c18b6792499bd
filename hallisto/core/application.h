#pragma once
// The server's master thread. It prepares the folders and logs, waits for a network card, takes
// its failover role from the registry, creates and reads the configuration, starts the failover
// thread and then runs the service threads while this server is the ACTIVE one. Between starts it
// guards disk space, saves the configuration when a save is due and reloads the update catalogue
// and the debug filter when their files change. It sleeps until one of these has work: a failover
// state change, a restart or stop request, a change of the program folder's files, a save that
// falls due, the logs' writing of another step of bytes, a mixer line or high to print, or the
// next deadline it keeps (the archive, the mixer's 30 s report while monitoring is on).

#include "common/intervaltimer.h"
#include "common/thread.h"
#include "platform/folderwatch.h"
#include "platform/wakesignal.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class CAudioReceiveBufferingThread;
class CConfigurationDataFile;
class CListeningThread;

// The services above the core (trunking, SIP, web, media) in their start and stop order around the
// core's own threads. The server's composition root installs them before the application starts;
// without them the application runs the core alone.
class IApplicationServices {
public:
    virtual ~IApplicationServices() = default;
    /** At each start-up, once the configuration is read (the server certificate). */
    virtual void StartUp() = 0;
    /** Before the services start: the audio mix rate that their media takes. */
    virtual void Prepare(uint32_t audioMixSampleRate) = 0;
    /** The services that run before the client listener opens (trunking), then the rest. */
    virtual void StartBeforeListener() = 0;
    virtual void StartAfterListener() = 0;
    /** The front ends stop before the listener closes, the rest once the sessions have ended. */
    virtual void StopBeforeListener() = 0;
    virtual void StopAfterSessions() = 0;
    /** When the application thread ends. */
    virtual void End() = 0;
    /** See CApplication::RestartTrunkingThread. */
    virtual void RestartTrunking(const std::function<void()>& change) = 0;
};

/** Installs the services (never freed); nullptr runs the core alone. */
void SetApplicationServices(IApplicationServices* services);

class CApplication : public CThread {
public:
    enum Status : int32_t {
        STATUS_ENDED = 1,
        STATUS_NOT_STARTED = 2,
        STATUS_STOPPING = 3, // also after a restart request
        STATUS_RUNNING = 4,
    };

    /** The mixer's lines and highs are written out at most this often. */
    static constexpr uint32_t kTurnMs = 100;
    /** The disk is measured each time the logs have written this much more (1 % of the stop mark)... */
    static constexpr uint64_t kDiskCheckStepBytes = 1000000;
    /** ...and, while file logging is off for want of space, this often: freed space raises no event. */
    static constexpr uint32_t kDiskResumeCheckMs = 1000;
    static constexpr uint32_t kNetworkRetryMs = 1000;
    static constexpr uint32_t kRestartWaitMs = 5000;
    /** Bound on how long a restart's requester waits to learn whether the request is taken up. */
    static constexpr uint32_t kRestartVerdictWaitMs = 20000;
    static constexpr uint64_t kDiskSpaceStopBytes = 100000000;
    static constexpr uint64_t kDiskSpaceResumeBytes = 1000000000;
    static constexpr int kMaxReceiveBufferingThreads = 10;

    CApplication();

    /** Stops the service threads after `delayMs`, and the whole server start-up runs again 5 s later. */
    void RequestRestart(uint16_t delayMs);
    /**
     * RequestRestart, then waits (at most kRestartVerdictWaitMs) until the application thread takes
     * the request up or refuses it: false when refused, because the configuration file cannot be
     * written and a restart would lose the changes since its last save. Undecided at the bound:
     * true, the request stands.
     */
    bool RequestRestartAndAwaitVerdict(uint16_t delayMs);
    bool IsRestartRequested() const { return m_restartRequested.load(std::memory_order_acquire); }
    /** Any thread: the application thread has work (see the wake sources above); it takes a turn at once. */
    void WakeForWork() { m_wake.Raise(); }
    /** Turns the main loop has taken since the process started (for tests of its sleeping). */
    uint64_t GetTurnCount() const { return m_turns.load(std::memory_order_acquire); }
    int32_t GetStatus() const { return m_status.load(std::memory_order_acquire); }
    /** True from the end of a start of the service threads to the beginning of their stop. */
    bool AreServicesRunning() const { return m_servicesRunning.load(std::memory_order_acquire); }
    /**
     * Runs `change` between a stop and a new start of the trunking thread while the service threads
     * run it; while they start or stop, `change` runs alone and nothing is restarted. The caller
     * holds no exchange lock (the trunking thread's last turn may need it).
     */
    void RestartTrunkingThread(const std::function<void()>& change);

    /** This server's own address (network order) and its dotted text, fixed at each start-up. */
    uint32_t GetLocalServerAddress() const { return m_localServerAddress.load(std::memory_order_acquire); }
    std::string GetLocalServerAddressText() const;

    // Content folders in the program folder, fixed when the thread starts.
    const std::string& GetGraphicsFolder() const { return m_graphicsFolder; }
    const std::string& GetSoundFolder() const { return m_soundFolder; }
    const std::string& GetAvatarFolder() const { return m_avatarFolder; }
    const std::string& GetCertificateFolder() const { return m_certificateFolder; }
    const std::string& GetWebRootFolder() const { return m_webRootFolder; }

protected:
    void Thread() override;
    void WakeForStop() override { m_wake.Raise(); }

private:
    enum class LoopState { Idle, Start, Running, Stopping, Leave };

    void BuildFolderTexts();
    /** Start-up up to the failover thread; false when a stop came while waiting for a network card. */
    bool StartUp();
    bool WaitForNetworkCard();
    void OpenLogs();
    /** Removes the temporary files that replacements of files in the server's folders left when a crash cut them short. */
    void RemoveDeadWritersFiles();
    void ReadFailoverRole();
    void CreateConfiguration();
    void ReadOrCreateConfiguration();
    void DetermineLocalServerAddress();

    void RunMainLoop();
    /** Sleeps until a wake, a change in the program folder or the next deadline of the state's work. */
    void WaitForWork(LoopState state);
    void TakeFolderChanges();
    /** The checks of a running turn whose event or deadline has come. */
    void RunDueChecks();
    LoopState TurnIdle();
    void StartServices();
    LoopState TurnRunning();
    void StopServices();
    /** Releases what the start-up created; the logs close last. */
    void ShutDown();
    void End();

    void StartServerThreads();
    void StartReceiveBufferingThreads();
    void StopServerThreads();
    void StopReceiveBufferingThreads();

    void RunDeferredSave();
    /** Refuses a requested restart while the configuration's changes cannot reach its file. */
    void HoldRestartForUnsavedChanges();
    /**
     * Tells the requesters that wait (RequestRestartAndAwaitVerdict) whether their restart is taken
     * up; a refusal also withdraws the request, in one step with the verdict.
     */
    void SettleRestartRequests(bool refused);
    /** Writes the configuration file now, announcing it. */
    void SaveConfiguration();
    void GuardDiskSpace();
    bool IsLocalFailoverStateActive() const;
    /** Waits on the process clock; false when `endOnStop` and a stop came first. */
    bool WaitOnClock(uint32_t ms, bool endOnStop);

    std::atomic<int32_t> m_status{STATUS_NOT_STARTED};
    std::atomic<bool> m_servicesRunning{false};
    std::atomic<uint32_t> m_localServerAddress{0};
    mutable std::mutex m_addressMutex;
    std::string m_localServerAddressText;
    std::atomic<bool> m_restartRequested{false};
    std::atomic<uint16_t> m_restartDelay{0};
    /** A requester waiting for its restart's verdict. */
    struct RestartWaiter {
        bool decided = false;
        bool refused = false;
    };
    // Requests are made and settled under it, so that a verdict covers exactly the requests before it.
    std::mutex m_restartVerdictLock;
    std::condition_variable m_restartVerdict;
    std::vector<RestartWaiter*> m_restartWaiters;
    uint8_t m_lastSnmpStatus = 0;

    std::string m_graphicsFolder;
    std::string m_soundFolder;
    std::string m_avatarFolder;
    std::string m_certificateFolder;
    std::string m_webRootFolder;
    std::string m_debugLogFolder;

    // The application thread's alone.
    CConfigurationDataFile* m_configuration = nullptr;
    std::string m_configurationPath;
    CIntervalTimer m_archiveTimer;
    bool m_diskSpaceErrorShown = false;
    uint64_t m_lastDiskCheckMs = 0;
    uint64_t m_lastMixerReportMs = 0;
    // The program folder's files that changed since their last check (both when it cannot be watched).
    bool m_catalogueChanged = false;
    bool m_debugFilterFileChanged = false;
    CFolderWatch m_folderWatch;
    CWakeSignal m_wake;
    std::atomic<uint64_t> m_turns{0};
    CListeningThread* m_listener = nullptr;
    std::array<CAudioReceiveBufferingThread*, kMaxReceiveBufferingThreads> m_receiveBufferingThreads{};
};

/** The process's application thread. */
CApplication& GetApplication();

/** True when the registry holds no failover role (set at each start-up). */
bool IsPrimaryServer();
/** Seconds since 1970 at the last start-up. */
int64_t GetServerStartTime();
/** The audio mix rate in Hz and its samples per 10 ms, copied when the service threads start. */
uint32_t GetAudioMixSampleRate();
uint32_t GetAudioMixSamplesPer10Ms();
/** Raised when the debug filter was reloaded from its file or replaced by a console; data processing takes it. */
bool TakeDebugFilterChanged();
void MarkDebugFilterChanged();
