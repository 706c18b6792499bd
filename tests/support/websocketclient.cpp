/*
 * Speaks the client side of WebSocket over one raw TCP connection. Open performs the HTTP upgrade
 * and must succeed first; after it, outgoing text, pings and pongs all pass through SendFrame,
 * while Receive takes frames off the same socket. Receive deals with control frames itself, so a
 * ping is answered only while some caller is inside it. That answer may come from a different
 * thread than the test's own sends, which is why writing a frame is locked.
 */
#include "support/websocketclient.h"

#include <poll.h>
#include <sys/socket.h>

#include <random>

namespace {

constexpr uint8_t kText = 1;
constexpr uint8_t kClose = 8;
constexpr uint8_t kPing = 9;
constexpr uint8_t kPong = 10;

std::string ToText(const std::vector<uint8_t>& bytes)
{
    return std::string(bytes.begin(), bytes.end());
}

} // namespace

bool WebSocketClient::PeerClosed()
{
    // The zero wait makes poll return at once, so a quiet but live connection counts as open.
    // MSG_PEEK leaves a waiting byte in the socket for the next Receive; a result of 0 is the
    // peer's end, -1 an error such as a reset.
    pollfd readable{m_tcp.Fd(), POLLIN, 0};
    uint8_t byte = 0;
    return m_tcp.Fd() < 0 || (::poll(&readable, 1, 0) > 0 && ::recv(m_tcp.Fd(), &byte, 1, MSG_PEEK) <= 0);
}

bool WebSocketClient::Open(uint16_t port, uint32_t address, const std::string& resource, int timeoutMs,
                           uint32_t localAddress)
{
    if (!m_tcp.Connect(port, address, localAddress))
        return false;
    const std::string request = "GET " + resource +
                                " HTTP/1.1\r\nHost: test\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                                "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n\r\n";
    if (!m_tcp.Send(std::vector<uint8_t>(request.begin(), request.end())))
        return false;
    std::string answer;
    // Read byte by byte to stop exactly at the blank line: a larger read could swallow the start
    // of a frame sent right behind the answer.
    while (answer.size() < 4 || answer.compare(answer.size() - 4, 4, "\r\n\r\n") != 0) {
        const std::vector<uint8_t> byte = m_tcp.Receive(1, timeoutMs);
        if (byte.empty())
            return false;
        answer += char(byte[0]);
    }
    return answer.rfind("HTTP/1.1 101", 0) == 0;
}

bool WebSocketClient::Send(const std::string& text)
{
    return SendFrame(kText, text);
}

bool WebSocketClient::Ping(const std::string& payload)
{
    return SendFrame(kPing, payload);
}

bool WebSocketClient::Pong(const std::string& payload)
{
    return SendFrame(kPong, payload);
}

bool WebSocketClient::SendFrame(uint8_t opcode, const std::string& payload)
{
    // One generator per thread, so masks are drawn before the lock is taken.
    static thread_local std::mt19937 random{std::random_device{}()};
    std::vector<uint8_t> frame{uint8_t(0x80 | opcode)};
    const uint64_t size = payload.size();
    // The second byte holds the mask bit and the length or a marker: 5 bytes give 0x85, 300 give
    // 0xFE 0x01 0x2C, and 70000 give 0xFF with eight length bytes, highest first.
    if (size < 126) {
        frame.push_back(uint8_t(0x80 | size));
    } else if (size <= 0xFFFF) {
        frame.insert(frame.end(), {uint8_t(0x80 | 126), uint8_t(size >> 8), uint8_t(size)});
    } else {
        frame.push_back(uint8_t(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.push_back(uint8_t(size >> shift));
    }
    const uint32_t mask = random();
    const uint8_t key[4] = {uint8_t(mask >> 24), uint8_t(mask >> 16), uint8_t(mask >> 8), uint8_t(mask)};
    frame.insert(frame.end(), key, key + 4);
    for (size_t i = 0; i < payload.size(); ++i)
        frame.push_back(uint8_t(payload[i]) ^ key[i % 4]);
    std::lock_guard lock(m_sendLock);
    return m_tcp.Send(frame);
}

bool WebSocketClient::Receive(std::string& text, int timeoutMs)
{
    while (!m_closed) {
        std::vector<uint8_t> head = m_tcp.Receive(1, timeoutMs);
        // Nothing read is either a time-out, after which the caller may try again, or the end of
        // the connection; PeerClosed tells them apart.
        if (head.empty()) {
            m_closed = PeerClosed();
            return false;
        }
        // The rest of a frame that has begun is waited for: a frame is never left half read.
        // A frame cut short by the connection's end (the server resets a peer it drops) ends it too.
        const std::vector<uint8_t> second = m_tcp.Receive(1, 5000);
        if (second.empty()) {
            m_closed = PeerClosed();
            return false;
        }
        head.push_back(second[0]);
        uint64_t size = head[1] & 0x7F;
        const int extra = size == 126 ? 2 : size == 127 ? 8 : 0;
        if (extra) {
            const std::vector<uint8_t> length = m_tcp.Receive(size_t(extra), 5000);
            if (length.size() != size_t(extra)) {
                m_closed = PeerClosed();
                return false;
            }
            size = 0;
            // Highest byte first: 0x01 0x2C becomes 1 << 8 | 0x2C = 300.
            for (uint8_t byte : length)
                size = size << 8 | byte;
        }
        const std::vector<uint8_t> payload = m_tcp.Receive(size_t(size), 5000);
        if (payload.size() != size) {
            m_closed = PeerClosed();
            return false;
        }
        const uint8_t opcode = head[0] & 0x0F;
        if (opcode == kText) {
            text = ToText(payload);
            return true;
        }
        if (opcode == kPing)
            SendFrame(kPong, ToText(payload));
        if (opcode == kPong)
            ++m_pongs;
        if (opcode == kClose) {
            m_closed = true;
            // The code is the first two payload bytes, highest first: 0x03 0xE8 is 1000.
            m_closeCode = payload.size() >= 2 ? payload[0] << 8 | payload[1] : 1005;
        }
    }
    return false;
}
