/*
 * Moves messages, each an ID byte and a payload, between two send queues and a RUDP link.
 * QueueMessage picks the start-up queue inside a StartUpMessages scope of this link and the
 * transmit queue otherwise; ProcessStateless empties the start-up queue first. OnReceive holds one
 * received buffer at a time, for a delay if one is set, before ProcessMessage sees it. OnLinkUp
 * enables the queues and sets exchange state 1; OnLinkDown drops what is held or queued and sets
 * it back to 0.
 */
#include "hallisto/trunking/rudplinkhandler.h"

#include "common/debuglog.h"
#include "libraries/rudp/executiv.h"
#include "libraries/rudp/rudp_protocol.h"

namespace {

// The link whose start-up exchange runs on this thread, if any.
thread_local const CRudpLinkHandler* t_startUpLink = nullptr;

} // namespace

// The previous link is saved and put back by the destructor, so scopes can nest but must end on
// the same thread in reverse order.
CRudpLinkHandler::StartUpMessages::StartUpMessages(const CRudpLinkHandler& link) : m_previous(t_startUpLink)
{
    t_startUpLink = &link;
}

CRudpLinkHandler::StartUpMessages::~StartUpMessages()
{
    t_startUpLink = m_previous;
}

CRudpLinkHandler::CRudpLinkHandler(uint32_t linkNumber, uint32_t debugId, uint32_t role)
    : m_debugId(debugId), m_linkNumber(linkNumber), m_role(role)
{
}

CRudpLinkHandler::~CRudpLinkHandler()
{
    // Unregistered first, so the task never turns a half-destroyed link; its buffers go back whole.
    Destroy_Link();
    // Only forgotten, not released: Destroy_Link has already given the buffer back.
    m_rx_buffer = nullptr;
}

bool CRudpLinkHandler::QueueMessage(uint8_t messageId, const std::vector<uint8_t>& payload)
{
    // The ID byte shares the link payload, so a message may have at most SIZE_PAYLOAD - 1 bytes of
    // its own.
    if (payload.size() + 1 > RUDP_Protocol::SIZE_PAYLOAD) {
        DebugPrintError(GetDebugFilter(), m_debugId, "[Link #%u]: ***ERROR*** Message 0x%02x of %d bytes is too long to send",
                        m_linkNumber, messageId, int(payload.size()));
        return false;
    }
    // The variable is per thread, so messages that other threads queue meanwhile still go to the
    // transmit queue.
    CMessageQueue& queue = t_startUpLink == this ? m_startUpQueue : m_transmitQueue;
    return queue.PushCopyWord(messageId, payload.data(), int32_t(payload.size()));
}

void CRudpLinkHandler::ReleaseHeldBuffer()
{
    Executive_Lock lock;
    if (m_rx_buffer != nullptr) {
        Release_Rx_Buffer(m_rx_buffer);
        // Clearing the pointer also tells an OnReceive that is inside ProcessMessage that its
        // buffer is gone.
        m_rx_buffer = nullptr;
    }
    m_processing_tout.Stop();
}

void CRudpLinkHandler::OnLinkDown()
{
    RUDP_Base::OnLinkDown();
    ReleaseHeldBuffer();
    DebugPrintWarning(GetDebugFilter(), m_debugId, "[Link #%u]: Link Down Event", m_linkNumber);
    m_startUpQueue.Clear();
    m_transmitQueue.Clear();
    SetExchangeState(0);
    SetRemoteLinkState(kRemoteLinkStateNone);
}

void CRudpLinkHandler::OnLinkUp()
{
    RUDP_Base::OnLinkUp();
    DebugPrintWarning(GetDebugFilter(), m_debugId, "[Link #%u]: Link Up Event", m_linkNumber);
    m_startUpQueue.Enable();
    m_transmitQueue.Enable();
    SetExchangeState(1);
}

// Handles messages strictly one after another: while the held one waits for its delay, later ones
// stay in the link, so their order is kept. The wait ends only on a later call.
void CRudpLinkHandler::OnReceive()
{
    RUDP_Base::OnReceive();
    for (;;) {
        // A buffer still held from an earlier call keeps its running delay; the timer starts only
        // for a newly received one.
        if (m_rx_buffer == nullptr) {
            m_rx_buffer = Receive();
            if (m_rx_buffer == nullptr)
                return;
            m_processing_tout.Start(m_processingDelay);
        }
        if (m_processingDelay != 0 && !m_processing_tout.Reached())
            return;
        m_processing_tout.Stop();
        RUDP_Buffer* buffer = m_rx_buffer;
        const uint32_t length = buffer->Get_Payload_Length();
        // A payload of 5 bytes is passed on as its ID and 4 bytes of data; an empty one is
        // released without being processed.
        if (length >= 1)
            ProcessMessage(buffer->Payload()[0], buffer->Payload() + 1, length - 1);
        // The handler may have taken the link down, which released the buffer already.
        if (m_rx_buffer == buffer) {
            Release_Rx_Buffer(buffer);
            m_rx_buffer = nullptr;
        }
    }
}

bool CRudpLinkHandler::OnReceiveTimeout()
{
    DebugPrintWarning(GetDebugFilter(), m_debugId, "[Link #%u]: Receive Timeout Event", m_linkNumber);
    return RUDP_Base::OnReceiveTimeout();
}

void CRudpLinkHandler::OnTransmitReady()
{
    RUDP_Base::OnTransmitReady();
    DebugPrintInfo(GetDebugFilter(), m_debugId, "[Link #%u]: Transmit Ready Event", m_linkNumber);
}

bool CRudpLinkHandler::OnTransmitTimeout()
{
    DebugPrintInfo(GetDebugFilter(), m_debugId, "[Link #%u]: transmit timeout", m_linkNumber);
    return RUDP_Base::OnTransmitTimeout();
}

void CRudpLinkHandler::ProcessState()
{
    if (Get_Link_State() == LINK_UP)
        ProcessExchangeState();
}

void CRudpLinkHandler::ProcessStateless()
{
    if (Get_Link_State() != LINK_UP)
        return;
    // One message goes out per call, and ordinary messages wait until the start-up queue is empty.
    if (m_startUpQueue.HasMessages())
        SendFront(m_startUpQueue);
    else if (m_transmitQueue.HasMessages())
        SendFront(m_transmitQueue);
}

void CRudpLinkHandler::SendFront(CMessageQueue& queue)
{
    RUDP_Buffer* buffer = Get_Tx_Buffer();
    // The message has not been taken from the queue yet, so a later call can try it again.
    if (buffer == nullptr) {
        DebugPrintError(GetDebugFilter(), m_debugId, "[Link #%u]: ****ERROR****: Unable to Allocate Transmit Buffer",
                        m_linkNumber);
        return;
    }
    // The legacy form is u16 ID, u16 parameter, u32 length, payload: the ID byte and the payload
    // are what the link carries.
    uint8_t frame[CMessageQueue::kLegacyOverheadBytes + RUDP_Protocol::SIZE_PAYLOAD];
    const int32_t written = queue.SerializeFront(CMessageQueue::kLegacyForm, frame, sizeof frame);
    if (written < CMessageQueue::kLegacyOverheadBytes) {
        // QueueMessage admits nothing longer than a link message; the empty buffer goes back.
        queue.PopFront();
        Transmit(buffer);
        return;
    }
    // The ID's low byte comes first, and QueueMessage takes only 8-bit IDs, so this byte is the
    // whole ID.
    const uint8_t messageId = frame[0];
    buffer->Append_Payload(&messageId, 1);
    // For a 10-byte payload written is 8 + 10 = 18, and the link carries 1 + 10 = 11 bytes.
    buffer->Append_Payload(frame + CMessageQueue::kLegacyOverheadBytes, uint32_t(written - CMessageQueue::kLegacyOverheadBytes));
    Transmit(buffer);
}
