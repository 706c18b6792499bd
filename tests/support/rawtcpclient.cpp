/*
 * A blocking TCP client for tests, with time limits on its reads, and the two message layouts
 * spoken over it. Frame and LegacyFrame build the bytes that Send takes; ReadFrame and
 * ReadLegacyFrame get one message back through Receive, which may return fewer bytes than asked
 * for. A client holds one descriptor at a time: Connect and Accept close the old one first, and
 * the reads and sends need one of them to have succeeded.
 */
#include "support/rawtcpclient.h"

#include "common/messageframe.h"
#include "common/messagequeue.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>

uint32_t LoopbackAddress()
{
    return htonl(INADDR_LOOPBACK);
}

int BoundLoopbackSocket(int type)
{
    const int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = LoopbackAddress();
    // The port is still zero here, so the system picks a free one, which LocalPort can then tell.
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&in), sizeof(in)) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

uint16_t LocalPort(int fd)
{
    sockaddr_in in{};
    socklen_t length = sizeof(in);
    getsockname(fd, reinterpret_cast<sockaddr*>(&in), &length);
    return ntohs(in.sin_port);
}

uint16_t FreeLoopbackPort()
{
    const int fd = BoundLoopbackSocket(SOCK_STREAM);
    const uint16_t port = LocalPort(fd);
    // Closing frees the port for the caller's use, but nothing reserves it from then on.
    close(fd);
    return port;
}

bool IsTcpPortListening(uint16_t port)
{
    // Reading the kernel's tables leaves the server untouched, where a trial connection would be
    // accepted as a client. A listener on an IPv6 socket stands only in the second table.
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream file(table);
        std::string line;
        std::getline(file, line); // the heading
        while (std::getline(file, line)) {
            // "sl local_address rem_address st ...": the local address ends in ":PORT" (hex), state 0A listens.
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            const size_t colon = local.rfind(':');
            // An address of "0100007F:1F90" in state 0A matches port 8080.
            if (colon != std::string::npos && state == "0A" && std::stoul(local.substr(colon + 1), nullptr, 16) == port)
                return true;
        }
    }
    return false;
}

RawTcpClient::~RawTcpClient()
{
    Close();
}

bool RawTcpClient::Connect(uint16_t port, uint32_t address, uint32_t localAddress)
{
    Close();
    m_fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Before connecting, so that the window announced to the server is as small.
    if (m_fd >= 0 && m_receiveBufferBytes != 0)
        setsockopt(m_fd, SOL_SOCKET, SO_RCVBUF, &m_receiveBufferBytes, sizeof(m_receiveBufferBytes));
    if (m_fd >= 0 && localAddress != 0) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr.s_addr = localAddress;
        // The socket stays in m_fd after a failure, here or in connecting; Close, the next attempt
        // or the destructor releases it.
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&from), sizeof(from)) != 0)
            return false;
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    // Addresses are in network byte order, with 0 for loopback; the port comes in host order.
    to.sin_addr.s_addr = address ? address : LoopbackAddress();
    to.sin_port = htons(port);
    return m_fd >= 0 && connect(m_fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) == 0;
}

bool RawTcpClient::Accept(int listener, int timeoutMs)
{
    Close();
    pollfd waiting{listener, POLLIN, 0};
    // Waiting in poll first puts a limit on the accept. The listener remains the caller's to
    // close.
    if (poll(&waiting, 1, timeoutMs) <= 0)
        return false;
    m_fd = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    return m_fd >= 0;
}

bool RawTcpClient::Send(const std::vector<uint8_t>& bytes)
{
    size_t done = 0;
    while (done < bytes.size()) {
        // MSG_NOSIGNAL makes a closed connection an error here instead of a signal that would end
        // the test program. A call may take only part of the bytes, hence the loop.
        const ssize_t n = send(m_fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        done += size_t(n);
    }
    return true;
}

std::vector<uint8_t> RawTcpClient::Receive(size_t count, int timeoutMs)
{
    std::vector<uint8_t> bytes;
    // One deadline covers all the chunks: with 1000 ms, a first chunk after 700 leaves 300 for the
    // rest.
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (bytes.size() < count) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd fd{m_fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, int(left.count())) <= 0)
            break;
        uint8_t chunk[65536];
        // Never asks for more than is missing, so the next message's bytes stay in the socket for
        // the next read.
        const size_t want = count - bytes.size() < sizeof(chunk) ? count - bytes.size() : sizeof(chunk);
        const ssize_t n = recv(m_fd, chunk, want, 0);
        if (n <= 0)
            break;
        bytes.insert(bytes.end(), chunk, chunk + n);
    }
    return bytes;
}

bool RawTcpClient::WaitClosed(int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        pollfd fd{m_fd, POLLIN, 0};
        if (left.count() <= 0 || poll(&fd, 1, int(left.count())) <= 0)
            return false;
        uint8_t chunk[4096];
        // Data still on its way is read and thrown away, as the end shows only behind it. A reset
        // counts as closed too.
        if (recv(m_fd, chunk, sizeof(chunk), 0) <= 0)
            return true;
    }
}

bool RawTcpClient::WaitEndedUnread(int timeoutMs)
{
    // Only the end is asked for: what waits unread does not wake the poll.
    pollfd fd{m_fd, POLLRDHUP, 0};
    return poll(&fd, 1, timeoutMs) > 0 && (fd.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool RawTcpClient::IsQuiet(int timeoutMs)
{
    pollfd fd{m_fd, POLLIN, 0};
    // A closed connection is not quiet: poll reports it as readable.
    return poll(&fd, 1, timeoutMs) == 0;
}

void RawTcpClient::Close()
{
    if (m_fd >= 0)
        close(m_fd);
    m_fd = -1;
}

std::vector<uint8_t> Le32(uint32_t value)
{
    // Low byte first: 0x12345678 becomes 78 56 34 12.
    return {uint8_t(value), uint8_t(value >> 8), uint8_t(value >> 16), uint8_t(value >> 24)};
}

static std::vector<uint8_t> Le16(uint16_t value)
{
    return {uint8_t(value), uint8_t(value >> 8)};
}

std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts)
{
    std::vector<uint8_t> all;
    for (const auto& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

std::vector<uint8_t> Frame(uint16_t id, uint16_t parameter, const std::vector<uint8_t>& payload)
{
    // The length covers the whole frame, including both markers: 20 bytes surround the payload, so
    // 3 bytes of payload give 23.
    return Concat({Le32(0xFF00AA55), Le32(uint32_t(payload.size() + 20)), Le32(0), Le16(id), Le16(parameter), payload,
                   Le32(0x55AA00FF)});
}

std::vector<uint8_t> LegacyFrame(uint16_t id, uint16_t parameter, const std::vector<uint8_t>& payload)
{
    // No markers here, and the length includes the 8-byte header: 3 bytes of payload give 11.
    return Concat({Le16(id), Le16(parameter), Le32(uint32_t(payload.size() + 8)), payload});
}

namespace {

/** How long the rest of a frame may take once its first byte has come. */
constexpr int kFrameRestMs = 30000;

/**
 * The first `count` bytes of the next frame: the first within the caller's time, the others within
 * their own, so that a read the caller's time ends never stops inside a frame.
 */
std::vector<uint8_t> ReceiveFrameStart(RawTcpClient& client, size_t count, int timeoutMs)
{
    std::vector<uint8_t> bytes = client.Receive(1, timeoutMs);
    if (bytes.empty())
        return bytes;
    const std::vector<uint8_t> more = client.Receive(count - 1, kFrameRestMs);
    bytes.insert(bytes.end(), more.begin(), more.end());
    return bytes;
}

} // namespace

FramedMessage ReadFrame(RawTcpClient& client, int timeoutMs)
{
    const std::vector<uint8_t> header = ReceiveFrameStart(client, 16, timeoutMs);
    if (header.size() < 16 || ReadLe32(header.data()) != CMessageQueue::kFrameStartMarker)
        return {};
    const uint32_t total = ReadLe32(header.data() + 4);
    // Must come before the subtraction below, which is unsigned: a total under 16 would wrap to a
    // huge count.
    if (total < uint32_t(CMessageQueue::kFrameOverheadBytes))
        return {};
    // For a total of 23 this reads 7 bytes, 3 of payload and the 4 of the stop marker.
    const std::vector<uint8_t> rest = client.Receive(total - 16, std::max(timeoutMs, kFrameRestMs));
    if (rest.size() != total - 16 || ReadLe32(rest.data() + rest.size() - 4) != CMessageQueue::kFrameStopMarker)
        return {};
    return {ReadLe16(header.data() + 12), ReadLe16(header.data() + 14), {rest.begin(), rest.end() - 4}};
}

FramedMessage ReadLegacyFrame(RawTcpClient& client, int timeoutMs)
{
    const std::vector<uint8_t> header = ReceiveFrameStart(client, 8, timeoutMs);
    // A length below 8 would wrap in the subtraction below, so it gives an empty message.
    if (header.size() < 8 || ReadLe32(header.data() + 4) < 8)
        return {};
    const std::vector<uint8_t> payload = client.Receive(ReadLe32(header.data() + 4) - 8, std::max(timeoutMs, kFrameRestMs));
    // When the time runs out or the connection ends, the payload holds only what came; unlike in
    // ReadFrame, its size is not checked.
    return {ReadLe16(header.data()), ReadLe16(header.data() + 2), payload};
}
