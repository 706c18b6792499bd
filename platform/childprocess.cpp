#include "platform/childprocess.h"

#include "platform/clock.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

constexpr uint32_t kReapPollMs = 10;
constexpr size_t kChildStackBytes = 64 * 1024;

struct ChildArguments {
    pid_t parent;
    int reportPipe;
    const char* program;
    char* const* argv;
    const char* folder;
};

/**
 * The child's side until it runs the program, in the server's memory: only calls that touch no
 * lock, heap or table of the server. The program interposes close (the SIP listener's record of
 * its connections), so the child closes by system call. Reports the errno of a failure on the
 * pipe and ends.
 */
int RunChild(void* data)
{
    const ChildArguments& child = *static_cast<const ChildArguments*>(data);
    const int reportPipe = child.reportPipe;
    auto fail = [reportPipe]() {
        const int error = errno;
        ssize_t written = write(reportPipe, &error, sizeof error);
        (void)written;
        _exit(127);
    };
    // No handler of the server may run in the child: every signal to its default first.
    struct sigaction defaults {};
    defaults.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        if (signal != SIGKILL && signal != SIGSTOP)
            sigaction(signal, &defaults, nullptr);
    // Sent when the thread that started the child ends, which the server's own stop precedes.
    if (prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        fail();
    if (getppid() != child.parent)
        _exit(127);
    if (setpgid(0, 0) != 0)
        fail();
    const int null = open("/dev/null", O_RDWR);
    if (null < 0)
        fail();
    for (int fd = 0; fd <= 2; ++fd)
        if (dup2(null, fd) < 0)
            fail();
    if (null > 2)
        syscall(SYS_close, null);
    if (chdir(child.folder) != 0)
        fail();
    // Descriptors the server opened without close-on-exec (sockets, logs) stay with the server;
    // the report pipe closes itself at exec.
    if (reportPipe > 3)
        syscall(SYS_close_range, 3u, unsigned(reportPipe - 1), 0u);
    syscall(SYS_close_range, unsigned(reportPipe + 1), ~0u, 0u);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(child.program, child.argv, environ);
    fail();
    return 127;
}

} // namespace

ChildProcess::~ChildProcess()
{
    Terminate();
}

std::string ChildProcess::FindProgram(const std::string& name)
{
    if (name.empty())
        return {};
    if (name.find('/') != std::string::npos)
        return access(name.c_str(), X_OK) == 0 ? name : std::string();
    const char* path = std::getenv("PATH");
    const std::string folders = path && *path ? path : "/usr/local/bin:/usr/bin:/bin";
    size_t start = 0;
    while (start <= folders.size()) {
        size_t end = folders.find(':', start);
        if (end == std::string::npos)
            end = folders.size();
        const std::string folder = folders.substr(start, end - start);
        if (!folder.empty() && folder[0] == '/') {
            const std::string candidate = folder + "/" + name;
            if (access(candidate.c_str(), X_OK) == 0)
                return candidate;
        }
        start = end + 1;
    }
    return {};
}

bool ChildProcess::Start(const std::string& program, const std::vector<std::string>& arguments, const std::string& workingFolder)
{
    Terminate();
    std::vector<std::string> texts;
    texts.reserve(arguments.size() + 1);
    texts.push_back(program);
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& text : texts)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    int report[2];
    if (pipe2(report, O_CLOEXEC) != 0)
        return false;
    if (report[1] <= 2) {
        // The child puts /dev/null on 0-2: its end of the pipe must lie above them.
        const int moved = fcntl(report[1], F_DUPFD_CLOEXEC, 3);
        close(report[1]);
        if (moved < 0) {
            close(report[0]);
            return false;
        }
        report[1] = moved;
    }
    ChildArguments child{getpid(), report[1], program.c_str(), argv.data(), workingFolder.c_str()};
    // The child borrows the server's memory until it runs the program, as posix_spawn does: a
    // copy of a server's page tables would cost far more than the start itself. No handler may
    // run meanwhile, in either.
    std::vector<char> stack(kChildStackBytes);
    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = clone(&RunChild, stack.data() + stack.size(), CLONE_VM | CLONE_VFORK | SIGCHLD, &child);
    const int cloneError = errno;
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    if (pid < 0) {
        close(report[0]);
        close(report[1]);
        errno = cloneError;
        return false;
    }

    close(report[1]);
    // Also the parent sets the group, so that a signal to it cannot come before the child's own call.
    setpgid(pid, pid);
    int childError = 0;
    ssize_t got;
    do {
        got = read(report[0], &childError, sizeof childError);
    } while (got < 0 && errno == EINTR);
    close(report[0]);
    m_pid = pid;
    m_ended = false;
    m_exitCode = kStillActive;
    // Linux 5.3 and later; without it the owner polls GetExitCode.
    m_pidFd = int(syscall(SYS_pidfd_open, pid, 0));
    if (got == ssize_t(sizeof childError)) {
        CloseExitDescriptor();
        // The child could not run the program and has ended: reap it now.
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        m_pid = -1;
        errno = childError;
        return false;
    }
    return true;
}

bool ChildProcess::Reap()
{
    if (m_pid <= 0)
        return true;
    if (m_ended)
        return true;
    int status = 0;
    pid_t done;
    do {
        done = waitpid(m_pid, &status, WNOHANG);
    } while (done < 0 && errno == EINTR);
    if (done == 0)
        return false;
    m_ended = true;
    if (done < 0)
        m_exitCode = 1; // not our child any more: nothing to reap
    else if (WIFEXITED(status))
        m_exitCode = uint32_t(WEXITSTATUS(status));
    else if (WIFSIGNALED(status))
        m_exitCode = 128u + uint32_t(WTERMSIG(status));
    return true;
}

uint32_t ChildProcess::GetExitCode()
{
    if (m_pid <= 0)
        return m_ended ? m_exitCode : 1;
    return Reap() ? m_exitCode : kStillActive;
}

void ChildProcess::Terminate()
{
    if (m_pid <= 0)
        return;
    if (!Reap()) {
        kill(-m_pid, SIGTERM);
        if (!WaitForEnd(kTerminateGraceMs)) {
            kill(-m_pid, SIGKILL);
            int status = 0;
            while (waitpid(m_pid, &status, 0) < 0 && errno == EINTR) {
            }
            m_ended = true;
            m_exitCode = 128u + SIGKILL;
        }
    }
    // What the process left in its group goes with it.
    kill(-m_pid, SIGKILL);
    CloseExitDescriptor();
    m_pid = -1;
}

bool ChildProcess::WaitForEnd(uint32_t ms)
{
    const uint64_t due = MonotonicMs64() + ms;
    for (uint64_t now = MonotonicMs64(); !Reap(); now = MonotonicMs64()) {
        if (now >= due)
            return false;
        if (m_pidFd < 0) {
            SleepMs(kReapPollMs);
            continue;
        }
        // A replaced clock need not pass with real time: it is read again in short steps.
        const uint64_t waitMs = IsClockReplaced() ? std::min<uint64_t>(due - now, kReapPollMs) : due - now;
        pollfd exited{m_pidFd, POLLIN, 0};
        poll(&exited, 1, int(waitMs));
    }
    return true;
}

void ChildProcess::CloseExitDescriptor()
{
    if (m_pidFd >= 0)
        close(m_pidFd);
    m_pidFd = -1;
}
