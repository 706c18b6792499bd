/*
 * Picks the TLS or the plain implementation once, at construction, and forwards listening,
 * running, closing and sending to it, so that the library's types stay out of this source too.
 */
#include "hallisto/media/websocket/websocketendpoint.h"

#include "hallisto/media/websocket/websocketendpointimpl.h"

CWebSocketEndpoint::CWebSocketEndpoint(bool tls, IWebSocketEvents& events)
    : m_tls(tls), m_impl(tls ? websocketendpoint::MakeTls(events) : websocketendpoint::MakePlain(events))
{
}

// Defaulted here because Impl is complete only in this source: the unique_ptr needs the full type
// to delete it.
CWebSocketEndpoint::~CWebSocketEndpoint() = default;

void CWebSocketEndpoint::Listen(uint16_t port)
{
    m_impl->Listen(port);
}

bool CWebSocketEndpoint::IsListening() const
{
    return m_impl->IsListening();
}

void CWebSocketEndpoint::StopListening()
{
    m_impl->StopListening();
}

void CWebSocketEndpoint::Run()
{
    m_impl->Run();
}

bool CWebSocketEndpoint::IsIoStopped() const
{
    return m_impl->IsIoStopped();
}

void CWebSocketEndpoint::StopIo()
{
    m_impl->StopIo();
}

void CWebSocketEndpoint::Close(const WebSocketHandle& handle, uint16_t code, const std::string& reason)
{
    m_impl->Close(handle, code, reason);
}

void CWebSocketEndpoint::SendText(const WebSocketHandle& handle, const void* data, size_t length)
{
    m_impl->SendText(handle, data, length);
}

unsigned long long CWebSocketEndpoint::HandleNumber(const WebSocketHandle& handle)
{
    // The lock lasts for this expression only, so the number is an address to print, and a later
    // connection may get the same one.
    return static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(handle.lock().get()));
}
