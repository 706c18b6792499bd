#include "common/connectionhandler.h"

#include "platform/format.h"
#include "platform/networkaddresses.h"

CConnectionHandler::CConnectionHandler() : m_pCurrentQueue(&m_ownQueue), m_ownQueue(kOwnQueueEntries)
{
}

void CConnectionHandler::OnConnect()
{
    m_remoteName = FormatRemoteName(m_remoteAddress, m_remotePort);
    m_pCurrentQueue->Enable();
    m_closeRequest.store(false, std::memory_order_release);
    m_connected.store(true, std::memory_order_release);
}

void CConnectionHandler::OnDisconnect()
{
    m_closeRequest.store(false, std::memory_order_release);
    m_pCurrentQueue->Clear();
    m_connected.store(false, std::memory_order_release);
    m_pCurrentQueue = &m_ownQueue;
}

std::string FormatRemoteName(uint32_t addressNet, uint16_t port)
{
    return FormatText("%s:%d", IpAddressToText(addressNet), port);
}
