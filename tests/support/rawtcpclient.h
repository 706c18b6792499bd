#pragma once
// A plain blocking TCP client on raw POSIX sockets, for driving servers byte by byte.

#include <cstdint>
#include <string>
#include <vector>

/** 127.0.0.1 in network order. */
uint32_t LoopbackAddress();
/** A raw socket of the type (SOCK_STREAM, SOCK_DGRAM) bound to 127.0.0.1 and a port the system chose. */
int BoundLoopbackSocket(int type);
/** The local port of a socket. */
uint16_t LocalPort(int fd);
/** A loopback TCP port that was free a moment ago. */
uint16_t FreeLoopbackPort();
/** Whether an IPv4 or IPv6 TCP socket of this network namespace listens on the port. */
bool IsTcpPortListening(uint16_t port);

class RawTcpClient {
public:
    RawTcpClient() = default;
    ~RawTcpClient();
    RawTcpClient(const RawTcpClient&) = delete;
    RawTcpClient& operator=(const RawTcpClient&) = delete;

    /** Connects to the address (network order; 0 for 127.0.0.1) and the port, from the local address when not 0. */
    bool Connect(uint16_t port, uint32_t address = 0, uint32_t localAddress = 0);
    /** Takes the listening socket's next connection within the time, in place of any it held. */
    bool Accept(int listener, int timeoutMs);
    /** The receive buffer of the next Connect's socket, set before it connects (0: the system's). */
    void SetReceiveBuffer(int bytes) { m_receiveBufferBytes = bytes; }
    bool Send(const std::vector<uint8_t>& bytes);
    /** Receives exactly `count` bytes within the time; fewer when the time runs out or the peer closes. */
    std::vector<uint8_t> Receive(size_t count, int timeoutMs);
    /** True when the peer closed (or reset) the connection within the time, discarding any data. */
    bool WaitClosed(int timeoutMs);
    /**
     * True when the peer ended the connection within the time, reading nothing of what it sent: a
     * peer that never reads stays one while it waits (reading would let the other side send on).
     */
    bool WaitEndedUnread(int timeoutMs);
    /** True when nothing at all arrives within the time (neither data nor close). */
    bool IsQuiet(int timeoutMs);
    void Close();
    int Fd() const { return m_fd; }

private:
    int m_fd = -1;
    int m_receiveBufferBytes = 0;
};

/** A framed message: start marker, length, 0, ID, parameter, payload, stop marker. */
std::vector<uint8_t> Frame(uint16_t id, uint16_t parameter, const std::vector<uint8_t>& payload = {});
/** A legacy message: ID, parameter, length, payload. */
std::vector<uint8_t> LegacyFrame(uint16_t id, uint16_t parameter, const std::vector<uint8_t>& payload = {});
/** Little-endian bytes of a 32-bit value. */
std::vector<uint8_t> Le32(uint32_t value);
std::vector<uint8_t> Concat(std::initializer_list<std::vector<uint8_t>> parts);

/** One received message: ID, parameter and payload. */
struct FramedMessage {
    uint16_t id = 0;
    uint16_t parameter = 0;
    std::vector<uint8_t> payload;
    bool operator==(const FramedMessage&) const = default;
};

/**
 * Reads one framed message; ID 0 without payload when nothing whole and well-marked arrived in
 * time. The default bound is reached only on failure: a busy machine may answer slowly. A frame
 * begun in time has 30 s for its rest, so that the next read starts at a frame.
 */
FramedMessage ReadFrame(RawTcpClient& client, int timeoutMs = 30000);
/** Reads one legacy message (8-byte header). */
FramedMessage ReadLegacyFrame(RawTcpClient& client, int timeoutMs = 30000);
