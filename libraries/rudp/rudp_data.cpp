// Data transfer on an up link: DATA and NOP with consecutive sequence numbers, cumulative
// acknowledgement, the receive window, in-sequence delivery, re-transmission and the keep-alive.

#include "libraries/rudp/rudp.h"

#include "common/debuglog.h"
#include "libraries/rudp/executiv.h"
#include "libraries/rudp/rudp_timers.h"
#include "libraries/rudp/rudp_trace.h"

#include <algorithm>

using namespace RUDP_Protocol;

// Handles a sequenced message or bare acknowledgement on an up link. The receive side comes first,
// so user code runs on delivery before the acknowledgement is looked at. Because any user
// operation may take the link down, the state is tested again after each step that can call one.
void RUDP_Base::Receive_Up_Data(const RUDP_Buffer& message)
{
    if (message.Get_Dest() != m_srcid)
        return;
    const uint8_t flags = message.Get_Flags();
    const uint16_t d = seqno_difference(message.Get_Seqno(), m_rx_ack_seqno);
    const uint32_t w = window();
    if (flags & FLAG_DATA)
        Receive_Data(message, d, w);
    else if (flags & FLAG_NOP)
        Receive_Nop(message, d, w);
    // A user operation called on delivery may have taken the link down.
    if (m_link_state != LINK_UP)
        return;
    if (m_rx_ack_list.Holds(seqno_next(m_rx_ack_seqno)))
        Deliver();
    if (m_link_state != LINK_UP)
        return;
    // Sampled before the acknowledgement is processed, so OnTransmitReady() is called on the
    // change from not ready to ready and not on every message.
    const bool wasReady = transmit_ready();
    if (flags & FLAG_ACK)
        Process_Ackno(message);
    if (!wasReady && transmit_ready())
        OnTransmitReady();
    // OnTransmitReady() may have changed the state, hence the new test. The timeout is stopped
    // before the user is asked, so one expiry asks once; a true answer ends the link.
    if (m_link_state == LINK_UP && m_tx_window_none_tout.Reached()) {
        m_tx_window_none_tout.Stop();
        if (OnTransmitTimeout()) {
            Send_Kill();
            Reset();
        }
    }
}

// Only ever brings the acknowledgement forward; a timeout that is already due sooner is left
// alone.
void RUDP_Base::Lower_Delayed_Ack()
{
    if (m_rx_ack_tout.Remaining() > RUDP_Timers::REPEAT_ACK)
        m_rx_ack_tout.Start(RUDP_Timers::REPEAT_ACK);
}

// Sorts DATA by d, its distance ahead of the last number received in sequence. With m_rx_ack_seqno
// 0xFFFF and w 4, number 0x0000 has d 1 and is delivered at once, and 0x0001 has d 2 and is held.
// Number 0xFFFE gives d 0xFFFF, which is beyond the window.
void RUDP_Base::Receive_Data(const RUDP_Buffer& message, uint16_t d, uint32_t w)
{
    const uint16_t seq = message.Get_Seqno();
    m_statistics.rx_data.Add();
    if (d == 0 || d > w) {
        // Measured backwards, a recent duplicate is a small distance. The peer is repeating what
        // was already received, so its acknowledgement is hurried; anything farther away is
        // counted as stale and gets no reply.
        if (seqno_difference(m_rx_ack_seqno, seq) < m_free_pool_size) {
            m_statistics.rx_data_rereceived.Add();
            Lower_Delayed_Ack();
        } else {
            m_statistics.rx_data_stale.Add();
        }
    } else if (Replace_Held(message)) {
        m_statistics.rx_data_rereceived.Add();
    } else {
        if (d != 1 && !m_rx_ack_list.Holds(seqno_prev(seq)))
            m_statistics.rx_data_out_of_order.Add();
        if (!Store_Message(message, d == 1))
            m_statistics.rx_data_dropped.Add();
        else if (d == 1)
            Deliver();
    }
    // Sequenced traffic from the peer ends the handshake phase: a late START-ACK is no longer
    // answered with another UP-ACK, and one already requested is cancelled.
    m_may_reup = m_send_reup = false;
}

void RUDP_Base::Receive_Nop(const RUDP_Buffer& message, uint16_t d, uint32_t w)
{
    const uint16_t seq = message.Get_Seqno();
    // Tested before the window, so the next NOP is taken even when w is 0. It needs no buffer:
    // advancing the number is all it does, and that may release messages held behind it.
    if (d == 1) {
        m_rx_ack_seqno = seq;
        if (m_rx_ack_list.Holds(seqno_next(m_rx_ack_seqno)))
            Deliver();
        if (!m_rx_ack_tout.Is_Active())
            m_rx_ack_tout.Start(RUDP_Timers::DELAYED_ACK);
    } else if (d == 0 || d > w) {
        if (seqno_difference(m_rx_ack_seqno, seq) < m_free_pool_size)
            Lower_Delayed_Ack();
    } else if (!Replace_Held(message)) {
        // A NOP that arrives early must be held like DATA, or the gap at its number would block
        // everything after it.
        Store_Message(message, false);
    }
    m_may_reup = m_send_reup = false;
}

// Keeps at most one buffer per sequence number: a repeated message overwrites the held copy where
// it stands and takes nothing from the free pool. The times are replaced too, so the hold time
// counts from the latest copy.
bool RUDP_Base::Replace_Held(const RUDP_Buffer& message)
{
    RUDP_Buffer* held = m_rx_ack_list.Find(message.Get_Seqno());
    if (held == nullptr)
        return false;
    RUDP_Buffer* next = held->m_next;
    held->Copy_Message(message);
    held->m_next = next;
    return true;
}

bool RUDP_Base::Store_Message(const RUDP_Buffer& message, bool in_sequence)
{
    RUDP_Buffer* buffer = m_rx_free_pool.Remove();
    if (buffer == nullptr) {
        // The window accounting should make this impossible; start the held messages over.
        RUDP_INTERNAL_ERROR("no free receive buffer for a message inside the window");
        // Giving up held messages loses nothing for good, since their numbers were never
        // acknowledged and the peer still has to repeat them. Only an in-sequence message goes on
        // to take one of the freed buffers, because it can be delivered immediately.
        m_rx_free_pool.Append_List(m_rx_ack_list);
        if (!in_sequence)
            return false;
        buffer = m_rx_free_pool.Remove();
        if (buffer == nullptr)
            return false;
    }
    // The task's receive buffer stays the task's: the link keeps a copy in a buffer of its own.
    buffer->Copy_Message(message);
    m_rx_ack_list.Append(buffer);
    return true;
}

// Hands over the unbroken run that follows m_rx_ack_seqno. With 10 acknowledged and 11, 12 and 14
// held, it delivers 11 and 12 and stops at the missing 13. The held list needs no sorting, as each
// step searches by number.
void RUDP_Base::Deliver()
{
    for (;;) {
        const uint16_t next = seqno_next(m_rx_ack_seqno);
        RUDP_Buffer* buffer = m_rx_ack_list.Remove(next);
        if (buffer == nullptr)
            return;
        // Advanced before OnReceive(), so a message sent from that call already acknowledges this
        // one.
        m_rx_ack_seqno = next;
        if (!m_rx_ack_tout.Is_Active())
            m_rx_ack_tout.Start(RUDP_Timers::DELAYED_ACK);
        if (!(buffer->Get_Flags() & FLAG_DATA)) {
            // A NOP uses up a sequence number but has nothing for the user, so its buffer goes
            // straight back to the pool.
            m_rx_free_pool.Append(buffer);
            continue;
        }
        const uint32_t now = rudp_ticks();
        Add_Traced_Interval(m_statistics.RxDataHold, now - buffer->m_timestamp, "RxDataHold", m_srcid);
        // Later deliveries leave the time alone while the flag is set, so it marks the oldest
        // delivery still waiting.
        if (!m_rx_ack_pending) {
            m_rx_ack_pending = true;
            m_rx_ack_pending_since = now;
        }
        m_rx_list.Append(buffer);
        OnReceive();
        if (m_link_state != LINK_UP)
            return;
    }
}

// Puts the bookkeeping back in order when a number that should be outstanding has no buffer. All
// numbers sent so far count as acknowledged, the buffers return to the pool, and both timers stop
// because nothing is left to wait for.
void RUDP_Base::Drop_Outstanding()
{
    RUDP_INTERNAL_ERROR("oldest outstanding message missing");
    m_tx_ack_seqno = m_tx_seqno;
    m_tx_free_pool.Append_List(m_tx_ack_list);
    m_tx_retry_tout.Stop();
    m_tx_ack_tout.Stop();
}

// Looks up the oldest outstanding message by number, and moves it to the tail as a side effect: 5,
// 6, 7 becomes 6, 7, 5. Retransmit() sends in list order, so the list must not be taken as sorted.
// Null means the number has no buffer.
RUDP_Buffer* RUDP_Base::Requeue_Oldest()
{
    RUDP_Buffer* oldest = m_tx_ack_list.Remove(seqno_next(m_tx_ack_seqno));
    if (oldest != nullptr)
        m_tx_ack_list.Append(oldest);
    return oldest;
}

// Releases all messages up to the acknowledged number, then sets the retry and give-up timers by
// whether there was progress, whether FLAG_HINT is set, and how old the oldest remaining message
// is.
void RUDP_Base::Process_Ackno(const RUDP_Buffer& message)
{
    const uint16_t a = message.Get_Ackno();
    bool advanced = false;
    // Accepts only numbers between the last acknowledged and the last sent. With 0xFFFE
    // acknowledged and 0x0002 sent, 0x0000 is 2 of at most 4 steps and frees two buffers, while
    // 0xFFFD is 0xFFFF steps and frees none. A message refused here still reaches the timers and
    // the window update below.
    if (seqno_difference(a, m_tx_ack_seqno) <= seqno_difference(m_tx_seqno, m_tx_ack_seqno)) {
        while (m_tx_ack_seqno != a) {
            const uint16_t s = seqno_next(m_tx_ack_seqno);
            RUDP_Buffer* buffer = m_tx_ack_list.Remove(s);
            if (buffer == nullptr) {
                Drop_Outstanding();
                break;
            }
            if (buffer->Get_Flags() & FLAG_DATA)
                m_statistics.TxDataAck.Add(rudp_ticks() - buffer->m_timestamp);
            m_tx_free_pool.Append(buffer);
            m_tx_ack_seqno = s;
            advanced = true;
        }
    }
    if (m_tx_ack_seqno == m_tx_seqno) {
        m_tx_retry_tout.Stop();
        m_tx_ack_tout.Stop();
    } else if (message.Get_Flags() & FLAG_HINT) {
        if (advanced) {
            m_tx_retry_tout.Start(RUDP_Timers::FIRST_RETRY);
            m_tx_ack_tout.Start(RUDP_Timers::GIVE_UP);
        } else if (m_tx_retry_tout.Remaining() < RUDP_Timers::SOON_RETRY) {
            // With FLAG_HINT and no progress the retry is only ever put off, never hastened.
            m_tx_retry_tout.Start(RUDP_Timers::SOON_RETRY);
        }
    } else if (RUDP_Buffer* oldest = Requeue_Oldest(); oldest == nullptr) {
        Drop_Outstanding();
    } else if (rudp_ticks() - oldest->m_timestamp < RUDP_Timers::TOO_SOON_AGE) {
        if (advanced) {
            m_tx_retry_tout.Start(RUDP_Timers::FIRST_RETRY);
            m_tx_ack_tout.Start(RUDP_Timers::GIVE_UP);
        } else {
            // The age counts from the first sending, so this acknowledgement may have left the
            // peer before the message arrived. Both timers are raised to a minimum instead of
            // sending again at once.
            DebugPrint("RUDP link %u: too soon for acknowledgment pending by %s: 0x%04x-0x%04x", m_srcid, Peer_Text(),
                       seqno_next(m_tx_ack_seqno), m_tx_seqno);
            if (m_tx_retry_tout.Remaining() < RUDP_Timers::SOON_RETRY)
                m_tx_retry_tout.Start(RUDP_Timers::SOON_RETRY);
            if (m_tx_ack_tout.Remaining() < RUDP_Timers::TOO_SOON_GIVE_UP)
                m_tx_ack_tout.Start(RUDP_Timers::TOO_SOON_GIVE_UP);
        }
    } else if (advanced) {
        if (m_tx_retry_tout.Remaining() < RUDP_Timers::SOON_RETRY)
            m_tx_retry_tout.Start(RUDP_Timers::SOON_RETRY);
        // Progress renews the full give-up time. The repeated acknowledgement handled below does
        // not, so a peer that answers without advancing still times out.
        m_tx_ack_tout.Start(RUDP_Timers::GIVE_UP);
    } else if (m_tx_retry_tout.Remaining() > RUDP_Timers::SOON_RETRY) {
        // A repeated acknowledgement: the outstanding messages go out again soon.
        m_tx_retry_tout.Start(RUDP_Timers::SOON_RETRY);
    }
    Update_Tx_Window(message.Get_Window());
}

bool RUDP_Base::Send_Sequenced(RUDP_Buffer& buffer)
{
    // Written on every sending, repeats included, so the message carries the current receive
    // state. That makes a separate acknowledgement needless, and its timer is stopped.
    buffer.Set_Ackno(m_rx_ack_seqno);
    buffer.Set_Window(uint8_t(window()));
    m_rx_ack_tout.Stop();
    return buffer.Send_To(m_connect_netaddr) == int(buffer.Get_Length());
}

// Gives the message its number and first-send time and makes it outstanding. It joins the list
// even when sending failed, so the retry timer covers that case as well.
bool RUDP_Base::Send_First(RUDP_Buffer& buffer)
{
    m_tx_seqno = seqno_next(m_tx_seqno);
    buffer.Set_Seqno(m_tx_seqno);
    buffer.m_timestamp = rudp_ticks();
    const bool whole = Send_Sequenced(buffer);
    m_may_reup = false;
    m_nop_tout.Start(RUDP_Timers::KEEP_ALIVE);
    m_tx_ack_list.Append(&buffer);
    // A running timer belongs to earlier outstanding messages; restarting it here would let steady
    // sending postpone their retry indefinitely.
    if (!m_tx_retry_tout.Is_Active()) {
        m_tx_retry_tout.Start(RUDP_Timers::FIRST_RETRY);
        m_tx_ack_tout.Start(RUDP_Timers::GIVE_UP);
    }
    return whole;
}

void RUDP_Base::Retransmit()
{
    m_tx_retry_tout.Stop();
    RUDP_Buffer_List outstanding;
    // The loop puts each buffer back on m_tx_ack_list, so it must drain a separate list or it
    // would never end. Numbers and m_timestamp stay as they were, so age is still measured from
    // the first sending.
    outstanding.Append_List(m_tx_ack_list);
    while (RUDP_Buffer* buffer = outstanding.Remove()) {
        const bool whole = Send_Sequenced(*buffer);
        if (buffer->Get_Flags() & FLAG_DATA) {
            m_statistics.tx_data.Add();
            m_statistics.tx_data_retransmitted.Add();
            if (!whole)
                m_statistics.tx_data_failed.Add();
        }
        m_may_reup = false;
        m_nop_tout.Start(RUDP_Timers::KEEP_ALIVE);
        if (!m_tx_retry_tout.Is_Active())
            m_tx_retry_tout.Start(RUDP_Timers::RETRANSMIT_RETRY);
        m_tx_ack_list.Append(buffer);
    }
    Ack_Sent();
}

void RUDP_Base::Transmit_Queued()
{
    // Messages in flight, correct across the wrap: 0x0001 sent and 0xFFFF acknowledged makes 2,
    // and a window of 5 leaves room for 3. The test below also keeps the unsigned subtraction from
    // going below zero.
    const uint32_t outstanding = seqno_difference(m_tx_seqno, m_tx_ack_seqno);
    if (m_tx_list.Is_Empty() || outstanding >= m_tx_window)
        return;
    uint32_t room = m_tx_window - outstanding;
    bool sent = false;
    while (room > 0) {
        RUDP_Buffer* buffer = m_tx_list.Remove();
        if (buffer == nullptr)
            break;
        // DATA without payload is not a valid message, so such a buffer is recycled without using
        // a number or any room.
        if (buffer->Get_Length() <= SIZE_HEADER) {
            m_tx_free_pool.Append(buffer);
            continue;
        }
        m_statistics.tx_data.Add();
        if (!Send_First(*buffer))
            m_statistics.tx_data_failed.Add();
        --room;
        sent = true;
    }
    if (sent)
        Ack_Sent();
}

// The keep-alive takes a number and stays outstanding until acknowledged, so a silent peer is
// found by the ordinary give-up timer. It does not consult m_tx_window. False means that no free
// buffer was left.
bool RUDP_Base::Send_Nop()
{
    RUDP_Buffer* buffer = m_tx_free_pool.Remove();
    if (buffer == nullptr)
        return false;
    buffer->Init(uint8_t(m_destid), uint8_t(m_srcid), FLAG_NOP);
    Send_First(*buffer);
    Ack_Sent();
    return true;
}

// Runs the timers of an up link and returns how long the caller may wait. Retries go before queued
// messages, and a separate acknowledgement comes after both, since either may already have carried
// it and stopped its timer.
uint32_t RUDP_Base::Service_Up(uint32_t wait)
{
    if (!m_tx_ack_list.Is_Empty() && !m_tx_ack_tout.Reached()) {
        const RUDP_Buffer* oldest = Requeue_Oldest();
        if (oldest == nullptr || rudp_ticks() - oldest->m_timestamp > RUDP_Timers::OLDEST_AGE_LIMIT) {
            rudp_trace("RUDP link %u: oldest outstanding message %s\r\n", m_srcid, oldest ? "too old" : "missing");
            // Expires the give-up timer on purpose, so both failures leave through the block
            // below.
            m_tx_ack_tout.Start(0);
        }
    }
    if (m_tx_ack_tout.Reached()) {
        DebugPrint("RUDP link %u: timed out waiting to receive from %s: ACK 0x%04x-0x%04x", m_srcid, Peer_Text(),
                   seqno_next(m_tx_ack_seqno), m_tx_seqno);
        Reset();
        return Min_Remaining(wait, m_tx_retry_tout);
    }
    if (m_send_reup) {
        m_send_reup = false;
        Send_Control(FLAG_UP, true);
        m_nop_tout.Start(RUDP_Timers::KEEP_ALIVE);
    }
    if (m_tx_retry_tout.Reached())
        Retransmit();
    Transmit_Queued();
    if (m_rx_ack_tout.Reached()) {
        m_rx_ack_tout.Stop();
        Send_Control(0, true);
        Ack_Sent();
        m_may_reup = false;
    }
    if (m_nop_tout.Reached()) {
        m_nop_tout.Stop();
        if (!Send_Nop()) {
            Send_Kill();
            Reset();
            return Min_Remaining(wait, m_tx_retry_tout);
        }
    }
    if (m_rx_window_none_tout.Reached()) {
        m_rx_window_none_tout.Stop();
        if (OnReceiveTimeout()) {
            Send_Kill();
            Reset();
            return Min_Remaining(wait, m_tx_retry_tout);
        }
    }
    return std::min({wait, m_tx_retry_tout.Remaining(), m_tx_ack_tout.Remaining(), m_rx_ack_tout.Remaining(),
                     m_nop_tout.Remaining()});
}
