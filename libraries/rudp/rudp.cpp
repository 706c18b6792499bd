/*
 * Runs the life of one link: creating it, lending its buffers to the user, and destroying or
 * resetting it. Transmit buffers go from the free pool to the caller and, through Transmit, onto
 * m_tx_list; received ones leave m_rx_list through Receive and come back through
 * Release_Rx_Buffer. The public operations take the library lock, while the private helpers take
 * none and rely on their caller holding it.
 */
#include "libraries/rudp/rudp.h"

#include "common/debuglog.h"
#include "libraries/rudp/executiv.h"
#include "libraries/rudp/rudp_task.h"
#include "libraries/rudp/rudp_timers.h"
#include "libraries/rudp/rudp_trace.h"
#include "platform/socket.h"

#include <algorithm>

using namespace RUDP_Protocol;

RUDP_Base::RUDP_Base() = default;

// The derived part is already gone here, so OnLinkDown resolves to the empty base version; a class
// that needs that call must destroy its link earlier.
RUDP_Base::~RUDP_Base()
{
    Executive_Lock lock;
    if (m_link_state != 0)
        Destroy_Link();
}

void RUDP_Base::Attach_Buffers(RUDP_Buffer* tx, RUDP_Buffer* rx, uint32_t count)
{
    Executive_Lock lock;
    m_tx_buffers = tx;
    m_rx_buffers = rx;
    m_free_pool_size = count;
    for (uint32_t i = 0; i < count; ++i) {
        m_tx_free_pool.Append(&tx[i]);
        m_rx_free_pool.Append(&rx[i]);
    }
    // Matches the filled pool, so that the first window() call sees no change from zero and
    // records no false zero-window interval.
    m_rx_window = count;
}

bool RUDP_Base::Create_Link(const Net_Address& netaddr, uint32_t connect_service, uint32_t accept_service,
                            uint32_t proxy_count, const Net_Address* proxy_netaddr)
{
    Executive_Lock lock;
    if ((proxy_count > 0 && proxy_netaddr == nullptr) || proxy_count > MAX_PROXIES)
        return false;
    // A link with proxies needs the peer's full address, port included; only a link without them
    // may wait for the peer with port 0.
    if (proxy_count > 0 && (netaddr.ip_addr == 0 || netaddr.port == 0))
        return false;
    if (netaddr.ip_addr == 0 || connect_service >= SERVICES_LIMIT || accept_service >= SERVICES_LIMIT)
        return false;
    if (m_link_state != 0)
        return false;
    uint32_t srcid = 0;
    if (!register_link(this, netaddr, connect_service, accept_service, srcid))
        return false;
    m_srcid = srcid;
    m_link_state = LINK_START;
    // The accept address keeps the configured peer, while the connect address may move away from
    // it until Return_To_Accept_Address restores it.
    m_connect_netaddr = m_accept_netaddr = netaddr;
    m_proxy_count = 0;
    for (uint32_t i = 0; i < proxy_count; ++i) {
        // Empty entries are skipped and the rest packed to the front: two entries of which the
        // first is empty give a count of 1, with the second stored at index 0.
        if (proxy_netaddr[i].ip_addr != 0)
            m_proxy_netaddr[m_proxy_count++] = proxy_netaddr[i];
    }
    m_connect_service = connect_service;
    m_accept_service = accept_service;
    m_destid = 0;
    m_may_reup = m_send_reup = false;
    m_tx_seqno = m_tx_ack_seqno = m_rx_ack_seqno = m_rx_seqno = 0;
    // One message may be outstanding until Update_Tx_Window stores the window the peer announces.
    m_tx_window = 1;
    m_tx_retry_tout.Start(RUDP_Timers::FIRST_START);
    m_rx_ack_pending = false;
    window();
    m_statistics = RUDP_Link_Statistics();
    return true;
}

bool RUDP_Base::Destroy_Link()
{
    Executive_Lock lock;
    if (m_link_state == 0)
        return false;
    const bool wasUp = m_link_state == LINK_UP;
    // The state still has its old value here, because Send_Kill does nothing unless the link is
    // up; clearing it first would suppress any KILL.
    unregister_link(this);
    // Cleared before OnLinkDown, so that the callback already finds the link down and a nested
    // Destroy_Link returns at once.
    m_link_state = 0;
    if (wasUp)
        OnLinkDown();
    m_connect_netaddr = m_accept_netaddr = Net_Address();
    m_proxy_count = 0;
    m_proxy_netaddr[0] = m_proxy_netaddr[1] = Net_Address();
    m_connect_service = m_accept_service = 0;
    m_srcid = m_destid = 0;
    m_may_reup = m_send_reup = false;
    // Must come before m_tx_window is set to 1, since it tells an open zero-window interval by the
    // value 0.
    Close_Tx_Window_None();
    m_tx_window = 1;
    Return_All_Buffers();
    m_tx_seqno = m_tx_ack_seqno = m_rx_ack_seqno = m_rx_seqno = 0;
    m_tx_retry_tout.Stop();
    m_tx_ack_tout.Stop();
    m_rx_ack_tout.Stop();
    m_nop_tout.Stop();
    m_rx_ack_pending = false;
    window();
    return true;
}

bool RUDP_Base::Is_Link_Up() const
{
    Executive_Lock lock;
    return m_link_state == LINK_UP;
}

bool RUDP_Base::transmit_ready() const
{
    Executive_Lock lock;
    // Buffers in use are all those outside the free pool: with the caller, queued or awaiting
    // acknowledgement. With 8 buffers, 5 free and a window of 4, 3 are in use and one more may be
    // taken; after that 4 < 4 fails.
    return m_link_state == LINK_UP && !m_tx_free_pool.Is_Empty() &&
           m_free_pool_size - m_tx_free_pool.Length() < m_tx_window;
}

RUDP_Buffer* RUDP_Base::Get_Tx_Buffer()
{
    Executive_Lock lock;
    if (!transmit_ready())
        return nullptr;
    RUDP_Buffer* buffer = m_tx_free_pool.Remove();
    buffer->Init(uint8_t(m_destid), uint8_t(m_srcid), FLAG_DATA);
    return buffer;
}

void RUDP_Base::Transmit(RUDP_Buffer* buffer)
{
    Executive_Lock lock;
    if (buffer == nullptr)
        return;
    // A buffer has a single next pointer, so queueing one that is already on a list would break
    // that list's chain.
    if (!Is_Handed_Out(buffer, m_tx_buffers, m_tx_free_pool, m_tx_list, m_tx_ack_list)) {
        RUDP_INTERNAL_ERROR("transmit of a buffer the link has not handed out");
        return;
    }
    // Either way the caller gives the buffer up: one without payload, or on a link that went down
    // meanwhile, goes straight back to the pool.
    if (m_link_state == LINK_UP && buffer->Get_Length() > SIZE_HEADER) {
        m_tx_list.Append(buffer);
        notify(m_srcid);
    } else {
        m_tx_free_pool.Append(buffer);
    }
}

RUDP_Buffer* RUDP_Base::Receive()
{
    Executive_Lock lock;
    if (m_link_state != LINK_UP)
        return nullptr;
    RUDP_Buffer* buffer = m_rx_list.Remove();
    if (buffer == nullptr)
        return nullptr;
    // The list is in sequence order; sequence numbers taken by NOP messages are passed over.
    m_rx_seqno = buffer->Get_Seqno();
    buffer->m_payload_offset = 0;
    return buffer;
}

void RUDP_Base::Release_Rx_Buffer(RUDP_Buffer* buffer)
{
    Executive_Lock lock;
    if (buffer == nullptr)
        return;
    if (!Is_Handed_Out(buffer, m_rx_buffers, m_rx_free_pool, m_rx_ack_list, m_rx_list)) {
        RUDP_INTERNAL_ERROR("release of a buffer the link has not handed out");
        return;
    }
    m_rx_free_pool.Append(buffer);
    if (m_link_state == LINK_UP) {
        // The delayed acknowledgement tells the peer about the regained room. A running timer is
        // left alone, so a stream of releases shares one acknowledgement and cannot keep
        // postponing it.
        if (!m_rx_ack_tout.Is_Active()) {
            m_rx_ack_tout.Start(RUDP_Timers::DELAYED_ACK);
            notify(m_srcid);
        }
    } else {
        window();
    }
}

uint32_t RUDP_Base::Get_Link_State() const
{
    Executive_Lock lock;
    return m_link_state;
}

uint32_t RUDP_Base::Get_Srcid() const
{
    Executive_Lock lock;
    return m_srcid;
}

RUDP_Link_Statistics RUDP_Base::Get_Statistics() const
{
    Executive_Lock lock;
    return m_statistics;
}

// Callers pass the three lists on which a buffer of that direction can stand, so one that lies
// inside the storage and on none of them must be with the user.
bool RUDP_Base::Is_Handed_Out(const RUDP_Buffer* buffer, const RUDP_Buffer* storage, const RUDP_Buffer_List& a,
                              const RUDP_Buffer_List& b, const RUDP_Buffer_List& c) const
{
    if (storage == nullptr || buffer < storage || buffer >= storage + m_free_pool_size)
        return false;
    return !a.Contains(buffer) && !b.Contains(buffer) && !c.Contains(buffer);
}

uint32_t RUDP_Base::window()
{
    // Messages on m_rx_ack_list still count as room; those waiting on m_rx_list or held by the
    // user do not. With 16 buffers, 3 on m_rx_list and 1 with the user, the window is 12. The cap
    // keeps it within the header's one byte.
    const uint32_t w = std::min<uint32_t>(m_rx_ack_list.Length() + m_rx_free_pool.Length(), 255);
    // Only a change to or from zero starts or ends an interval, so repeated calls do not restart
    // the limit timer. The unsigned tick difference survives a wrap: from 0xFFFFFFFE to 3 is 5
    // ticks.
    if (m_rx_window != 0 && w == 0) {
        m_rx_window_none_since = rudp_ticks();
        if (m_rx_window_none_limit != NO_LIMIT)
            m_rx_window_none_tout.Start(m_rx_window_none_limit);
    } else if (m_rx_window == 0 && w != 0) {
        m_rx_window_none_tout.Stop();
        Add_Traced_Interval(m_statistics.RxWindowNone, rudp_ticks() - m_rx_window_none_since, "RxWindowNone",
                            m_srcid);
    }
    m_rx_window = w;
    return w;
}

// Follows the peer's window as window() does the local one: repeated zero windows keep the first
// start time and timer.
void RUDP_Base::Update_Tx_Window(uint8_t window_byte)
{
    if (m_tx_window != 0 && window_byte == 0) {
        m_tx_window_none_since = rudp_ticks();
        if (m_tx_window_none_limit != NO_LIMIT)
            m_tx_window_none_tout.Start(m_tx_window_none_limit);
    } else if (m_tx_window == 0 && window_byte != 0) {
        m_tx_window_none_tout.Stop();
        m_statistics.TxWindowNone.Add(rudp_ticks() - m_tx_window_none_since);
    }
    m_tx_window = window_byte;
}

// Ends a zero-window interval without changing m_tx_window; the caller must set that next, or the
// same interval would be counted again.
void RUDP_Base::Close_Tx_Window_None()
{
    if (m_tx_window == 0) {
        m_tx_window_none_tout.Stop();
        m_statistics.TxWindowNone.Add(rudp_ticks() - m_tx_window_none_since);
    }
}

std::string RUDP_Base::Peer_Text() const
{
    return FormatText("destination %u at address %s", m_destid, Net_Address_Text(m_connect_netaddr));
}

// The message is built on the stack, so control traffic needs no pool buffer. It carries the
// current sequence number without advancing it. With ack_valid the number goes in through
// Set_Ackno, which also raises FLAG_ACK.
bool RUDP_Base::Send_Control(uint8_t flags, bool ack_valid)
{
    RUDP_Buffer message;
    message.Init(uint8_t(m_destid), uint8_t(m_srcid), flags);
    message.Set_Seqno(m_tx_seqno);
    if (ack_valid)
        message.Set_Ackno(m_rx_ack_seqno);
    else
        message.Set_Ackno_Field(m_rx_ack_seqno);
    message.Set_Window(uint8_t(window()));
    // Send_To returns 0 while the peer's port is unknown, so that case reports false just like a
    // short or failed send.
    return message.Send_To(m_connect_netaddr) == int(message.Get_Length());
}

void RUDP_Base::Ack_Sent()
{
    if (!m_rx_ack_pending)
        return;
    // Clearing the flag makes each pending period count once, however many acknowledgements
    // follow.
    m_rx_ack_pending = false;
    Add_Traced_Interval(m_statistics.RxDataAck, rudp_ticks() - m_rx_ack_pending_since, "RxDataAck", m_srcid);
}

void RUDP_Base::Send_Kill()
{
    if (m_link_state != LINK_UP)
        return;
    DebugPrint("RUDP link %u: transmit to %s: KILL 0x%04x/ACK 0x%04x-%u", m_srcid, Peer_Text(), m_tx_seqno,
               m_rx_ack_seqno, window());
    Send_Control(FLAG_KILL, false);
}

// Buffers held by the user are on no list and stay out; they rejoin their pool later through
// Transmit or Release_Rx_Buffer.
void RUDP_Base::Return_All_Buffers()
{
    m_tx_free_pool.Append_List(m_tx_list);
    m_tx_free_pool.Append_List(m_tx_ack_list);
    m_rx_free_pool.Append_List(m_rx_ack_list);
    m_rx_free_pool.Append_List(m_rx_list);
}

void RUDP_Base::Return_To_Accept_Address()
{
    if (m_connect_netaddr == m_accept_netaddr)
        return;
    DebugPrint("RUDP link %u: no longer accepting messages from address %s", m_srcid,
               Net_Address_Text(m_connect_netaddr));
    m_connect_netaddr = m_accept_netaddr;
}

// Takes an up link back to the start of the handshake. Unlike Destroy_Link it keeps the
// registration, m_srcid, services and proxies, so the link can come up again without a new
// Create_Link.
void RUDP_Base::Reset()
{
    if (m_link_state != LINK_UP)
        return;
    // Changed before OnLinkDown, so a buffer the callback hands back goes straight to its pool
    // instead of being queued or acknowledged.
    m_link_state = LINK_START;
    ++m_statistics.resets;
    OnLinkDown();
    Return_To_Accept_Address();
    m_destid = 0;
    m_may_reup = m_send_reup = false;
    Close_Tx_Window_None();
    m_tx_window = 1;
    Return_All_Buffers();
    m_tx_seqno = m_tx_ack_seqno = 0;
    m_tx_retry_tout.Start(RUDP_Timers::FIRST_START);
    m_tx_ack_tout.Stop();
    m_rx_ack_seqno = m_rx_seqno = 0;
    m_rx_ack_tout.Stop();
    m_rx_ack_pending = false;
    window();
    m_nop_tout.Stop();
}
