#pragma once
// A program run as a hidden child process that the server watches and ends: no window (standard
// streams on /dev/null), a process group of its own so that everything it starts ends with it,
// and a parent-death signal so that it does not outlive the server, however the server ends.

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <vector>

class ChildProcess {
public:
    /** The exit code of a process that is still running, as the Windows interface reports it. */
    static constexpr uint32_t kStillActive = 259;
    /** How long Terminate waits after SIGTERM before it kills the group (process clock). */
    static constexpr uint32_t kTerminateGraceMs = 2000;

    ChildProcess() = default;
    /** Terminates a process still running; an ended one is reaped. */
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    /** The absolute path of a program name searched in PATH (a name with '/' is taken as it is); empty when none is executable. */
    static std::string FindProgram(const std::string& name);

    /**
     * Starts the program (an absolute path) with the arguments in the working folder. False, with
     * errno set, when the process cannot be made or the program cannot be run there; nothing is
     * left behind then. A process still held is terminated first.
     */
    bool Start(const std::string& program, const std::vector<std::string>& arguments, const std::string& workingFolder);

    /** kStillActive while the process runs; else its exit code (128 + signal when a signal ended it), once it is reaped. */
    uint32_t GetExitCode();
    bool IsHeld() const { return m_pid > 0; }
    pid_t GetPid() const { return m_pid; }
    /**
     * A descriptor that becomes readable when the process ends (a pidfd), for waiting on it beside
     * other events; -1 when no process is held or the kernel has none (then poll GetExitCode).
     */
    int GetExitDescriptor() const { return m_pidFd; }

    /**
     * Ends the process: SIGTERM to its group, SIGKILL to the group when it has not ended after
     * kTerminateGraceMs, and reaps it. Nothing when no process is held.
     */
    void Terminate();

private:
    /** Reaps the process without waiting; true when it has ended. */
    bool Reap();

    /** Waits up to ms for the process to end; true when it has ended (and is reaped). */
    bool WaitForEnd(uint32_t ms);
    void CloseExitDescriptor();

    pid_t m_pid = -1;
    int m_pidFd = -1;
    uint32_t m_exitCode = kStillActive;
    bool m_ended = false;
};
