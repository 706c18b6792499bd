#pragma once
// One reliable-UDP link: an ordered, acknowledged, flow-controlled message channel to one peer.
// Users derive from RUDP<N>, create the link, and are driven by the task thread through the virtual
// operations; the library's one lock guards every field.

#include "libraries/rudp/net_sock.h"
#include "libraries/rudp/rudp_buffer.h"
#include "libraries/rudp/rudp_statistics.h"
#include "libraries/rudp/timeout.h"

#include <cstdint>
#include <string>

class RUDP_Base {
public:
    enum : uint32_t {
        LINK_START = 1,
        LINK_STARTED = 2,
        LINK_START_UP = 3,
        LINK_START_ACK = 4,
        LINK_START_ACKED = 5,
        LINK_UP = 6,
    };
    static constexpr uint32_t MAX_PROXIES = 2;
    static constexpr uint32_t NO_LIMIT = 0xFFFFFFFFu;

    RUDP_Base(const RUDP_Base&) = delete;
    RUDP_Base& operator=(const RUDP_Base&) = delete;

    /**
     * Registers the link for a peer address (network order; port 0 waits for the peer's START) and
     * a pair of services, and starts the handshake. False, with nothing changed, when refused.
     */
    bool Create_Link(const Net_Address& netaddr, uint32_t connect_service, uint32_t accept_service,
                     uint32_t proxy_count = 0, const Net_Address* proxy_netaddr = nullptr);
    /** Unregisters the link (KILL to the peer when up) and returns every buffer to its pool. */
    bool Destroy_Link();

    bool Is_Link_Up() const;
    /** The link is up, a transmit buffer is free and the peer's window has room. */
    bool transmit_ready() const;
    /** A DATA buffer for the caller's payload when transmit_ready; null otherwise. */
    RUDP_Buffer* Get_Tx_Buffer();
    /** Queues a filled buffer for sending; a buffer with no payload, or on a down link, is returned. */
    void Transmit(RUDP_Buffer* buffer);
    /** The next received DATA buffer in sequence; null when none. The caller releases it. */
    RUDP_Buffer* Receive();
    /** Gives a received buffer back, which opens the receive window again. */
    void Release_Rx_Buffer(RUDP_Buffer* buffer);

    uint32_t Get_Link_State() const;
    uint32_t Get_Srcid() const;
    /** A copy of the link's statistics, taken under the lock. */
    RUDP_Link_Statistics Get_Statistics() const;

protected:
    RUDP_Base();
    /** A link that is still registered is destroyed first, so the task never sees a dead link. */
    virtual ~RUDP_Base();

    /** Hands the buffers of the derived template to the pools. */
    void Attach_Buffers(RUDP_Buffer* tx, RUDP_Buffer* rx, uint32_t count);

    virtual void OnLinkDown() {}
    virtual void OnLinkUp() {}
    virtual void OnReceive() {}
    virtual bool OnReceiveTimeout() { return false; }
    virtual void OnTransmitReady() {}
    virtual bool OnTransmitTimeout() { return false; }
    virtual void ProcessState() = 0;
    virtual void ProcessStateless() = 0;

private:
    friend class RUDP_Router;

    // Link control (rudp.cpp).
    /** The receive window for a header; keeps the zero-window bookkeeping. */
    uint32_t window();
    void Update_Tx_Window(uint8_t window_byte);
    void Close_Tx_Window_None();
    void Send_Kill();
    void Reset();
    void Return_All_Buffers();
    void Return_To_Accept_Address();
    /** "destination %u at address %u.%u.%u.%u:%u" of the peer, for the debug-log lines. */
    std::string Peer_Text() const;
    /** Sends a header-only control message carrying the current numbers; true when taken whole. */
    bool Send_Control(uint8_t flags, bool ack_valid);
    void Ack_Sent();
    /** The buffer is one of this link's (of the given storage) and on none of the given lists. */
    bool Is_Handed_Out(const RUDP_Buffer* buffer, const RUDP_Buffer* storage, const RUDP_Buffer_List& a,
                       const RUDP_Buffer_List& b, const RUDP_Buffer_List& c) const;

    // Establishment (rudp_start.cpp).
    uint32_t Service(uint32_t wait);
    /** Runs the receive rule of the state on a routed message. */
    void Process_Message(const RUDP_Buffer& message);
    void Accept_From(const Net_Address& address);
    void Accept_From_Proxy(const Net_Address& address);
    void Send_Start();
    void Link_Up();
    uint32_t Service_Start(uint32_t wait);
    uint32_t Service_Started(uint32_t wait);
    uint32_t Service_Start_Acked(uint32_t wait);
    void Receive_Start(const RUDP_Buffer& message);
    void Receive_Started(const RUDP_Buffer& message);
    void Receive_Start_Up(const RUDP_Buffer& message);
    void Receive_Start_Ack(const RUDP_Buffer& message);
    void Receive_Start_Acked(const RUDP_Buffer& message);
    void Receive_Up(const RUDP_Buffer& message);
    uint32_t Min_Remaining(uint32_t wait, const Timeout& a) const;
    uint32_t Min_Remaining(uint32_t wait, const Timeout& a, const Timeout& b) const;

    // Data transfer (rudp_data.cpp).
    uint32_t Service_Up(uint32_t wait);
    void Receive_Up_Data(const RUDP_Buffer& message);
    void Receive_Data(const RUDP_Buffer& message, uint16_t d, uint32_t w);
    void Receive_Nop(const RUDP_Buffer& message, uint16_t d, uint32_t w);
    void Lower_Delayed_Ack();
    /** Keeps a copy of a message inside the window on m_rx_ack_list; false when it had to be dropped. */
    bool Store_Message(const RUDP_Buffer& message, bool in_sequence);
    /** A re-transmitted copy of a held message replaces it; false when none is held. */
    bool Replace_Held(const RUDP_Buffer& message);
    void Deliver();
    void Process_Ackno(const RUDP_Buffer& message);
    /** Moves the oldest outstanding message to the tail of m_tx_ack_list; null when it is missing. */
    RUDP_Buffer* Requeue_Oldest();
    void Drop_Outstanding();
    /** Writes the acknowledgement and window and sends a DATA or NOP buffer; true when taken whole. */
    bool Send_Sequenced(RUDP_Buffer& buffer);
    /** Gives a DATA or NOP buffer the next sequence number, sends it and keeps it until acknowledged. */
    bool Send_First(RUDP_Buffer& buffer);
    void Retransmit();
    void Transmit_Queued();
    bool Send_Nop();

    uint32_t m_free_pool_size = 0;
    uint32_t m_link_state = 0;
    Net_Address m_connect_netaddr;
    Net_Address m_accept_netaddr;
    uint32_t m_proxy_count = 0;
    Net_Address m_proxy_netaddr[MAX_PROXIES];
    uint32_t m_connect_service = 0;
    uint32_t m_accept_service = 0;
    uint32_t m_srcid = 0;
    uint32_t m_destid = 0;
    bool m_may_reup = false;
    bool m_send_reup = false;
    RUDP_Buffer_List m_tx_free_pool;
    RUDP_Buffer_List m_rx_free_pool;
    uint32_t m_tx_window = 1;
    uint32_t m_tx_window_none_limit = NO_LIMIT;
    Timeout m_tx_window_none_tout;
    uint32_t m_tx_window_none_since = 0;
    uint16_t m_tx_seqno = 0;
    RUDP_Buffer_List m_tx_list;
    uint16_t m_tx_ack_seqno = 0;
    RUDP_Buffer_List m_tx_ack_list;
    Timeout m_tx_retry_tout;
    Timeout m_tx_ack_tout;
    RUDP_Buffer_List m_rx_ack_list;
    uint16_t m_rx_ack_seqno = 0;
    Timeout m_rx_ack_tout;
    bool m_rx_ack_pending = false;
    uint32_t m_rx_ack_pending_since = 0;
    RUDP_Buffer_List m_rx_list;
    uint16_t m_rx_seqno = 0;
    uint32_t m_rx_window = 0;
    uint32_t m_rx_window_none_limit = NO_LIMIT;
    Timeout m_rx_window_none_tout;
    uint32_t m_rx_window_none_since = 0;
    Timeout m_nop_tout;
    RUDP_Link_Statistics m_statistics;

    // The buffers of the derived template, to refuse buffers that are not this link's.
    RUDP_Buffer* m_tx_buffers = nullptr;
    RUDP_Buffer* m_rx_buffers = nullptr;
};

/** A link with N transmit and N receive buffers inside the object. */
template <uint32_t N>
class RUDP : public RUDP_Base {
    static_assert(N >= 1 && N <= 255, "the window byte limits the buffers per direction");

protected:
    RUDP() { Attach_Buffers(m_tx_buffer_storage, m_rx_buffer_storage, N); }

private:
    RUDP_Buffer m_tx_buffer_storage[N];
    RUDP_Buffer m_rx_buffer_storage[N];
};
