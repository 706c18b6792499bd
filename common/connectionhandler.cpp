/*
 * Keeps the state a TCP session needs whatever its messages mean: its output queue, the flags
 * other threads read, the wake-up of its connection thread and the login deadline. AwaitLogin
 * starts two timers, one that expires and one that only measures; extensions restart the first but
 * are bounded by the second, until LoginCompleted stops the deadline and asks for the larger
 * buffers.
 */
#include "common/connectionhandler.h"

#include "common/connectionthread.h"
#include "platform/format.h"
#include "platform/networkaddresses.h"
#include "platform/wakesignal.h"

#include <algorithm>

// Only the address of m_ownQueue is taken here: it is declared after the pointer and not yet
// constructed.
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

void CConnectionHandler::AwaitLogin(uint32_t bufferSizeAfterLogin)
{
    m_awaitingLogin = true;
    m_bufferSizeAfterLogin = bufferSizeAfterLogin;
    m_loginDeadline.Start(kLoginDeadlineMs);
    // Read through Elapsed only, so its interval does not matter; restarting it would move every
    // bound counted from it.
    m_sinceAwaitLogin.Start(1);
}

void CConnectionHandler::ExtendLoginDeadline(uint64_t offerBytes)
{
    if (!m_awaitingLogin)
        return;
    // At most a day, whatever the offer claims.
    const uint64_t boundMs = std::min<uint64_t>(kLoginDeadlineMs + offerBytes * 1000 / kSlowestDownloadBytesPerSecond,
                                                24ull * 3600 * 1000);
    RestartLoginDeadlineWithin(boundMs);
}

void CConnectionHandler::ExtendLoginDeadlineForHeldLogin(uint32_t dueMs)
{
    if (m_awaitingLogin)
        RestartLoginDeadlineWithin(uint64_t(kLoginDeadlineMs) + kHeldLoginAllowanceMs, uint64_t(dueMs) + kLoginDeadlineMs);
}

void CConnectionHandler::RestartLoginDeadlineWithin(uint64_t boundMs, uint64_t intervalMs)
{
    const uint64_t spent = m_sinceAwaitLogin.Elapsed();
    // Once the bound is used up the running deadline stays as it is. Otherwise the shorter time
    // wins: a request due in 20000 ms, kept 10000 ms after AwaitLogin, asks for 25000 ms but gets
    // the 20000 left of 30000.
    if (spent >= boundMs)
        return;
    m_loginDeadline.Start(uint32_t(std::min(intervalMs, boundMs - spent)));
}

void CConnectionHandler::LoginCompleted()
{
    if (!m_awaitingLogin)
        return;
    m_awaitingLogin = false;
    m_loginDone = true;
    m_loginDeadline.Stop();
    m_requestedBufferSize = m_bufferSizeAfterLogin;
}

bool CConnectionHandler::SettleAcceptedLogin()
{
    return !m_pConnection || m_pConnection->SettleLogin();
}

void CConnectionHandler::OnDisconnect()
{
    m_closeRequest.store(false, std::memory_order_release);
    // Before the pointer goes back below, so that a queue a subclass redirected to is the one
    // emptied.
    m_pCurrentQueue->Clear();
    m_connected.store(false, std::memory_order_release);
    m_pCurrentQueue = &m_ownQueue;
}

std::string FormatRemoteName(uint32_t addressNet, uint16_t port)
{
    return FormatText("%s:%d", IpAddressToText(addressNet), port);
}
