/*
 * Runs the server binary as a child whose standard output and error go to files, which are read
 * back whole whenever a test asks for them. Start sets m_pid and WaitForExit resets it to -1 once
 * the child is collected; Signal and the destructor go by that value. The text waits poll the
 * files until a fragment occurs often enough. After a failed case the destructor prints the tail
 * of both files, with the repeated stop-wait lines thinned first.
 */
#include "support/serverprocess.h"

#include "platform/clock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <csignal>
#include <functional>
#include <fcntl.h>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace {

bool WaitForText(const std::function<std::string()>& read, const std::string& fragment, int count, int timeoutMs)
{
    const uint64_t end = MonotonicMicroseconds() + uint64_t(timeoutMs) * 1000;
    // The text is counted before the clock is checked, so even a timeout of 0 looks once.
    while (CountOccurrences(read(), fragment) < count) {
        if (MonotonicMicroseconds() >= end)
            return false;
        SleepMs(10);
    }
    return true;
}

} // namespace

std::string ThinStopWaitLines(const std::string& text)
{
    // What the stopping thread did meanwhile stays within the tail that a failed case shows.
    static const std::regex waiting(R"(\*\*\*WARNING\*\*\* Waiting for thread to stop .*Elapsed Time: (\d+)ms)");
    std::string thinned;
    int leftOut = 0;
    size_t start = 0;
    while (start < text.size()) {
        // A last line without a line end gives npos; the minimum turns that into the text's size,
        // and start then passes the end and finishes the loop.
        const size_t end = std::min(text.find('\n', start), text.size());
        const std::string line = text.substr(start, end - start);
        start = end + 1;
        std::smatch match;
        // Only multiples of 5000 stay: a line with 10000ms is kept, one with 10250ms is counted as
        // left out.
        if (std::regex_search(line, match, waiting) && std::stoll(match[1].str()) % 5000 != 0) {
            ++leftOut;
            continue;
        }
        thinned += line;
        thinned += '\n';
    }
    if (leftOut == 0)
        return text;
    return thinned + "(" + std::to_string(leftOut) + " lines \"Waiting for thread to stop\" left out: only each 5000 ms one is shown)\n";
}

ServerProcess::~ServerProcess()
{
    // A failed case shows what the program said last: its own lines tell a slow machine from a fault.
    if (m_started && ::testing::Test::HasFailure()) {
        constexpr size_t kTail = 8000;
        for (const auto& [name, whole] : {std::pair{"output", Output()}, std::pair{"errors", Errors()}}) {
            const std::string text = ThinStopWaitLines(whole);
            std::fprintf(stderr, "hallisto's last %s:\n%s\n", name, text.substr(text.size() > kTail ? text.size() - kTail : 0).c_str());
        }
    }
    // WaitForExit(0) returns -1 both for a child that still runs and for one ended by a signal.
    // Only the first leaves m_pid positive, and only then is the child killed and collected.
    if (m_pid > 0) {
        // A program a sanitizer stopped before the test's end leaves its report in the test's output.
        if (WaitForExit(0) == -1 && m_pid > 0) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, nullptr, 0);
        }
    }
}

std::string ServerProcess::ProgramPath()
{
    // The link names the test binary itself, so the result does not depend on the working
    // directory; the error code keeps a failed read from throwing.
    std::error_code error;
    const auto self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / "hallisto").string();
}

bool ServerProcess::Start(const std::vector<std::string>& arguments)
{
    const std::string program = ProgramPath();
    const std::string out = m_streams.File("stdout"), err = m_streams.File("stderr");
    // The pointers borrow from program and arguments, which stay alive until the exec; execv needs
    // the null at the end.
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments)
        argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    // Emptied before the fork, so that no wait of this run can read the output of the previous one.
    const int outFd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // Close-on-exec drops these descriptors in the new program, while the copies dup2 makes as 1
    // and 2 do not inherit the flag and stay open.
    const int errFd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    m_pid = ::fork();
    if (m_pid == 0) {
        // Set in the child, so the test's own limits are untouched. A failure here or in the exec
        // comes after Start has returned true, and shows only as exit code 126 or 127 from
        // WaitForExit.
        const rlimit files{m_openFiles, m_openFiles};
        if (m_openFiles != 0 && ::setrlimit(RLIMIT_NOFILE, &files) != 0)
            ::_exit(126);
        ::dup2(outFd, 1);
        ::dup2(errFd, 2);
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(outFd);
    ::close(errFd);
    // Stays true after the child has ended, so that the destructor can still print what it wrote.
    m_started = m_started || m_pid > 0;
    return m_pid > 0;
}

void ServerProcess::Signal(int signal)
{
    if (m_pid > 0)
        ::kill(m_pid, signal);
}

int ServerProcess::WaitForExit(int timeoutMs)
{
    // Also the answer when the exit was already collected: the code is handed out once.
    if (m_pid <= 0)
        return -1;
    const uint64_t end = MonotonicMicroseconds() + uint64_t(timeoutMs) * 1000;
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(m_pid, &status, WNOHANG);
        if (done == m_pid) {
            // The kernel may reuse a collected process ID, so a later Signal must not find the old
            // one here.
            m_pid = -1;
            // An end by signal becomes -1, which also looks for a sanitizer report below.
            const int code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            if (code != 0)
                PrintSanitizerReport(code);
            return code;
        }
        if (MonotonicMicroseconds() >= end)
            return -1;
        SleepMs(10);
    }
}

void ServerProcess::PrintSanitizerReport(int code) const
{
    const std::string errors = Errors();
    // The heads are tried in this order and the first one found is printed, up to 20000 bytes from
    // its start.
    for (const char* head : {"WARNING: ThreadSanitizer", "ERROR: AddressSanitizer", "ERROR: LeakSanitizer"})
        if (const size_t at = errors.find(head); at != std::string::npos) {
            std::fprintf(stderr, "hallisto exited with %d:\n%s\n", code, errors.substr(at, 20000).c_str());
            return;
        }
}

std::string ServerProcess::Output() const
{
    return ReadWholeFile(m_streams.File("stdout"));
}

std::string ServerProcess::Errors() const
{
    return ReadWholeFile(m_streams.File("stderr"));
}

bool ServerProcess::WaitForOutput(const std::string& fragment, int count, int timeoutMs) const
{
    return WaitForText([this] { return Output(); }, fragment, count, timeoutMs);
}

bool ServerProcess::WaitForErrors(const std::string& fragment, int count, int timeoutMs) const
{
    return WaitForText([this] { return Errors(); }, fragment, count, timeoutMs);
}

int CountOccurrences(const std::string& text, const std::string& fragment)
{
    int count = 0;
    // Continues behind each match, so overlapping ones are not counted: "aa" occurs twice in
    // "aaaa". The fragment must not be empty, or the search would not advance.
    for (size_t at = text.find(fragment); at != std::string::npos; at = text.find(fragment, at + fragment.size()))
        ++count;
    return count;
}

int WrittenOrCounted(const std::string& text, const std::string& fragment, const std::regex& counts)
{
    // Two lines with the fragment and one match whose group captured 3 give 5. Group 0, the whole
    // match, is skipped, and so are groups that took no part, as stoi throws on empty text.
    int sum = CountOccurrences(text, fragment);
    for (auto it = std::sregex_iterator(text.begin(), text.end(), counts); it != std::sregex_iterator(); ++it)
        for (size_t group = 1; group < it->size(); ++group)
            if ((*it)[group].matched)
                sum += std::stoi((*it)[group].str());
    return sum;
}
