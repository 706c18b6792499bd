#pragma once
// Where a browser peer's signalling texts leave the server: the client's bound WebSocket
// connection. Tests give a peer a sender of their own.

#include <cstdint>
#include <string>

class IPeerTextSender {
public:
    virtual ~IPeerTextSender() = default;
    /** One text to the client's browser; false when the client has no live bound connection. */
    virtual bool SendTextToPeer(int16_t client, const std::string& text) = 0;
};

/** Sends through CWebSocketThread::Send while the client is logged in and its connection lives. */
IPeerTextSender& GetWebSocketPeerTextSender();
