#include "common/connectionthread.h"

#include "common/applicationmessages.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/messageframe.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstring>
#include <new>

std::atomic<int> CConnectionThread::s_running{0};

namespace {

constexpr int kFramedForm = 0; // any form but the legacy one
// A first receive of exactly these sizes may be a legacy frame: one with an 8-byte application
// service payload, or the 108-byte login request.
constexpr uint32_t kLegacyFirstSizes[] = {16, 116};
/** The longest single wait, should every due time be further off. */
constexpr uint32_t kLongestWaitMs = 60000;

using Log = ComponentDebugLog<DEBUG_ID_TCP_CONNECTION>;

/** A peer resets its connections at will: their socket errors are held back across all connections. */
bool AllowSocketErrorLine(uint32_t& heldBack)
{
    static CLogRate rate(CLogRate::kDefaultIntervalMs, 10);
    return rate.Allow(heldBack);
}

} // namespace

CConnectionThread::CConnectionThread(CIpSocket* socket, bool ownsSocket, IConnectionServices* services)
    : m_pSocket(socket), m_ownsSocket(ownsSocket), m_bufferSize(kDefaultBufferSize), m_pServices(services)
{
    m_remoteAddress = socket->GetRemoteAddress();
    m_remotePort = socket->GetRemotePort();
    m_localAddress = socket->GetLocalAddress();
    m_localPort = socket->GetLocalPort();
    m_remoteName = FormatRemoteName(m_remoteAddress, m_remotePort);
    SetStackSize(kStackBytes);
}

CConnectionThread::CConnectionThread(CIpSocket* socket, CConnectionHandler* handler, uint32_t bufferSize,
                                     bool ownsSocket, IConnectionServices* services)
    : CConnectionThread(socket, ownsSocket, services)
{
    m_pHandler = handler;
    m_bufferSize = bufferSize;
}

CConnectionThread::~CConnectionThread()
{
    if (m_ownsSocket)
        delete m_pSocket;
}

void CConnectionThread::AttachHandler(CConnectionHandler* handler, uint32_t bufferSize, bool ownsHandler)
{
    m_pHandler = handler;
    m_ownsHandler = ownsHandler;
    handler->m_remoteAddress = m_remoteAddress;
    handler->m_remotePort = m_remotePort;
    handler->m_localAddress = m_localAddress;
    handler->m_localPort = m_localPort;
    handler->m_applicationId = m_applicationId;
    handler->m_applicationVersion = m_applicationVersion;
    handler->SetTurnSignal(&m_wake);
    handler->OnConnect();
    if (bufferSize != m_bufferSize) {
        m_requestedSize = bufferSize;
        m_resizePending = true;
    }
}

void CConnectionThread::CreateHandler()
{
    if (m_pHandler || m_applicationId == 0 || !m_pServices)
        return;
    m_pServices->CreateHandler(*this);
}

void CConnectionThread::SetApplication(uint32_t applicationId, uint32_t applicationVersion)
{
    m_applicationId = applicationId;
    m_applicationVersion = applicationVersion;
    // A peer that announces itself again (an upgraded version) is judged by what it said last.
    if (m_pHandler) {
        m_pHandler->m_applicationId = applicationId;
        m_pHandler->m_applicationVersion = applicationVersion;
    }
}

void CConnectionThread::Thread()
{
    if (Begin()) {
        while (!m_closing.load(std::memory_order_acquire) && Turn() == TurnEnd::Continue)
            WaitForNextTurn();
    }
    End();
}

bool CConnectionThread::Begin()
{
    s_running.fetch_add(1, std::memory_order_acq_rel);
    if (m_pHandler)
        AttachHandler(m_pHandler, m_bufferSize, false);
    if (!AllocateBuffers(m_bufferSize))
        return false;
    m_receiveTimer.Start(kReceiveTimeoutMs);
    if (m_pHandler)
        m_keepAliveTimer.Start(kKeepAliveIntervalMs);
    Log::Info("[%s] Connection thread started", m_remoteName);
    m_form = kFramedForm;
    m_firstRead = true;
    m_pending = 0;
    return true;
}

void CConnectionThread::End()
{
    Finish();
    s_running.fetch_sub(1, std::memory_order_acq_rel);
}

bool CConnectionThread::AllocateBuffers(uint32_t size)
{
    m_receiveBuffer.reset(new (std::nothrow) uint8_t[size]);
    m_sendBuffer.reset(new (std::nothrow) uint8_t[size]);
    if (!m_receiveBuffer || !m_sendBuffer) {
        m_receiveBuffer.reset();
        m_sendBuffer.reset();
        return false;
    }
    m_bufferSize = size;
    return true;
}

bool CConnectionThread::GrowBuffers(uint32_t size)
{
    std::unique_ptr<uint8_t[]> receive(new (std::nothrow) uint8_t[size]);
    std::unique_ptr<uint8_t[]> send(new (std::nothrow) uint8_t[size]);
    if (!receive || !send)
        return false;
    // The start of a frame may be waiting in the receive buffer; nothing waits in the send buffer
    // between turns.
    if (m_pending != 0)
        std::memcpy(receive.get(), m_receiveBuffer.get(), m_pending);
    m_receiveBuffer = std::move(receive);
    m_sendBuffer = std::move(send);
    m_bufferSize = size;
    return true;
}

CConnectionThread::TurnEnd CConnectionThread::Turn()
{
    if (!IsInputPaused() && ReceiveAndParse() == TurnEnd::Close)
        return TurnEnd::Close;
    HandlerTurn();
    if (!SendQueued())
        SendKeepAliveIfDue();
    if (IsInputPaused())
        m_receiveTimer.Restart();
    // A turn that a busy handler made long has left unread what the peer sent meanwhile:
    // read it before calling the peer silent.
    if (m_receiveTimer.IsExpired() && ReceiveAndParse() == TurnEnd::Close)
        return TurnEnd::Close;
    if (m_receiveTimer.IsExpired()) {
        Log::Info("[%s] Closing connection due to communication timeout!", m_remoteName);
        SetClosing();
        return TurnEnd::Close;
    }
    if (m_pHandler && m_pHandler->IsCloseRequested()) {
        Log::Info("[%s] Closing connection by request of Client Handler !", m_remoteName);
        return TurnEnd::Close;
    }
    return TurnEnd::Continue;
}

CConnectionThread::TurnEnd CConnectionThread::ReceiveAndParse()
{
    const uint32_t room = m_bufferSize - m_pending;
    const int received = m_pSocket->Receive(m_receiveBuffer.get() + m_pending, room);
    m_receiveFilled = received > 0 && uint32_t(received) == room;
    if (received == 0)
        return TurnEnd::Close; // the peer closed
    if (received == -WSAEWOULDBLOCK)
        return TurnEnd::Continue;
    if (received < 0) {
        if (uint32_t heldBack = 0; AllowSocketErrorLine(heldBack))
            Log::Error("[%s] ***ERROR*** Socket receive error: %d (%u socket errors held back)", m_remoteName, -received,
                       heldBack);
        return TurnEnd::Close;
    }
    if (m_firstRead && received >= 4) {
        if (!DetectForm(uint32_t(received)))
            return TurnEnd::Close;
        m_firstRead = false;
    }
    m_pending += uint32_t(received);
    ParsePending();
    return TurnEnd::Continue;
}

bool CConnectionThread::DetectForm(uint32_t received)
{
    const uint8_t* start = m_receiveBuffer.get();
    if (ReadLe32(start) == CMessageQueue::kFrameStartMarker)
        return true;
    bool legacySize = false;
    for (const uint32_t size : kLegacyFirstSizes)
        legacySize = legacySize || received == size;
    if (!legacySize || !(ReadLe16(start) == 1 || ReadLe16(start + 2) == 0 || ReadLe32(start + 4) == 16))
        return false;
    m_form = CMessageQueue::kLegacyForm;
    return true;
}

void CConnectionThread::ParsePending()
{
    const bool framed = m_form != CMessageQueue::kLegacyForm;
    const uint32_t headerLength = framed ? sizeof(MessageFrameHeader) : sizeof(LegacyFrameHeader);
    // A framed message also needs room for its stop marker; a shorter length would make the
    // payload length negative.
    const uint32_t minimumLength = framed ? uint32_t(CMessageQueue::kFrameOverheadBytes) : headerLength;
    uint8_t* buffer = m_receiveBuffer.get();
    uint32_t offset = 0;
    while (m_pending - offset >= headerLength) {
        const uint8_t* frame = buffer + offset;
        const uint32_t available = m_pending - offset;
        if (framed && ReadLe32(frame) != CMessageQueue::kFrameStartMarker) {
            if (uint32_t heldBack = 0; m_frameErrors.Allow(heldBack))
                Log::Error("[%s] ***ERROR*** Message Start Marker invalid ... Discarding %d bytes (%u frame errors held back)",
                           m_remoteName, available, heldBack);
            Discard();
            return;
        }
        const uint16_t messageId = ReadLe16(frame + (framed ? offsetof(MessageFrameHeader, messageId) : 0));
        const uint16_t parameter = ReadLe16(frame + (framed ? offsetof(MessageFrameHeader, parameter) : 2));
        const uint32_t totalLength = ReadLe32(frame + 4);
        if (totalLength < minimumLength || totalLength > m_bufferSize) {
            if (uint32_t heldBack = 0; m_frameErrors.Allow(heldBack))
                Log::Error("[%s] ***ERROR*** Message size invalid ... Message ID: %d, Message Size: %d, Bytes to Process: %d "
                           "(%u frame errors held back)",
                           m_remoteName, messageId, totalLength, available, heldBack);
            Discard();
            return;
        }
        m_receiveTimer.Restart();
        if (available < totalLength)
            break;
        if (framed && ReadLe32(frame + totalLength - 4) != CMessageQueue::kFrameStopMarker) {
            if (uint32_t heldBack = 0; m_frameErrors.Allow(heldBack))
                Log::Error("[%s] ***ERROR*** Message Stop Marker invalid ... Discarding %d bytes (%u frame errors held back)",
                           m_remoteName, available, heldBack);
            Discard();
            return;
        }
        if (messageId == KEEP_ALIVE_MESSAGE_ID)
            Log::Detail("[%s] Received Keep Alive ... Auto Disconnect Check Time: %d", m_remoteName, parameter);
        else
            Deliver(messageId, parameter, frame + headerLength, totalLength - minimumLength);
        offset += totalLength;
    }
    m_pending -= offset;
    if (m_pending != 0 && offset != 0)
        std::memmove(buffer, buffer + offset, m_pending);
}

void CConnectionThread::Discard()
{
    m_pending = 0;
}

void CConnectionThread::Deliver(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length)
{
    if (m_pServices)
        m_pServices->OnApplicationMessage(*this, messageId, payload, length);
    if (m_pHandler) {
        // A peer fetching its update before it logs in is making progress.
        if (messageId >= APPLICATION_COMPATIBILITY_REQUEST && messageId <= APPLICATION_COMPONENT_DATA_REQUEST)
            m_pHandler->ExtendLoginDeadline();
        m_pHandler->OnMessage(messageId, parameter, payload, length);
    }
}

void CConnectionThread::HandlerTurn()
{
    if (!m_pHandler)
        return;
    m_pHandler->OnPoll();
    m_pHandler->OnIdle();
    if (m_pHandler->IsLoginOverdue() && !m_closing.load(std::memory_order_acquire)) {
        Log::Warning("[%s] Connection closed: no login within %u ms of the application ID", m_remoteName,
                     CConnectionHandler::kLoginDeadlineMs);
        SetClosing();
    }
    // At once, before this turn's output, which a logged-in session may already have made larger.
    if (const uint32_t size = m_pHandler->GetRequestedBufferSize(); size > m_bufferSize && !GrowBuffers(size))
        SetClosing();
    const uint32_t timeout = m_pHandler->GetReceiveTimeout();
    if (timeout != 0 && timeout != m_receiveTimer.GetInterval()) {
        m_receiveTimer.Start(timeout);
        m_keepAliveNow = true;
    }
}

bool CConnectionThread::SendQueued()
{
    if (!m_pHandler)
        return false;
    FollowOutputQueue();
    CMessageQueue* queue = m_pOutputQueue;
    if (!queue || !queue->HasMessages())
        return false;
    uint8_t* buffer = m_sendBuffer.get();
    uint32_t length = 0;
    while (queue->HasMessages()) {
        const int32_t written = queue->SerializeFront(m_form, buffer + length, int32_t(m_bufferSize - length));
        if (written <= 0)
            break;
        length += uint32_t(written);
    }
    if (length == 0) {
        // The front message is larger than the whole buffer and would block the queue for good.
        Log::Error("[%s] ***ERROR*** Message larger than the connection buffer (%d bytes) discarded", m_remoteName,
                   m_bufferSize);
        queue->PopFront();
        return false;
    }
    SendAll(buffer, length, false);
    return true;
}

void CConnectionThread::SendKeepAliveIfDue()
{
    const bool due = m_keepAliveTimer.IsActive() && m_keepAliveTimer.IsExpired();
    if (!due && !m_keepAliveNow)
        return;
    m_keepAliveNow = false;
    uint8_t frame[CMessageQueue::kFrameOverheadBytes];
    WriteLe32(frame, CMessageQueue::kFrameStartMarker);
    WriteLe32(frame + 4, CMessageQueue::kFrameOverheadBytes);
    WriteLe32(frame + 8, 0);
    WriteLe16(frame + 12, KEEP_ALIVE_MESSAGE_ID);
    WriteLe16(frame + 14, uint16_t(m_receiveTimer.GetInterval()));
    WriteLe32(frame + 16, CMessageQueue::kFrameStopMarker);
    if (SendAll(frame, sizeof(frame), true) == SendResult::Sent) {
        Log::Info("[%s] Keep Alive message sent to prevent connection timeout!", m_remoteName);
        m_keepAliveTimer.Restart();
    }
}

CConnectionThread::SendResult CConnectionThread::SendAll(const uint8_t* data, uint32_t length, bool dropWhenBlocked)
{
    uint32_t offset = 0;
    while (offset < length) {
        const int sent = m_pSocket->Send(data + offset, length - offset);
        if (sent == -WSAEWOULDBLOCK) {
            // A keep-alive that cannot start is dropped; one that has started must finish, or the
            // peer would lose its place in the stream.
            if (dropWhenBlocked && offset == 0)
                return SendResult::Dropped;
            SocketWaitWritable(m_pSocket->GetHandle(), 1);
        } else if (sent < 0) {
            if (uint32_t heldBack = 0; AllowSocketErrorLine(heldBack))
                Log::Error("[%s] ***ERROR*** Socket send failure: %d (%u socket errors held back)", m_remoteName, -sent,
                           heldBack);
            SetClosing();
            return SendResult::Failed;
        } else if (sent == 0) {
            Log::Error("[%s] ***ERROR*** Socket send sent zero bytes", m_remoteName);
            SocketWaitWritable(m_pSocket->GetHandle(), 1);
        } else {
            // Progress counts as a sign of life from the peer.
            if (uint32_t(sent) < length - offset)
                m_receiveTimer.Restart();
            m_keepAliveTimer.Restart();
            offset += uint32_t(sent);
        }
        if (offset < length && m_receiveTimer.IsExpired())
            return SendResult::TimedOut;
    }
    return SendResult::Sent;
}

void CConnectionThread::FollowOutputQueue()
{
    CMessageQueue* current = m_pHandler ? m_pHandler->GetOutputQueue() : nullptr;
    if (current == m_pOutputQueue)
        return;
    if (m_pOutputQueue)
        m_pOutputQueue->ClearPushSignal(&m_wake);
    m_pOutputQueue = current;
    if (m_pOutputQueue)
        m_pOutputQueue->SetPushSignal(&m_wake);
}

uint32_t CConnectionThread::NextTurnDueMs() const
{
    if (m_keepAliveNow)
        return 0;
    uint32_t due = m_receiveTimer.Remaining();
    // A keep-alive still due was dropped at a full socket: it is tried again a turn later.
    if (m_keepAliveTimer.IsActive())
        due = std::min(due, m_keepAliveTimer.IsExpired() ? kIdleTurnMs : m_keepAliveTimer.Remaining());
    if (m_pHandler)
        due = std::min({due, m_pHandler->NextTurnDueMs(), m_pHandler->LoginDeadlineDueMs()});
    // A replacement clock need not pass with real time: its due times say nothing about how
    // long to wait.
    if (IsClockReplaced())
        due = std::min(due, kIdleTurnMs);
    return std::min(due, kLongestWaitMs);
}

CConnectionThread::WaitPlan CConnectionThread::PlanWait()
{
    // Closed by this turn (the handler factory refused the peer): no wait before the end.
    if (m_closing.load(std::memory_order_acquire))
        return {true, INVALID_SOCKET, 0};
    uint32_t waitMs = kPartialFrameTurnMs;
    if (m_pending == 0) {
        if (m_resizePending) {
            m_resizePending = false;
            if (!AllocateBuffers(m_requestedSize)) {
                SetClosing();
                return {true, INVALID_SOCKET, 0};
            }
        }
        waitMs = NextTurnDueMs();
    }
    // Nothing wakes the connection when a paused handler can take input again.
    if (IsInputPaused())
        waitMs = std::min(waitMs, kIdleTurnMs);
    // Input on the socket, a push into the output queue or the handler's WakeTurn ends the wait
    // early; otherwise it lasts until the next due time of the connection or the handler.
    m_wake.Arm();
    FollowOutputQueue();
    if ((m_pOutputQueue && m_pOutputQueue->HasMessages()) || m_wake.TakeRaised()) {
        m_wake.Disarm();
        return {true, INVALID_SOCKET, 0};
    }
    // Unread input would end every wait at once while the handler takes none.
    return {false, IsInputPaused() ? INVALID_SOCKET : m_pSocket->GetHandle(), waitMs};
}

void CConnectionThread::WaitForNextTurn()
{
    const WaitPlan plan = PlanWait();
    if (!plan.turnNow)
        m_wake.Wait(plan.socket, plan.waitMs);
}

void CConnectionThread::Finish()
{
    if (m_pOutputQueue) {
        m_pOutputQueue->ClearPushSignal(&m_wake);
        m_pOutputQueue = nullptr;
    }
    m_pSocket->Close();
    if (m_pHandler) {
        m_pHandler->OnDisconnect();
        m_pHandler->SetTurnSignal(nullptr);
        if (m_ownsHandler)
            delete m_pHandler;
        m_pHandler = nullptr;
    } else {
        Log::Info("[%s] Connection Thread terminated prior to Connection Handler creation", m_remoteName);
    }
    m_receiveBuffer.reset();
    m_sendBuffer.reset();
    Log::Info("[%s] Connection thread terminated", m_remoteName);
}
