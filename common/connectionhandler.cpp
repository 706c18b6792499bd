#include "common/connectionhandler.h"

#include "common/sessionadmission.h"
#include "platform/format.h"
#include "platform/networkaddresses.h"
#include "platform/wakesignal.h"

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

void CConnectionHandler::WakeTurn()
{
    std::lock_guard lock(m_turnSignalLock);
    if (m_pTurnSignal)
        m_pTurnSignal->Raise();
}

void CConnectionHandler::SetTurnSignal(CWakeSignal* signal)
{
    std::lock_guard lock(m_turnSignalLock);
    m_pTurnSignal = signal;
}

void CConnectionHandler::AwaitLogin(CSessionAdmission& admission, uint32_t bufferSizeAfterLogin)
{
    m_pAwaitingLogin = &admission;
    m_bufferSizeAfterLogin = bufferSizeAfterLogin;
    m_loginDeadline.Start(kLoginDeadlineMs);
}

void CConnectionHandler::LoginCompleted()
{
    if (!m_pAwaitingLogin)
        return;
    m_pAwaitingLogin->EndUnauthenticated(m_remoteAddress);
    m_pAwaitingLogin = nullptr;
    m_loginDeadline.Stop();
    m_requestedBufferSize = m_bufferSizeAfterLogin;
}

void CConnectionHandler::OnDisconnect()
{
    if (m_pAwaitingLogin) {
        m_pAwaitingLogin->EndUnauthenticated(m_remoteAddress);
        m_pAwaitingLogin = nullptr;
    }
    m_closeRequest.store(false, std::memory_order_release);
    m_pCurrentQueue->Clear();
    m_connected.store(false, std::memory_order_release);
    m_pCurrentQueue = &m_ownQueue;
}

std::string FormatRemoteName(uint32_t addressNet, uint16_t port)
{
    return FormatText("%s:%d", IpAddressToText(addressNet), port);
}
