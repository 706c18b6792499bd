#pragma once
// A small WebSocket client (RFC 6455, plain connections, text frames) over the raw TCP client:
// the signalling socket of a scripted browser. One thread may receive while others send.

#include "support/rawtcpclient.h"

#include <cstdint>
#include <mutex>
#include <string>

class WebSocketClient {
public:
    /**
     * Connects to the port of the address (network order), from the local address when not 0, and
     * asks for the resource; true once upgraded.
     */
    bool Open(uint16_t port, uint32_t address, const std::string& resource, int timeoutMs = 10000,
              uint32_t localAddress = 0);
    /** Sends one masked text frame; false when the connection is gone. */
    bool Send(const std::string& text);
    /** Sends one masked ping frame (payload up to 125 bytes); false when the connection is gone. */
    bool Ping(const std::string& payload);
    /** Sends one masked pong frame, unasked (a keep-alive); false when the connection is gone. */
    bool Pong(const std::string& payload);
    /** The receive buffer of the next Open's socket (0: the system's): a small one fills at once. */
    void SetReceiveBuffer(int bytes) { m_tcp.SetReceiveBuffer(bytes); }
    /**
     * The next text frame within the time (pings are answered, other frames skipped); false after
     * the time, or for good once the peer closed (then `closeCode` holds its code, 1005 without one).
     */
    bool Receive(std::string& text, int timeoutMs);
    bool IsClosed() const { return m_closed; }
    int CloseCode() const { return m_closeCode; }
    /** Pong frames that Receive has read and skipped. */
    size_t PongsReceived() const { return m_pongs; }
    void Close() { m_tcp.Close(); }

private:
    bool SendFrame(uint8_t opcode, const std::string& payload);
    /** True when the connection has ended (its end read, or never opened). */
    bool PeerClosed();

    RawTcpClient m_tcp;
    std::mutex m_sendLock;
    bool m_closed = false;
    int m_closeCode = 0;
    size_t m_pongs = 0;
};
