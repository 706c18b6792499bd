// Part of the thin wrapper over libre: a SIP line's RTP and RTCP sockets.
#include "hallisto/media/siprtpsession.h"

#include "hallisto/media/sdpnegotiation.h"
#include "platform/randombytes.h"

#include <re.h>

#include <cstring>
#include <netinet/in.h>

// Carries one SIP line's media over a libre RTP socket. Open binds the socket and hands libre the
// heap-held state as callback argument, so incoming packets reach the handler through Received.
// Send works only after a successful Open and a SetDestination with a nonzero port; that same call
// starts RTCP.
struct CSipRtpSession::Impl {
    struct rtp_sock* rtp = nullptr;
    ReceiveHandler handler;
    bool rtcpStarted = false;
};

namespace {

void Received(const struct sa* source, const struct rtp_header* header, struct mbuf* mb, void* arg)
{
    auto* impl = static_cast<CSipRtpSession::Impl*>(arg);
    if (!impl->handler || !source || !header || !mb)
        return;
    // Stays 0 for a source that is not IPv4; otherwise it keeps the network byte order of s_addr.
    uint32_t address = 0;
    if (sa_af(source) == AF_INET)
        address = source->u.in.sin_addr.s_addr;
    // The payload pointer leads into libre's buffer, so a handler must copy what it needs after
    // returning.
    const SipRtpPacket packet{address,  sa_port(source), header->pt,        header->m,
                              header->seq, header->ts,   mbuf_buf(mb),      mbuf_get_left(mb)};
    impl->handler(packet);
}

} // namespace

CSipRtpSession::CSipRtpSession() = default;

CSipRtpSession::~CSipRtpSession()
{
    if (m_impl) {
        // Freeing the socket after RTCP started sends the BYE.
        m_impl->rtp = (struct rtp_sock*)mem_deref(m_impl->rtp);
    }
}

bool CSipRtpSession::Open(uint32_t localAddress, uint16_t port, ReceiveHandler handler, std::string& error)
{
    m_impl = std::make_unique<Impl>();
    m_impl->handler = std::move(handler);
    FillRandomBytes(&m_timestamp, sizeof m_timestamp);
    struct sa local;
    sa_set_str(&local, FormatDottedAddress(localAddress).c_str(), 0);
    // libre draws an even port from [min, max): a range of one is the port itself.
    const int err = (port & 1) ? EINVAL
                               : rtp_listen(&m_impl->rtp, IPPROTO_UDP, &local, port, uint16_t(port + 1), true, Received,
                                            nullptr, m_impl.get());
    if (err) {
        error = std::strerror(err);
        // Without state, Send returns false and SetDestination only stores the address.
        m_impl.reset();
        return false;
    }
    return true;
}

void CSipRtpSession::SetDestination(uint32_t address, uint16_t port)
{
    m_destinationAddress = address;
    m_destinationPort = port;
    // RTCP starts once, towards the first usable destination; later calls redirect only RTP.
    if (m_impl && !m_impl->rtcpStarted && port != 0) {
        struct sa rtcp;
        sa_set_str(&rtcp, FormatDottedAddress(address).c_str(), uint16_t(port + 1));
        rtcp_start(m_impl->rtp, "hallisto", &rtcp);
        m_impl->rtcpStarted = true;
    }
}

bool CSipRtpSession::Send(const uint8_t* payload, size_t length, uint8_t payloadType, bool marker, uint32_t timestampIncrement)
{
    if (!m_impl || m_destinationPort == 0)
        return false;
    struct mbuf* mb = mbuf_alloc(RTP_HEADER_SIZE + length);
    if (!mb)
        return false;
    // Leaves room in front of the payload, where rtp_send writes the header.
    mb->pos = RTP_HEADER_SIZE;
    if (length > 0)
        mbuf_write_mem(mb, payload, length);
    mb->pos = RTP_HEADER_SIZE;
    mb->end = RTP_HEADER_SIZE + length;
    struct sa destination;
    sa_set_str(&destination, FormatDottedAddress(m_destinationAddress).c_str(), m_destinationPort);
    const int err = rtp_send(m_impl->rtp, &destination, false, marker, payloadType, m_timestamp, mb);
    mem_deref(mb);
    // Advances after sending, even when the send failed: at 1000 with an increment of 160, this
    // packet carries 1000 and the next 1160.
    m_timestamp += timestampIncrement;
    return err == 0;
}
