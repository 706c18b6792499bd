#include "common/listeningthread.h"

#include "common/connectionbudget.h"
#include "common/connectionpool.h"
#include "common/connectionthread.h"
#include "common/debuglog.h"
#include "common/ipsocket.h"
#include "common/peeraddress.h"
#include "common/sessionadmission.h"

#include <chrono>
#include <new>

CListeningThread::CListeningThread(uint32_t address, uint16_t port, IConnectionServices* services,
                                   const char* description)
    : CThread(description), m_address(address), m_port(port), m_pServices(services)
{
}

void CListeningThread::Thread()
{
    CIpSocket listener;
    uint32_t waitedMs = kReopenWaitMs;
    while (!IsStopRequested()) {
        if (!OpenWhenDue(listener, waitedMs))
            continue;
        // Waits on the socket rather than sleeping, so a connection is taken as it arrives; one that
        // is waiting but cannot be taken (no descriptor left) is tried again only after a pause.
        if (listener.Accept() == INVALID_SOCKET) {
            // Armed before the last look at the stop request: a stop given meanwhile ends the wait.
            m_stopSignal.Arm();
            if (IsStopRequested()) {
                m_stopSignal.Disarm();
                break;
            }
            m_stopSignal.Wait(listener.GetHandle(), kLongestWaitMs);
            if (!SocketWaitReadable(listener.GetHandle(), 0))
                continue;
            if (listener.Accept() == INVALID_SOCKET) {
                SleepMs(kAcceptWaitMs);
                continue;
            }
        }
        StartConnection(listener);
    }
    if (listener.GetHandle() != INVALID_SOCKET)
        listener.Close();
}

bool CListeningThread::WaitForFirstOpen(uint32_t ms)
{
    std::unique_lock lock(m_openLock);
    return m_opened.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_firstOpenTried; });
}

// A port that cannot be opened (still held by another program, say) is tried again every second
// until it opens or the thread is stopped.
bool CListeningThread::OpenWhenDue(CIpSocket& listener, uint32_t& waitedMs)
{
    if (listener.GetHandle() != INVALID_SOCKET)
        return true;
    if (waitedMs >= kReopenWaitMs) {
        waitedMs = 0;
        const bool opened = listener.OpenTcpListener(m_address, m_port) == 0;
        bool first = false;
        {
            std::lock_guard lock(m_openLock);
            first = !m_firstOpenTried;
            m_firstOpenTried = true;
        }
        m_opened.notify_all();
        // The port a peer must use is said when it opens; a failing port once, not at every attempt.
        if (opened) {
            DebugPrint("[-] %s: listening on port %d", GetDescription(), int(m_port));
            return true;
        }
        if (first)
            DebugPrint("WARNING: %s: port %d cannot be opened; it is tried again every %u ms", GetDescription(), int(m_port),
                       kReopenWaitMs);
    }
    SleepMs(kAcceptWaitMs);
    waitedMs += kAcceptWaitMs;
    return false;
}

void CListeningThread::StartConnection(CIpSocket& listener)
{
    const uint32_t address = listener.GetRemoteAddress();
    const std::string addressText = PeerAddressKey(address);
    CConnectionBudget::CTicket ticket = GetConnectionBudget().Take(ConnectionKind::ClientData, addressText, kConnectionsPerAddress);
    if (!ticket) {
        uint32_t heldBack = 0;
        uint32_t heldBackForAddress = 0;
        if (m_budgetRefusalsByAddress.Allow(address, heldBackForAddress) && m_budgetRefusals.Allow(heldBack))
            DebugPrint("Connection refused: %d connections open in all (at most %d from one address) ... %u more "
                       "refused since the last such line",
                       GetConnectionBudget().GetInUse(), kConnectionsPerAddress, heldBack + heldBackForAddress);
        listener.DropAccepted();
        return;
    }
    // Not logged in until its session does: the connection counts among those from its accept.
    CFairShareCap::CPlace preLogin = GetSessionAdmission().TakeUnauthenticated(address, {});
    if (!preLogin) {
        GetSessionAdmission().LogUnauthenticatedRefusal(FormatRemoteName(address, listener.GetRemotePort()), address);
        listener.DropAccepted();
        return;
    }
    auto* socket = new (std::nothrow) CIpSocket;
    if (!socket) {
        DebugPrint("***ERROR*** Failed to allocate IP Socket class!!!");
        listener.DropAccepted();
        return;
    }
    socket->TakeAccepted(listener);
    auto* thread = new (std::nothrow) CConnectionThread(socket, true, m_pServices);
    if (!thread) {
        DebugPrint("ERROR: Failed to create Connection Thread!");
        delete socket;
        return;
    }
    thread->HoldBudget(std::move(ticket));
    thread->HoldPreLoginPlace(std::move(preLogin));
    if (CConnectionPool::Get().Serve(thread))
        return;
    // Without the pool's descriptors, the connection gets a thread of its own.
    thread->SetAutoDelete();
    if (!thread->Start())
        delete thread;
}
