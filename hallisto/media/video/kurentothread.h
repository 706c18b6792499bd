#pragma once
// The video application thread, one process-wide object: while a video media server host is
// configured it prepares the video application's folder (its configuration file and a copy of
// the server's certificate and key), runs "node kurentoNodeServer.js" there as a hidden child
// process, restarts it when it dies or when asked, and ends it when the server stops.

#include "common/thread.h"
#include "platform/wakesignal.h"

#include <atomic>
#include <cstdint>
#include <string>

class ChildProcess;

class CKurentoThread : public CThread {
public:
    static constexpr uint32_t kTurnMs = 100;
    static constexpr uint32_t kRestartPauseMs = 5000;
    static constexpr const char* kProgram = "node";
    static constexpr const char* kScript = "kurentoNodeServer.js";
    static constexpr const char* kConfigFile = "KurentoConfig.json";

    CKurentoThread();

    /** Ends a running application and starts it again with the settings and keys of now. */
    void RequestRestart()
    {
        m_bRestartRequest.store(true, std::memory_order_release);
        Wake();
        m_runningWake.Raise();
    }

protected:
    void Thread() override;
    void WakeForStop() override { m_runningWake.Raise(); }

private:
    enum State : uint32_t { STATE_START = 0, STATE_RUNNING = 1, STATE_STOP = 2, STATE_IDLE = 3, STATE_EXIT = 4 };

    /** Error lines that are printed once while their fault lasts. */
    struct Reported {
        bool missingCertificate = false;
        bool certificateCopy = false;
        bool configFile = false;
        bool missingProgram = false;
        bool missingScript = false;
    };

    /** Logs what a turn raised; the state the thread goes on in. */
    State LogTurnFailure(State state, const char* what);
    State TurnIdle(Reported& reported);
    State TurnStart(ChildProcess& process);
    State TurnRunning(ChildProcess& process);
    /** Writes the configuration file and installs the keys; false when the application cannot start. */
    bool Prepare(Reported& reported);
    bool WriteConfigFile(const std::string& workingFolder, Reported& reported);
    bool InstallKeys(Reported& reported);
    /** Waits on the process clock; ends early on a stop request. */
    void Pause(uint32_t ms);

    std::atomic<bool> m_bRestartRequest{false};
    /** While the application runs the body waits on this and the process's end together. */
    CWakeSignal m_runningWake;
    // The body's own.
    std::string m_programPath;
    /** No video media server host is configured: the body sleeps until the system options change. */
    bool m_noHost = false;
};

CKurentoThread& GetKurentoThread();
