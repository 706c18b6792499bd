/*
 * Drives a browser page through a Node script run as a child process, with one JSON command per
 * line on its standard input and one JSON answer per line on its output. Start spawns the script
 * and waits for its ready line; Command writes a request and reads until an answer appears. Both
 * take their lines from ReadLine, which shares m_buffer between calls, and put unrelated lines
 * into m_stray.
 */
#include "support/chromiumpage.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

// POSIX leaves it to the program to declare this variable; the child is given the same
// environment.
extern char** environ;

namespace {

// Has the form of the page's own answers, so callers check "ok" alike whether the page or the
// connection failed.
web::json::value Failure(const std::string& error)
{
    web::json::value answer = web::json::value::object();
    answer["ok"] = web::json::value::boolean(false);
    answer["error"] = web::json::value::string(error);
    return answer;
}

} // namespace

ChromiumPage::~ChromiumPage()
{
    if (m_pid < 0)
        return;
    // The script is asked to quit first, then its input is closed, and it gets 10 seconds to exit
    // before SIGKILL. Its output stays open until it has been reaped, so that late printing does
    // not fail on a closed pipe.
    Command(PageCommand("quit"), 15000);
    ::close(m_input);
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (::waitpid(m_pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > until) {
            ::kill(m_pid, SIGKILL);
            ::waitpid(m_pid, &status, 0);
            break;
        }
        ::usleep(10000);
    }
    ::close(m_output);
}

bool ChromiumPage::Start(const std::string& microphoneWav, int timeoutMs)
{
    int toChild[2];
    int fromChild[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 do not
    // inherit the flag. Otherwise the child would hold a write end of its own input and never see
    // it close.
    if (::pipe2(toChild, O_CLOEXEC) != 0 || ::pipe2(fromChild, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, toChild[0], 0);
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 1);
    // Error output shares the pipe with the answers, which is why readers must expect lines that
    // are no answer.
    posix_spawn_file_actions_adddup2(&actions, fromChild[1], 2);
    const std::string script = std::string(HALLISTO_TESTS_SOURCE_DIR) + "/support/browser/browserpage.js";
    std::vector<char*> argv = {const_cast<char*>("node"), const_cast<char*>(script.c_str()),
                               const_cast<char*>(microphoneWav.c_str()), nullptr};
    const int spawned = ::posix_spawnp(&m_pid, "node", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(toChild[0]);
    ::close(fromChild[1]);
    m_input = toChild[1];
    m_output = fromChild[0];
    if (spawned != 0) {
        // With -1, Command answers "not started" and the destructor returns at once.
        m_pid = -1;
        return false;
    }
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ReadLine(line, timeoutMs)) {
        if (line.find("\"ready\":true") != std::string::npos)
            return true;
        m_stray += line + "\n";
        if (std::chrono::steady_clock::now() > until)
            break;
    }
    return false;
}

web::json::value ChromiumPage::Command(const web::json::value& command, int timeoutMs)
{
    if (m_pid < 0)
        return Failure("not started");
    const std::string text = command.serialize() + "\n";
    if (::write(m_input, text.data(), text.size()) != ssize_t(text.size()))
        return Failure("write failed");
    std::string line;
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (ReadLine(line, timeoutMs)) {
        // Only a line that begins with the "ok" field and parses is the answer. One that merely
        // looks like it is kept as stray, and the reading goes on.
        if (line.rfind("{\"ok\":", 0) == 0) {
            try {
                return web::json::value::parse(line);
            } catch (const std::exception&) {
            }
        }
        m_stray += line + "\n";
        if (std::chrono::steady_clock::now() > until)
            break;
    }
    return Failure("no answer to " + command.serialize());
}

bool ChromiumPage::ReadLine(std::string& line, int timeoutMs)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Buffered lines are handed out before the pipe is read again, as one read may bring several
    // lines or part of one. The remaining time is worked out anew each round, so that output
    // arriving in pieces cannot stretch the timeout.
    for (;;) {
        const size_t end = m_buffer.find('\n');
        if (end != std::string::npos) {
            line = m_buffer.substr(0, end);
            m_buffer.erase(0, end + 1);
            return true;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd readable{m_output, POLLIN, 0};
        if (::poll(&readable, 1, int(left.count())) <= 0)
            return false;
        char chunk[4096];
        const ssize_t count = ::read(m_output, chunk, sizeof chunk);
        if (count <= 0)
            return false;
        m_buffer.append(chunk, size_t(count));
    }
}

// PageCommand("quit") gives {"cmd":"quit"}. Values are sent as JSON strings, numbers included, and
// a field named "cmd" would replace the command's name.
web::json::value PageCommand(const std::string& name, std::initializer_list<std::pair<std::string, std::string>> fields)
{
    web::json::value command = web::json::value::object();
    command["cmd"] = web::json::value::string(name);
    for (const auto& [key, value] : fields)
        command[key] = web::json::value::string(value);
    return command;
}
