#pragma once
// The real server program (hallisto, next to the test program) run as a child process, its
// standard output and error kept in files of a temporary folder.

#include "support/tempdir.h"

#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/types.h>
#include <vector>

class ServerProcess {
public:
    ServerProcess() = default;
    /** Kills the process if it still runs; after a failed case, prints the end of what it wrote. */
    ~ServerProcess();

    /** Starts the program with the arguments; false when it cannot be started. */
    bool Start(const std::vector<std::string>& arguments);
    /**
     * The programs started from now on may open at most this many descriptors (their soft and hard
     * limits; 0: the test's own). The program raises its limit to the hard one; the test's limits
     * stay as they were.
     */
    void SetOpenFiles(rlim_t openFiles) { m_openFiles = openFiles; }
    /** Sends a signal to the process. */
    void Signal(int signal);
    /**
     * Waits until the process has ended; its exit code, or -1 after the timeout (real ms) or when it
     * ended by a signal.
     */
    int WaitForExit(int timeoutMs = kStopWaitMs);
    /**
     * A stop's bound. The stop waits on the kernel to close the program folder's watch, which a
     * machine that runs many sanitized servers at once has taken most of a minute for.
     */
    static constexpr int kStopWaitMs = 120000;

    /** The process ID while it runs (for its /proc entries); -1 before the start. */
    pid_t Pid() const { return m_pid; }
    std::string Output() const;
    std::string Errors() const;
    /**
     * Until the output (or errors) holds the fragment `count` times; false after the timeout, by
     * default as long as a sanitized program's start may take on a busy machine.
     */
    bool WaitForOutput(const std::string& fragment, int count = 1, int timeoutMs = 180000) const;
    bool WaitForErrors(const std::string& fragment, int count = 1, int timeoutMs = 180000) const;

    /** Where the test program's folder holds the server program. */
    static std::string ProgramPath();

private:
    /** Prints the report of a sanitizer that stopped the program, if any. */
    void PrintSanitizerReport(int code) const;

    TempDir m_streams;
    pid_t m_pid = -1;
    rlim_t m_openFiles = 0;
    bool m_started = false;
};

/**
 * A server's errors with the lines of a long stop's wait thinned to one each 5000 ms (they come
 * every 250 ms), and a last line that counts those left out; the text itself when none were.
 */
std::string ThinStopWaitLines(const std::string& text);
/** How many times the fragment occurs in the text. */
int CountOccurrences(const std::string& text, const std::string& fragment);
/**
 * The lines of a log that the fragment marks as written, and the numbers the pattern's groups
 * capture in each of its matches (the lines counted as held back) added to them.
 */
int WrittenOrCounted(const std::string& text, const std::string& fragment, const std::regex& counts);
