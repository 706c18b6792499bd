/*
 * Opens many TCP connections to a server from chosen local addresses, either as a fixed set or as
 * a steady flood. AddPeerAddress makes an address usable, HoldConnections opens a set from it, and
 * CountClosed watches that set until enough connections are closed or time runs out.
 * ConnectionFlood runs one thread for each address; the threads share only the stop flag and the
 * counter of opened connections, both atomic, while each keeps its own queue of descriptors.
 */
#include "support/heldconnections.h"

#include <arpa/inet.h>
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Tests an address by binding a UDP socket to it with port 0, which lets the system pick a free
// port, so a port in use cannot spoil the answer. Text that is not an IPv4 address gives false.
bool CanBind(const std::string& address)
{
    sockaddr_in local{};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, address.c_str(), &local.sin_addr) != 1)
        return false;
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
    if (fd >= 0)
        ::close(fd);
    return bound;
}

/** True when the peer closed or reset the connection; what it sent before is read and dropped. */
bool PeerClosed(int fd)
{
    // The end of the stream shows only after the data sent before it has been read, hence the
    // loop.
    char chunk[4096];
    for (;;) {
        const ssize_t n = ::recv(fd, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0)
            return true;
        // These three errors mean only that nothing could be read now; another error, such as a
        // reset, counts as closed.
        if (n < 0)
            return errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR;
    }
}

} // namespace

// An address that can already be bound is left alone, so repeated calls are harmless. After the
// command the bind is tried again, since only that proves the address usable.
bool AddPeerAddress(const std::string& address)
{
    if (CanBind(address))
        return true;
    const std::string command = "ip addr add " + address + "/24 dev veth1 2>/dev/null";
    return std::system(command.c_str()) == 0 && CanBind(address);
}

std::vector<std::unique_ptr<RawTcpClient>> HoldConnections(const std::string& localAddress, uint16_t port, int count,
                                                           const std::string& first)
{
    in_addr from{}, to{};
    std::vector<std::unique_ptr<RawTcpClient>> held;
    if (inet_pton(AF_INET, localAddress.c_str(), &from) != 1 || inet_pton(AF_INET, "10.200.0.1", &to) != 1)
        return held;
    for (int i = 0; i < count; ++i) {
        auto connection = std::make_unique<RawTcpClient>();
        // A connection that fails to connect or to send is dropped without a retry, so the result
        // may hold fewer than count.
        if (!connection->Connect(port, to.s_addr, from.s_addr))
            continue;
        if (!first.empty() && !connection->Send(std::vector<uint8_t>(first.begin(), first.end())))
            continue;
        held.push_back(std::move(connection));
    }
    return held;
}

int CountClosed(std::vector<std::unique_ptr<RawTcpClient>>& connections, int atLeast, int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // Remembers what was already counted, so that each connection counts once over all passes.
    std::vector<bool> closed(connections.size());
    int count = 0;
    for (;;) {
        // Rebuilt on each pass from the connections still open: a closed one stays readable and
        // would make every poll return at once.
        std::vector<pollfd> open;
        for (size_t i = 0; i < connections.size(); ++i) {
            if (!closed[i] && PeerClosed(connections[i]->Fd())) {
                closed[i] = true;
                ++count;
            }
            if (!closed[i])
                open.push_back({connections[i]->Fd(), POLLIN | POLLRDHUP, 0});
        }
        // The time is checked after the pass, so even a timeout of 0 looks at each connection
        // once. The poll below waits at most 100 ms or what is left: with 30 ms left, 30.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (count >= atLeast || left.count() <= 0)
            return count;
        ::poll(open.data(), open.size(), int(std::min<int64_t>(100, left.count())));
    }
}

ConnectionFlood::ConnectionFlood(const std::vector<uint32_t>& localAddresses, uint32_t address, uint16_t port, int held)
{
    // Every host's connections are this process's descriptors.
    rlimit limit{};
    // Raises the soft limit to the hard one. This holds for the whole process and is not undone
    // when the flood ends.
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
    for (const uint32_t local : localAddresses)
        m_threads.emplace_back([this, local, address, port, held] { Run(local, address, port, held); });
}

// The flag is set before the joins, or they would not return. Clearing the list lets the
// destructor call this again after an explicit stop.
void ConnectionFlood::Stop()
{
    m_stop = true;
    for (auto& thread : m_threads)
        thread.join();
    m_threads.clear();
}

void ConnectionFlood::Run(uint32_t localAddress, uint32_t address, uint16_t port, int held)
{
    std::deque<int> open;
    const auto reset = [](int fd) {
        const linger abort{1, 0}; // a reset: no TIME_WAIT left behind on this side
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
        ::close(fd);
    };
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = localAddress;
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = address;
    remote.sin_port = htons(port);
    while (!m_stop) {
        // Non-blocking, so that a connect the server does not take yet cannot keep the thread from
        // seeing the stop.
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
        if (fd < 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        bool connected = ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0;
        if (connected && ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
            // A full accept queue holds the connect: the stop is looked at every 100 ms.
            connected = errno == EINPROGRESS;
            pollfd pending{fd, POLLOUT, 0};
            while (connected && !m_stop && ::poll(&pending, 1, 100) == 0) {
            }
            // A socket also becomes writable when its connect failed, so the outcome has to be
            // read from SO_ERROR.
            int error = 0;
            socklen_t length = sizeof error;
            connected = connected && !m_stop && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) == 0 && error == 0;
        }
        if (!connected) {
            reset(fd);
            // Keeps the thread from spinning while the server refuses connections.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            continue;
        }
        ++m_opened;
        open.push_back(fd);
        // The oldest goes only after the newer one is open: with held at 2, the third connection
        // resets the first, and three are open for a moment.
        if (int(open.size()) > held) {
            reset(open.front());
            open.pop_front();
        }
    }
    for (const int fd : open)
        reset(fd);
}
