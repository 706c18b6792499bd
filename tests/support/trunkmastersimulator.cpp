/*
 * Runs the trunk-master simulator as a child process and drives it with text lines through two
 * pipes. Commands go to the child's standard input; a reader thread parses its standard output
 * into link counters and a list of received messages. One lock guards that state, and each line
 * read wakes the waiting calls to check their condition again. Kill, which the destructor also
 * calls, ends the child before it joins the reader.
 */
#include "support/trunkmastersimulator.h"

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

std::string HexText(const std::vector<uint8_t>& bytes)
{
    std::string text;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        text += two;
    }
    return text;
}

TrunkMasterSimulator::~TrunkMasterSimulator()
{
    Kill();
}

bool TrunkMasterSimulator::Start(uint16_t ownPort, const std::string& serverAddress, uint16_t serverPort, uint64_t clockFactor)
{
    std::error_code error;
    // The simulator program is expected in the directory of the running test's own executable.
    const std::string program =
        (std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / "trunkmastersimulator").string();
    int toChild[2], fromChild[2];
    if (::pipe(toChild) != 0 || ::pipe(fromChild) != 0)
        return false;
    const std::string own = std::to_string(ownPort), server = std::to_string(serverPort), factor = std::to_string(clockFactor);
    m_pid = ::fork();
    if (m_pid == 0) {
        ::dup2(toChild[0], 0);
        ::dup2(fromChild[1], 1);
        ::close(toChild[1]);
        ::close(fromChild[0]);
        if (!m_services.empty())
            ::execl(program.c_str(), program.c_str(), own.c_str(), serverAddress.c_str(), server.c_str(), factor.c_str(),
                    m_services[0].c_str(), m_services[1].c_str(), nullptr);
        ::execl(program.c_str(), program.c_str(), own.c_str(), serverAddress.c_str(), server.c_str(), factor.c_str(), nullptr);
        ::_exit(127);
    }
    ::close(toChild[0]);
    ::close(fromChild[1]);
    if (m_pid < 0)
        return false;
    m_input = toChild[1];
    m_reader = std::thread([this, fd = fromChild[0]] { ReadLoop(fd); });
    return WaitFor([this] { return m_ready; }, 60000);
}

bool TrunkMasterSimulator::StartMasterController(uint16_t ownPort, const std::string& serverAddress, uint16_t serverPort,
                                                 uint64_t clockFactor)
{
    // Set before Start, which passes both on the child's command line after the clock factor.
    m_services = {"192", "193"};
    return Start(ownPort, serverAddress, serverPort, clockFactor);
}

void TrunkMasterSimulator::ReadLoop(int fd)
{
    std::string pending;
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::read(fd, chunk, sizeof chunk);
        if (n <= 0)
            break;
        pending.append(chunk, size_t(n));
        // A read may end inside a line; the rest stays in pending until its newline comes, so
        // "LINK U" waits for the chunk that begins with "P".
        for (size_t end; (end = pending.find('\n')) != std::string::npos;) {
            const std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            std::lock_guard<std::mutex> lock(m_lock);
            if (line.rfind("READY", 0) == 0) {
                m_ready = true;
            } else if (line == "LINK UP") {
                ++m_ups;
            } else if (line == "LINK DOWN") {
                ++m_downs;
            } else if (line.rfind("RECV ", 0) == 0) {
                // In "RECV 12 0a1b" the ID starts at 5 and the space is at 7, giving ID 12 and the
                // bytes 0a and 1b. Without a second space the rest of the line is the ID and the
                // payload is empty.
                const size_t space = line.find(' ', 5);
                Message message;
                message.id = uint8_t(std::atoi(line.substr(5, space - 5).c_str()));
                const std::string hex = space == std::string::npos ? std::string() : line.substr(space + 1);
                for (size_t i = 0; i + 1 < hex.size(); i += 2)
                    message.payload.push_back(uint8_t(std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
                m_messages.push_back(std::move(message));
            }
            m_changed.notify_all();
        }
    }
    ::close(fd);
}

void TrunkMasterSimulator::Send(uint8_t id, const std::vector<uint8_t>& payload)
{
    const std::string line = "SEND " + std::to_string(id) + " " + HexText(payload) + "\n";
    if (m_input >= 0 && ::write(m_input, line.data(), line.size()) != ssize_t(line.size()))
        std::fprintf(stderr, "trunk-master simulator: command not written\n");
}

// A stopped process keeps its sockets open, so the other side sees no close, only that nothing
// more comes.
void TrunkMasterSimulator::GoSilent()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGSTOP);
}

void TrunkMasterSimulator::Resume()
{
    if (m_pid > 0)
        ::kill(m_pid, SIGCONT);
}

// The order matters: the reader leaves its loop when the child's output ends, so the join must
// follow the kill. SIGKILL also ends a child stopped by GoSilent.
void TrunkMasterSimulator::Kill()
{
    if (m_pid > 0) {
        ::kill(m_pid, SIGKILL);
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    if (m_input >= 0) {
        ::close(m_input);
        m_input = -1;
    }
    if (m_reader.joinable())
        m_reader.join();
}

void TrunkMasterSimulator::Quit()
{
    // The wait has no time limit, so a child stopped by GoSilent has to be resumed first. With
    // m_pid at -1, Kill then only closes the pipe and joins the reader.
    if (m_pid > 0 && m_input >= 0 && ::write(m_input, "QUIT\n", 5) == 5) {
        ::waitpid(m_pid, nullptr, 0);
        m_pid = -1;
    }
    Kill();
}

int TrunkMasterSimulator::LinkUps() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_ups;
}

int TrunkMasterSimulator::LinkDowns() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_downs;
}

// The count is cumulative: after one link and its loss, wait for 2 to see the reconnection.
bool TrunkMasterSimulator::WaitForLinkUps(int count, int timeoutMs) const
{
    return WaitFor([&] { return m_ups >= count; }, timeoutMs);
}

bool TrunkMasterSimulator::WaitForLinkDowns(int count, int timeoutMs) const
{
    return WaitFor([&] { return m_downs >= count; }, timeoutMs);
}

std::vector<TrunkMasterSimulator::Message> TrunkMasterSimulator::Received() const
{
    std::lock_guard<std::mutex> lock(m_lock);
    return m_messages;
}

std::vector<TrunkMasterSimulator::Message> TrunkMasterSimulator::Received(uint8_t id) const
{
    std::lock_guard<std::mutex> lock(m_lock);
    std::vector<Message> found;
    for (const Message& message : m_messages)
        if (message.id == id)
            found.push_back(message);
    return found;
}

size_t TrunkMasterSimulator::WaitForMessages(uint8_t id, size_t count, int timeoutMs) const
{
    const auto counted = [&] {
        size_t n = 0;
        for (const Message& message : m_messages)
            n += message.id == id;
        return n;
    };
    WaitFor([&] { return counted() >= count; }, timeoutMs);
    // WaitFor has released the lock by now; counting again gives the number actually there, which
    // may be above or below count.
    std::lock_guard<std::mutex> lock(m_lock);
    return counted();
}

void TrunkMasterSimulator::ClearReceived()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_messages.clear();
}

// The condition runs with m_lock held, so it must read the members directly; calling LinkUps or
// Received there would lock the mutex twice.
bool TrunkMasterSimulator::WaitFor(const std::function<bool()>& condition, int timeoutMs) const
{
    std::unique_lock<std::mutex> lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), condition);
}
