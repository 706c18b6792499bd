#pragma once
// What CWebSocketEndpoint forwards to: one implementation for TLS and one for plain connections,
// each built in a source of its own so that the library's two instantiations compile side by side.
// Standard library only, like websocketendpoint.h.

#include "hallisto/media/websocket/websocketendpoint.h"

struct CWebSocketEndpoint::Impl {
    virtual ~Impl() = default;
    virtual void Listen(uint16_t port) = 0;
    virtual bool IsListening() const = 0;
    virtual void StopListening() = 0;
    virtual void Run() = 0;
    virtual bool IsIoStopped() const = 0;
    virtual void StopIo() = 0;
    virtual void Close(const WebSocketHandle& handle, uint16_t code, const std::string& reason) = 0;
    virtual void SendText(const WebSocketHandle& handle, const void* data, size_t length) = 0;
};

namespace websocketendpoint {

/** Raise WebSocketError. */
std::unique_ptr<CWebSocketEndpoint::Impl> MakeTls(IWebSocketEvents& events);
std::unique_ptr<CWebSocketEndpoint::Impl> MakePlain(IWebSocketEvents& events);

} // namespace websocketendpoint
