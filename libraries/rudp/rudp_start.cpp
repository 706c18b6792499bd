// Link establishment: the START, START-ACK, UP-ACK exchange per link state, its timers, and the
// handshake messages that reach an up link late.

#include "libraries/rudp/rudp.h"

#include "common/debuglog.h"
#include "libraries/rudp/executiv.h"
#include "libraries/rudp/rudp_seqno_source.h"
#include "libraries/rudp/rudp_timers.h"
#include "platform/socket.h"

#include <algorithm>

using namespace RUDP_Protocol;

uint32_t RUDP_Base::Min_Remaining(uint32_t wait, const Timeout& a) const
{
    return std::min(wait, a.Remaining());
}

uint32_t RUDP_Base::Min_Remaining(uint32_t wait, const Timeout& a, const Timeout& b) const
{
    return std::min({wait, a.Remaining(), b.Remaining()});
}

// Does the work due in the current state and returns how long the caller may wait, at most `wait`.
// Receiving only records a state such as LINK_START_ACK or LINK_START_UP; the answer itself is
// sent from here.
uint32_t RUDP_Base::Service(uint32_t wait)
{
    switch (m_link_state) {
    case LINK_START:
        return Service_Start(wait);
    case LINK_STARTED:
        return Service_Started(wait);
    case LINK_START_UP:
        Send_Control(FLAG_UP, true);
        m_tx_retry_tout.Stop();
        m_tx_ack_tout.Stop();
        // The UP-ACK is sent once and may be lost; this lets Receive_Up() answer a repeated
        // START-ACK. It is set before Link_Up(), because a sequenced message sent from OnLinkUp()
        // has to be able to clear it.
        m_may_reup = true;
        Link_Up();
        return wait;
    case LINK_START_ACK:
        Send_Control(FLAG_START, true);
        m_tx_retry_tout.Start(RUDP_Timers::RESEND_START);
        m_tx_ack_tout.Start(RUDP_Timers::GIVE_UP);
        m_link_state = LINK_START_ACKED;
        return Min_Remaining(wait, m_tx_ack_tout, m_tx_retry_tout);
    case LINK_START_ACKED:
        return Service_Start_Acked(wait);
    case LINK_UP:
        return Service_Up(wait);
    default:
        return wait;
    }
}

void RUDP_Base::Link_Up()
{
    m_statistics.New_Period();
    m_link_state = LINK_UP;
    OnLinkUp();
    // OnLinkUp() may already have taken the link down, and then no keep-alive may be started.
    if (m_link_state == LINK_UP)
        m_nop_tout.Start(RUDP_Timers::KEEP_ALIVE);
}

void RUDP_Base::Send_Start()
{
    // Port 0 means that no peer address is known yet. The link still passes through its start
    // states and can be reached by a START from outside.
    if (m_connect_netaddr.port == 0)
        return;
    RUDP_Buffer message;
    // Addressed to a service, since the peer's link id is learned only from its answer.
    message.Init(uint8_t(m_connect_service), uint8_t(m_srcid), FLAG_START);
    message.Set_Seqno(m_tx_seqno);
    // Filled in without FLAG_ACK, so the peer does not take it as an acknowledgement.
    message.Set_Ackno_Field(m_rx_ack_seqno);
    message.Set_Window(uint8_t(window()));
    for (uint32_t i = 0; i < m_proxy_count; ++i) {
        // Address and port make up one 6-byte entry; two proxies give a payload of 12 bytes.
        message.Append_Payload(&m_proxy_netaddr[i].ip_addr, 4);
        message.Append_Payload(&m_proxy_netaddr[i].port, 2);
    }
    message.Send_To(m_connect_netaddr);
}

uint32_t RUDP_Base::Service_Start(uint32_t wait)
{
    if (m_tx_retry_tout.Reached()) {
        m_tx_seqno = Initial_Seqno();
        // The START itself counts as one outstanding number: if it is 0, the last acknowledged
        // becomes 0xFFFF. The START-ACK must name this number, and the first DATA or NOP then uses
        // the one after it.
        m_tx_ack_seqno = seqno_prev(m_tx_seqno);
        Send_Start();
        m_tx_retry_tout.Start(RUDP_Timers::RESEND_START);
        m_tx_ack_tout.Start(RUDP_Timers::GIVE_UP);
        m_link_state = LINK_STARTED;
    }
    return Min_Remaining(wait, m_tx_retry_tout);
}

uint32_t RUDP_Base::Service_Started(uint32_t wait)
{
    // In this state the acknowledgement timer serves as the answer delay set by Receive_Started()
    // when both sides sent START. While it runs, neither repeating nor giving up is considered.
    if (m_rx_ack_tout.Is_Active()) {
        if (!m_rx_ack_tout.Reached())
            return Min_Remaining(wait, m_rx_ack_tout);
        m_rx_ack_tout.Stop();
        Send_Control(FLAG_START, true);
        m_tx_retry_tout.Start(RUDP_Timers::RESEND_START);
        m_tx_ack_tout.Start(RUDP_Timers::GIVE_UP);
        m_link_state = LINK_START_ACKED;
        return Min_Remaining(wait, m_tx_ack_tout, m_tx_retry_tout);
    }
    if (m_tx_ack_tout.Reached()) {
        // After a pause the attempt begins again in Service_Start(), with a fresh initial number.
        // The repeats below keep the number of the current attempt.
        m_tx_retry_tout.Start(RUDP_Timers::FIRST_START);
        m_tx_ack_tout.Stop();
        m_link_state = LINK_START;
        return Min_Remaining(wait, m_tx_retry_tout);
    }
    if (m_tx_retry_tout.Reached()) {
        Send_Start();
        m_tx_retry_tout.Start(RUDP_Timers::RESEND_START);
    }
    return Min_Remaining(wait, m_tx_ack_tout, m_tx_retry_tout);
}

uint32_t RUDP_Base::Service_Start_Acked(uint32_t wait)
{
    if (m_tx_ack_tout.Reached()) {
        m_tx_retry_tout.Start(RUDP_Timers::FIRST_START);
        m_tx_ack_tout.Stop();
        // The window learned from the peer ends with the attempt, so the next one starts from a
        // single message.
        Close_Tx_Window_None();
        m_tx_window = 1;
        m_link_state = LINK_START;
        Return_To_Accept_Address();
        return Min_Remaining(wait, m_tx_retry_tout);
    }
    if (m_tx_retry_tout.Reached()) {
        Send_Control(FLAG_START, true);
        m_tx_retry_tout.Start(RUDP_Timers::RESEND_START);
    }
    return Min_Remaining(wait, m_tx_ack_tout, m_tx_retry_tout);
}

void RUDP_Base::Process_Message(const RUDP_Buffer& message)
{
    switch (m_link_state) {
    case LINK_START:
        Receive_Start(message);
        break;
    case LINK_STARTED:
        Receive_Started(message);
        break;
    case LINK_START_UP:
        Receive_Start_Up(message);
        break;
    case LINK_START_ACK:
        Receive_Start_Ack(message);
        break;
    case LINK_START_ACKED:
        Receive_Start_Acked(message);
        break;
    case LINK_UP:
        Receive_Up(message);
        break;
    default:
        break;
    }
}

// Accepts a plain START to the offered service while this link has not sent its own. Nothing is
// sent here: Service() answers from LINK_START_ACK.
void RUDP_Base::Receive_Start(const RUDP_Buffer& message)
{
    if (message.Get_Flags() != FLAG_START || message.Get_Dest() != m_accept_service)
        return;
    m_destid = message.Get_Src();
    // The peer's START uses up its number, so with a START of 100 the first DATA or NOP expected
    // is 101.
    m_rx_ack_seqno = m_rx_seqno = message.Get_Seqno();
    m_tx_seqno = Initial_Seqno();
    m_tx_ack_seqno = seqno_prev(m_tx_seqno);
    m_tx_retry_tout.Stop();
    m_link_state = LINK_START_ACK;
}

// Ends an active start in one of three ways: a START-ACK completes it, a START from the expected
// peer at the same moment is answered after a delay, and any other START to the service makes this
// link the accepting side.
void RUDP_Base::Receive_Started(const RUDP_Buffer& message)
{
    const uint8_t flags = message.Get_Flags();
    if (flags == (FLAG_START | FLAG_ACK)) {
        // The acknowledged number must be that of the current START, which turns away answers to
        // an attempt with a different number.
        if (message.Get_Dest() != m_srcid || message.Get_Ackno() != m_tx_seqno)
            return;
        m_destid = message.Get_Src();
        m_rx_ack_seqno = m_rx_seqno = message.Get_Seqno();
        m_tx_ack_seqno = m_tx_seqno;
        Update_Tx_Window(message.Get_Window());
        m_link_state = LINK_START_UP;
        // Cancels a delayed answer to a crossing START, since the START-ACK has made it needless.
        m_rx_ack_tout.Stop();
        return;
    }
    if (flags != FLAG_START || message.Get_Dest() != m_accept_service)
        return;
    m_destid = message.Get_Src();
    m_rx_ack_seqno = m_rx_seqno = message.Get_Seqno();
    if (m_accept_netaddr.port != 0 && m_connect_netaddr == m_accept_netaddr) {
        // Both sides know each other and both sent START: answer after a short delay, keeping our number.
        DebugPrint("RUDP link %u: received instead of START/ACK from %s: START 0x%04x/- ****-%u", m_srcid,
                   Peer_Text(), message.Get_Seqno(), m_tx_window);
        // A repeated START does not restart the delay, or frequent repeats could hold back the
        // answer without end.
        if (!m_rx_ack_tout.Is_Active())
            m_rx_ack_tout.Start(RUDP_Timers::ANSWER_DELAY);
        return;
    }
    // Both timers belong to the START that was sent. Service() starts them afresh with the
    // START-ACK, which still uses the number already chosen.
    m_tx_ack_tout.Stop();
    m_tx_retry_tout.Stop();
    m_link_state = LINK_START_ACK;
    DebugPrint("RUDP link %u: accepted from %s: START 0x%04x/- ****-%u", m_srcid, Peer_Text(), message.Get_Seqno(),
               m_tx_window);
}

// A repeated START-ACK can arrive before Service() has sent the UP-ACK. Its number and window
// replace the earlier ones, so the UP-ACK answers the latest.
void RUDP_Base::Receive_Start_Up(const RUDP_Buffer& message)
{
    if (message.Get_Flags() != (FLAG_START | FLAG_ACK) || message.Get_Dest() != m_srcid ||
        message.Get_Src() != m_destid || message.Get_Ackno() != m_tx_seqno)
        return;
    m_rx_ack_seqno = m_rx_seqno = message.Get_Seqno();
    Update_Tx_Window(message.Get_Window());
    DebugPrint("RUDP link %u: received again from %s: START 0x%04x/ACK 0x%04x-%u", m_srcid, Peer_Text(),
               m_rx_ack_seqno, m_tx_seqno, m_tx_window);
}

void RUDP_Base::Receive_Start_Ack(const RUDP_Buffer& message)
{
    if (message.Get_Flags() != FLAG_START || message.Get_Dest() != m_accept_service)
        return;
    // The peer may have begun again with a new number before the answer went out. The state stays
    // as it is, so one START-ACK is sent and it acknowledges the latest START.
    m_destid = message.Get_Src();
    m_rx_ack_seqno = m_rx_seqno = message.Get_Seqno();
    DebugPrint("RUDP link %u: received again from %s: START 0x%04x/- ****-%u", m_srcid, Peer_Text(),
               message.Get_Seqno(), m_tx_window);
}

// Waits for the peer to confirm the START-ACK. An UP-ACK brings the link up directly; a START-ACK
// means that both sides answered a START, so this side still owes the UP-ACK and goes through
// LINK_START_UP. Both must acknowledge the current number.
void RUDP_Base::Receive_Start_Acked(const RUDP_Buffer& message)
{
    const uint8_t flags = message.Get_Flags();
    if (message.Get_Dest() != m_srcid || message.Get_Src() != m_destid || message.Get_Ackno() != m_tx_seqno)
        return;
    if (flags == (FLAG_UP | FLAG_ACK)) {
        // The UP-ACK repeats the number of the peer's START; a different one belongs to another
        // exchange.
        if (message.Get_Seqno() != m_rx_ack_seqno)
            return;
        m_tx_ack_seqno = m_tx_seqno;
        Update_Tx_Window(message.Get_Window());
        m_tx_retry_tout.Stop();
        m_tx_ack_tout.Stop();
        Link_Up();
    } else if (flags == (FLAG_START | FLAG_ACK)) {
        m_rx_ack_seqno = m_rx_seqno = message.Get_Seqno();
        m_tx_ack_seqno = m_tx_seqno;
        Update_Tx_Window(message.Get_Window());
        m_link_state = LINK_START_UP;
        m_rx_ack_tout.Stop();
    }
}

void RUDP_Base::Receive_Up(const RUDP_Buffer& message)
{
    if (message.Get_Src() != m_destid)
        return;
    const uint8_t flags = message.Get_Flags();
    const uint16_t seq = message.Get_Seqno();
    const uint16_t ack = message.Get_Ackno();
    if (flags == (FLAG_START | FLAG_ACK)) {
        // Holds only while no sequenced message has moved in either direction, so the START-ACK
        // can only be a repeat by a peer that missed the UP-ACK. Service_Up() sends it again.
        if (message.Get_Dest() == m_srcid && m_may_reup && ack == m_tx_seqno && m_tx_seqno == m_tx_ack_seqno &&
            seq == m_rx_ack_seqno && m_rx_ack_seqno == m_rx_seqno) {
            Update_Tx_Window(message.Get_Window());
            DebugPrint("RUDP link %u: received re-transmission from %s: START 0x%04x/ACK 0x%04x-%u", m_srcid,
                       Peer_Text(), m_rx_ack_seqno, m_tx_seqno, m_tx_window);
            m_send_reup = true;
        }
    } else if (flags & FLAG_KILL) {
        // A KILL must fit the current numbers, so a late one from an earlier connection does not
        // end this one. With 100 received last and a pool of 8, numbers 100 to 108 fit; 99 gives a
        // distance of 65535 and is ignored.
        const bool seqFits = seqno_difference(seq, m_rx_ack_seqno) <= m_free_pool_size;
        const bool ackFits = !(flags & FLAG_ACK) || seqno_difference(ack, m_tx_ack_seqno) <=
                                                        seqno_difference(m_tx_seqno, m_tx_ack_seqno);
        if (message.Get_Dest() == m_srcid && seqFits && ackFits)
            Reset();
    } else if (flags == FLAG_START) {
        if (message.Get_Dest() == m_accept_service)
            DebugPrint("RUDP link %u: received but ignored from %s: START 0x%04x/- ****-%u", m_srcid, Peer_Text(), seq,
                       message.Get_Window());
    } else if (flags & FLAG_UP) {
        if (message.Get_Dest() == m_srcid)
            DebugPrint("RUDP link %u: received but ignored from %s: UP 0x%04x/ACK 0x%04x-%u", m_srcid, Peer_Text(),
                       seq, ack, message.Get_Window());
    } else {
        Receive_Up_Data(message);
    }
}

// Completes a peer address that was configured without a port: when the IP address matches, the
// port of the sender is adopted for everything sent from now on. With a configured port nothing
// changes.
void RUDP_Base::Accept_From(const Net_Address& address)
{
    if (m_accept_netaddr.port != 0 || m_accept_netaddr.ip_addr != address.ip_addr)
        return;
    m_connect_netaddr.port = address.port;
    DebugPrint("RUDP link %u: accepting messages from address %s", m_srcid, Net_Address_Text(address));
}

void RUDP_Base::Accept_From_Proxy(const Net_Address& address)
{
    if (address.ip_addr == 0 || address.port == 0)
        return;
    // Replaces the whole address, where Accept_From() fills in just the port, because a proxy
    // answers from an IP address of its own.
    m_connect_netaddr = address;
    DebugPrint("RUDP link %u: accepting messages from proxy at address %s", m_srcid, Net_Address_Text(address));
}
