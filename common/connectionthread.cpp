#include "common/connectionthread.h"

#include "common/applicationmessages.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/messageframe.h"
#include "platform/clock.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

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
    : m_pSocket(socket), m_ownsSocket(ownsSocket), m_bufferSize(kDefaultBufferSize), m_pServices(services),
      m_fromConfiguredPeer(services && services->IsConfiguredPeer(socket->GetRemoteAddress())),
      m_strangerLines(socket->GetRemoteAddress())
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
    m_accepted = false;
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
    handler->m_pConnection = this;
    handler->OnConnect();
    if (!handler->IsAwaitingLogin())
        m_preLoginPlace.Release();
    if (bufferSize != m_bufferSize) {
        m_requestedSize = bufferSize;
        m_resizePending = true;
    }
}

void CConnectionThread::HoldBudget(CConnectionBudget::CTicket ticket)
{
    m_budgetTicket = std::move(ticket);
    m_budgetTicket.SetEvictor([this] { EndSoon(); });
}

void CConnectionThread::HoldPreLoginPlace(CFairShareCap::CPlace place)
{
    m_preLoginPlace = std::move(place);
    m_preLoginPlace.SetEvictor([this] { EndSoon(); });
    m_nameDeadline.Start(kNameDeadlineMs);
}

void CConnectionThread::NoteUpdateBlockSent(uint16_t component, uint16_t block, size_t components, uint64_t offerBytes)
{
    const size_t followed = std::min(components, kFollowedComponents);
    if (!m_pHandler || component >= followed)
        return;
    if (m_nextUpdateBlock.size() < followed)
        m_nextUpdateBlock.resize(followed, 0);
    uint16_t& next = m_nextUpdateBlock[component];
    if (block != next)
        return;
    ++next;
    m_pHandler->ExtendLoginDeadline(offerBytes);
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

CDebugLineSink* CConnectionThread::DebugLineSink()
{
    CDebugLineSink* const strangers = m_accepted ? &m_strangerLines : nullptr;
    if (m_pHandler && !m_pHandler->IsAwaitingLogin())
        return m_pHandler->HasLoggedIn() ? m_pHandler->GetDebugLineSink(strangers) : nullptr;
    return m_pHandler || !m_fromConfiguredPeer ? strangers : nullptr;
}

void CConnectionThread::CRoutedDebugLines::TakeLine(std::string_view line)
{
    if (CDebugLineSink* sink = m_connection.DebugLineSink())
        sink->TakeLine(line);
    else
        WriteDebugLineOutsideBudget([line] { OutputDebugText(line); });
}

bool CConnectionThread::Begin()
{
    const CScopedDebugLineSink debugLines(m_routedLines);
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
    m_framesHeldBack = false;
    m_pending = 0;
    m_sendOffset = 0;
    m_sendLength = 0;
    return true;
}

void CConnectionThread::End()
{
    {
        // Chosen before the handler goes: its session's last lines are where its others went.
        const CDebugLineScope debugLines(*this);
        Finish();
    }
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
    // The start of a frame may be waiting in the receive buffer, frames the peer has not yet
    // taken in the send buffer.
    if (m_pending != 0)
        std::memcpy(receive.get(), m_receiveBuffer.get(), m_pending);
    if (HasUnsentOutput())
        std::memcpy(send.get(), m_sendBuffer.get() + m_sendOffset, m_sendLength - m_sendOffset);
    m_sendLength -= m_sendOffset;
    m_sendOffset = 0;
    m_receiveBuffer = std::move(receive);
    m_sendBuffer = std::move(send);
    m_bufferSize = size;
    return true;
}

CConnectionThread::TurnEnd CConnectionThread::Turn()
{
    const CScopedDebugLineSink debugLines(m_routedLines);
    // Frames that came before the handler paused go first, then what the socket holds.
    if (m_framesHeldBack && !IsInputPaused())
        ParsePending();
    if (IsInputPaused())
        m_inputMayWait = true;
    else if (ReceiveAndParse() == TurnEnd::Close)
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
    // A peer that sends (keep-alives, say) but takes nothing would hold its output for ever.
    if (HasUnsentOutput() && m_outputStallTimer.IsExpired()) {
        Log::Info("[%s] Closing connection: the peer took none of its output for %u ms", m_remoteName,
                  m_outputStallTimer.GetInterval());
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
    m_inputMayWait = received > 0 && uint32_t(received) == room;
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
    m_framesHeldBack = false;
    while (m_pending - offset >= headerLength) {
        // A handler that can take no more (its output is over its bound) gets the rest later.
        if (IsInputPaused()) {
            m_framesHeldBack = true;
            m_inputMayWait = true;
            break;
        }
        const uint8_t* frame = buffer + offset;
        const uint32_t available = m_pending - offset;
        if (framed && ReadLe32(frame) != CMessageQueue::kFrameStartMarker) {
            if (uint32_t heldBack = 0; ::AllowPeerLine(m_frameErrors, m_remoteAddress, heldBack))
                Log::Error("[%s] ***ERROR*** Message Start Marker invalid ... Discarding %d bytes (%u frame errors held back)",
                           m_remoteName, available, heldBack);
            Discard();
            return;
        }
        const uint16_t messageId = ReadLe16(frame + (framed ? offsetof(MessageFrameHeader, messageId) : 0));
        const uint16_t parameter = ReadLe16(frame + (framed ? offsetof(MessageFrameHeader, parameter) : 2));
        const uint32_t totalLength = ReadLe32(frame + 4);
        if (totalLength < minimumLength || totalLength > m_bufferSize) {
            if (uint32_t heldBack = 0; ::AllowPeerLine(m_frameErrors, m_remoteAddress, heldBack))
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
            if (uint32_t heldBack = 0; ::AllowPeerLine(m_frameErrors, m_remoteAddress, heldBack))
                Log::Error("[%s] ***ERROR*** Message Stop Marker invalid ... Discarding %d bytes (%u frame errors held back)",
                           m_remoteName, available, heldBack);
            Discard();
            return;
        }
        if (messageId == KEEP_ALIVE_MESSAGE_ID)
            LogKeepAlive(parameter);
        else
            Deliver(messageId, parameter, frame + headerLength, totalLength - minimumLength);
        offset += totalLength;
    }
    m_pending -= offset;
    if (m_pending != 0 && offset != 0)
        std::memmove(buffer, buffer + offset, m_pending);
}

void CConnectionThread::LogKeepAlive(uint16_t parameter)
{
    // A session from anyone that needs no login writes its lines as they come; its keep-alives, which
    // it sends as fast as it likes, stay within the strangers' share all the same.
    std::optional<CScopedDebugLineSink> strangers;
    if (m_accepted && !m_fromConfiguredPeer && !DebugLineSink())
        strangers.emplace(m_strangerLines);
    Log::Detail("[%s] Received Keep Alive ... Auto Disconnect Check Time: %d", m_remoteName, parameter);
}

bool CConnectionThread::IsInputPaused() const
{
    if (!m_pHandler)
        return false;
    if (m_preLoginPlace) {
        const CMessageQueue* queue = m_pHandler->GetOutputQueue();
        if (queue && queue->GetQueuedBytes() >= kPreLoginOutputBytes)
            return true;
    }
    return m_pHandler->IsInputPaused();
}

void CConnectionThread::Discard()
{
    m_pending = 0;
}

void CConnectionThread::Deliver(uint16_t messageId, uint16_t parameter, const uint8_t* payload, uint32_t length)
{
    if (m_pServices)
        m_pServices->OnApplicationMessage(*this, messageId, payload, length);
    if (m_pHandler)
        m_pHandler->OnMessage(messageId, parameter, payload, length);
}

bool CConnectionThread::SettleLogin()
{
    // Given back first: once released, no newcomer ends the connection through it.
    m_preLoginPlace.Release();
    int bound = 0;
    if (const std::string credential = m_pHandler ? m_pHandler->GetSettlingCredential(bound) : std::string();
        !credential.empty())
        m_budgetTicket.Settle(credential, bound, m_pHandler->GetSettlingPayer());
    // A newcomer that took either place before has ended the connection.
    return !m_closing.load(std::memory_order_acquire);
}

void CConnectionThread::HandlerTurn()
{
    if (!m_pHandler) {
        if (m_preLoginPlace && m_nameDeadline.IsExpired() && !m_closing.load(std::memory_order_acquire)) {
            if (uint32_t heldBack = 0; AllowPeerLine(heldBack))
                Log::Warning("[%s] Connection closed: no known application named within %u ms of the connection "
                             "(%u such lines held back)",
                             m_remoteName, kNameDeadlineMs, heldBack);
            SetClosing();
        }
        return;
    }
    m_pHandler->OnPoll();
    m_pHandler->OnIdle();
    if (m_pHandler->IsLoginOverdue() && !m_closing.load(std::memory_order_acquire)) {
        if (uint32_t heldBack = 0; m_pHandler->AllowPeerLine(heldBack))
            Log::Warning("[%s] Connection closed: no login within %u ms of the application ID (%u such lines held back)",
                         m_remoteName, CConnectionHandler::kLoginDeadlineMs, heldBack);
        SetClosing();
    }
    // Logged in: the connection leaves those not logged in; settled by its credential's live
    // session (or its pool), it is never ended for a newcomer.
    if (m_pHandler->HasLoggedIn() && m_preLoginPlace)
        m_preLoginPlace.Release();
    int bound = 0;
    if (const std::string credential = m_pHandler->GetSettlingCredential(bound); credential.empty()) {
        if (m_budgetTicket.IsSettled())
            m_budgetTicket.Unsettle();
    } else if (!m_budgetTicket.IsSettled()) {
        m_budgetTicket.Settle(credential, bound, m_pHandler->GetSettlingPayer());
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
    if (m_pHandler) {
        FollowOutputQueue();
        if (m_pOutputQueue && m_pOutputQueue->HasMessages())
            FillSendBuffer(*m_pOutputQueue);
    }
    if (!HasUnsentOutput())
        return false;
    Flush();
    return true;
}

void CConnectionThread::FillSendBuffer(CMessageQueue& queue)
{
    uint8_t* buffer = m_sendBuffer.get();
    if (!HasUnsentOutput()) {
        m_sendOffset = 0;
        m_sendLength = 0;
    } else if (m_sendOffset > m_bufferSize / 2) {
        // Unsent frames move to the front once the peer has taken half the buffer.
        std::memmove(buffer, buffer + m_sendOffset, m_sendLength - m_sendOffset);
        m_sendLength -= m_sendOffset;
        m_sendOffset = 0;
    }
    while (queue.HasMessages()) {
        const int32_t written = queue.SerializeFront(m_form, buffer + m_sendLength, int32_t(m_bufferSize - m_sendLength));
        if (written <= 0)
            break;
        m_sendLength += uint32_t(written);
    }
    if (m_sendLength == 0 && queue.HasMessages()) {
        // The front message is larger than the whole buffer and would block the queue for good.
        Log::Error("[%s] ***ERROR*** Message larger than the connection buffer (%d bytes) discarded", m_remoteName,
                   m_bufferSize);
        queue.PopFront();
    }
}

void CConnectionThread::SendKeepAliveIfDue()
{
    const bool due = m_keepAliveTimer.IsActive() && m_keepAliveTimer.IsExpired();
    // While output waits for room the peer hears from this side as soon as it reads.
    if ((!due && !m_keepAliveNow) || HasUnsentOutput())
        return;
    m_keepAliveNow = false;
    uint8_t* frame = m_sendBuffer.get();
    WriteLe32(frame, CMessageQueue::kFrameStartMarker);
    WriteLe32(frame + 4, CMessageQueue::kFrameOverheadBytes);
    WriteLe32(frame + 8, 0);
    WriteLe16(frame + 12, KEEP_ALIVE_MESSAGE_ID);
    WriteLe16(frame + 14, uint16_t(m_receiveTimer.GetInterval()));
    WriteLe32(frame + 16, CMessageQueue::kFrameStopMarker);
    m_sendOffset = 0;
    m_sendLength = CMessageQueue::kFrameOverheadBytes;
    Log::Info("[%s] Keep Alive message sent to prevent connection timeout!", m_remoteName);
    m_keepAliveTimer.Restart();
    Flush();
}

void CConnectionThread::Flush()
{
    while (HasUnsentOutput()) {
        const uint32_t left = m_sendLength - m_sendOffset;
        const int sent = m_pSocket->Send(m_sendBuffer.get() + m_sendOffset, left);
        if (sent == -WSAEWOULDBLOCK || sent == 0) {
            if (sent == 0)
                Log::Error("[%s] ***ERROR*** Socket send sent zero bytes", m_remoteName);
            // The rest waits for room; its frames stay whole.
            if (!m_outputStallTimer.IsActive())
                m_outputStallTimer.Start(m_receiveTimer.GetInterval());
            return;
        }
        if (sent < 0) {
            if (uint32_t heldBack = 0; AllowSocketErrorLine(heldBack))
                Log::Error("[%s] ***ERROR*** Socket send failure: %d (%u socket errors held back)", m_remoteName, -sent,
                           heldBack);
            SetClosing();
            return;
        }
        // Progress counts as a sign of life from the peer.
        if (uint32_t(sent) < left)
            m_receiveTimer.Restart();
        m_keepAliveTimer.Restart();
        m_outputStallTimer.Start(m_receiveTimer.GetInterval());
        m_sendOffset += uint32_t(sent);
    }
    m_sendOffset = 0;
    m_sendLength = 0;
    m_outputStallTimer.Stop();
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
    uint32_t due = m_receiveTimer.Remaining();
    if (HasUnsentOutput()) {
        // No keep-alive while output waits for room, but an end when none comes.
        due = std::min(due, m_outputStallTimer.Remaining());
    } else if (m_keepAliveNow) {
        return 0;
    } else if (m_keepAliveTimer.IsActive()) {
        due = std::min(due, m_keepAliveTimer.IsExpired() ? kIdleTurnMs : m_keepAliveTimer.Remaining());
    }
    if (m_pHandler)
        due = std::min({due, m_pHandler->NextTurnDueMs(), m_pHandler->LoginDeadlineDueMs()});
    else if (m_preLoginPlace)
        due = std::min(due, m_nameDeadline.Remaining());
    // A replacement clock need not pass with real time: its due times say nothing about how
    // long to wait.
    if (IsClockReplaced())
        due = std::min(due, kIdleTurnMs);
    return std::min(due, kLongestWaitMs);
}

CConnectionThread::WaitPlan CConnectionThread::PlanWait()
{
    const SOCKET socket = m_pSocket->GetHandle();
    // Closed by this turn (the handler factory refused the peer): no wait before the end.
    if (m_closing.load(std::memory_order_acquire))
        return {true, socket, 0, false, false};
    // Buffers are replaced only while they hold no part of a frame.
    if (m_resizePending && m_pending == 0 && !HasUnsentOutput()) {
        m_resizePending = false;
        if (!AllocateBuffers(m_requestedSize)) {
            SetClosing();
            return {true, socket, 0, false, false};
        }
    }
    // Input held back while the handler was paused, which no event reports.
    if (m_inputMayWait && !IsInputPaused())
        return {true, socket, 0, false, false};
    // The rest of an incomplete frame comes as input, or the receive time-out ends the wait.
    uint32_t waitMs = NextTurnDueMs();
    const bool forOutput = HasUnsentOutput();
    // Nothing wakes the connection when a paused handler can take input again, unless output
    // moving on does.
    if (IsInputPaused() && !forOutput)
        waitMs = std::min(waitMs, kIdleTurnMs);
    // Input on the socket, room for waiting output, a push into the output queue or the
    // handler's WakeTurn ends the wait early; otherwise it lasts until the next due time of the
    // connection or the handler.
    m_wake.Arm();
    FollowOutputQueue();
    // Queued messages wait while earlier output waits for room.
    if ((!forOutput && m_pOutputQueue && m_pOutputQueue->HasMessages()) || m_wake.TakeRaised()) {
        m_wake.Disarm();
        return {true, socket, 0, false, false};
    }
    // Unread input would end every wait at once while the handler takes none.
    return {false, socket, waitMs, !IsInputPaused(), forOutput};
}

void CConnectionThread::WaitForNextTurn()
{
    const WaitPlan plan = PlanWait();
    if (!plan.turnNow)
        m_wake.Wait(plan.socket, plan.waitMs, plan.forInput, plan.forOutput);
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
        m_pHandler->m_pConnection = nullptr;
        if (m_ownsHandler)
            delete m_pHandler;
        m_pHandler = nullptr;
    } else {
        Log::Info("[%s] Connection Thread terminated prior to Connection Handler creation", m_remoteName);
    }
    m_receiveBuffer.reset();
    m_sendBuffer.reset();
    // Before the connection's object goes: an evictor running now is waited for, and none runs after.
    m_preLoginPlace.Release();
    m_budgetTicket.Release();
    Log::Info("[%s] Connection thread terminated", m_remoteName);
}
