// Part of the thin wrapper over libre: a SIP line's RTP and RTCP sockets.
#include "hallisto/media/sip/siprtpsession.h"

#include "hallisto/media/sip/libreloop.h"
#include "hallisto/media/sip/sdpnegotiation.h"
#include "platform/randombytes.h"

#include <re.h>

#include <algorithm>
#include <cstring>
#include <netinet/in.h>

// Carries a call's RTP over one libre socket and filters what arrives on it. Open binds the socket
// and registers ReceiveHelper, which sees a datagram before Received turns the decoded packet into
// a SipRtpPacket for the handler. Impl is the argument of both callbacks, so it must outlive the
// socket and the helper. Send needs a successful Open and a nonzero destination port, and stamps
// packets from m_timestamp, which Open sets to a random start.
struct CSipRtpSession::Impl {
    CSipRtpSession* owner = nullptr;
    struct rtp_sock* rtp = nullptr;
    struct udp_helper* helper = nullptr;
    ReceiveHandler handler;
    bool invalidDatagram = false;
};

namespace {

// The address stays in network byte order, and anything but IPv4 gives 0.
uint32_t SourceAddress(const struct sa* source)
{
    return sa_af(source) == AF_INET ? source->u.in.sin_addr.s_addr : 0;
}

/** Ahead of libre's RTP decoding: datagrams that are no RTP packet are noted and dropped. */
bool ReceiveHelper(struct sa* source, struct mbuf* mb, void* arg)
{
    auto* impl = static_cast<CSipRtpSession::Impl*>(arg);
    // Validity is tested before the ignore list, so a malformed datagram sets the flag even when
    // its sender is ignored.
    if (!IsValidRtpPacket(mbuf_buf(mb), mbuf_get_left(mb))) {
        impl->invalidDatagram = true;
        return true;
    }
    return impl->owner->IsIgnored(SourceAddress(source), sa_port(source));
}

void Received(const struct sa* source, const struct rtp_header* header, struct mbuf* mb, void* arg)
{
    auto* impl = static_cast<CSipRtpSession::Impl*>(arg);
    if (!impl->handler || !source || !header || !mb)
        return;
    const uint32_t address = SourceAddress(source);
    // The payload points into libre's buffer: a handler that needs the bytes after it returns must
    // copy them.
    const SipRtpPacket packet{address,  sa_port(source), header->pt,        header->m,
                              header->seq, header->ts,   mbuf_buf(mb),      mbuf_get_left(mb)};
    impl->handler(packet);
}

} // namespace

bool IsValidRtpPacket(const uint8_t* data, size_t length)
{
    if (!data || length < RTP_HEADER_SIZE || (data[0] >> 6) != 2)
        return false;
    size_t header = RTP_HEADER_SIZE + 4u * (data[0] & 0x0F);
    if (header > length)
        return false;
    if (data[0] & 0x10) {
        if (header + 4 > length)
            return false;
        // The extension's length counts 32-bit words after its own 4 bytes: with no CSRCs and a
        // count of 2, header goes from 12 to 12 + 4 + 8 = 24.
        header += 4 + 4u * ((size_t(data[header + 2]) << 8) | data[header + 3]);
        if (header > length)
            return false;
    }
    if (data[0] & 0x20) {
        // The last byte counts itself among the padding, so 0 is invalid. In 20 bytes with a
        // 12-byte header, 8 passes and leaves no payload, while 9 would reach into the header.
        const uint8_t padding = data[length - 1];
        if (padding == 0 || header + padding > length)
            return false;
    }
    return true;
}

CSipRtpSession::CSipRtpSession() = default;

CSipRtpSession::~CSipRtpSession()
{
    if (m_impl) {
        m_impl->helper = (struct udp_helper*)mem_deref(m_impl->helper);
        // Freeing the socket after RTCP started sends the BYE.
        m_impl->rtp = (struct rtp_sock*)mem_deref(m_impl->rtp);
    }
}

bool CSipRtpSession::Open(uint32_t localAddress, uint16_t port, ReceiveHandler handler, std::string& error)
{
    m_impl = std::make_unique<Impl>();
    m_impl->owner = this;
    m_impl->handler = std::move(handler);
    FillRandomBytes(&m_timestamp, sizeof m_timestamp);
    struct sa local;
    sa_set_str(&local, FormatDottedAddress(localAddress).c_str(), 0);
    // libre draws an even port from [min, max): a range of one is the port itself.
    const int err = (port & 1) ? EINVAL
                               : rtp_listen(&m_impl->rtp, IPPROTO_UDP, &local, port, uint16_t(port + 1), true,
                                            Guarded<Received>, nullptr, m_impl.get());
    const int helperErr = err ? 0 : udp_register_helper(&m_impl->helper, (struct udp_sock*)rtp_sock(m_impl->rtp), 0, nullptr,
                                                        Guarded<ReceiveHelper>, m_impl.get());
    if (err || helperErr) {
        error = std::strerror(err ? err : helperErr);
        // The socket goes before Impl, its callback argument; with m_impl then null, Send and
        // TakeInvalidDatagram return false.
        m_impl->rtp = (struct rtp_sock*)mem_deref(m_impl->rtp);
        m_impl.reset();
        return false;
    }
    return true;
}

void CSipRtpSession::Ignore(uint32_t address, uint16_t port)
{
    if (!IsIgnored(address, port))
        m_ignored.emplace_back(address, port);
}

bool CSipRtpSession::IsIgnored(uint32_t address, uint16_t port) const
{
    for (const auto& [ignoredAddress, ignoredPort] : m_ignored)
        if (ignoredAddress == address && ignoredPort == port)
            return true;
    return false;
}

bool CSipRtpSession::TakeInvalidDatagram()
{
    if (!m_impl)
        return false;
    const bool invalid = m_impl->invalidDatagram;
    m_impl->invalidDatagram = false;
    return invalid;
}

void CSipRtpSession::SetDestination(uint32_t address, uint16_t port)
{
    m_destinationAddress = address;
    m_destinationPort = port;
    // A far end that comes back to an address it left is heard again.
    std::erase(m_ignored, std::make_pair(address, port));
    // Reports start only if the socket is already open; a destination set earlier is just stored
    // for Send.
    if (m_impl && port != 0) {
        // The reports follow the destination (RTCP on the port above its RTP).
        struct sa rtcp;
        sa_set_str(&rtcp, FormatDottedAddress(address).c_str(), uint16_t(port + 1));
        rtcp_start(m_impl->rtp, "hallisto", &rtcp);
    }
}

bool CSipRtpSession::Send(const uint8_t* payload, size_t length, uint8_t payloadType, bool marker, uint32_t timestampIncrement)
{
    if (!m_impl || m_destinationPort == 0)
        return false;
    struct mbuf* mb = mbuf_alloc(RTP_HEADER_SIZE + length);
    if (!mb)
        return false;
    mb->pos = RTP_HEADER_SIZE;
    if (length > 0)
        mbuf_write_mem(mb, payload, length);
    // Writing moved pos to the end. rtp_send puts its header in the 12 bytes before pos, so for
    // 160 bytes of payload pos returns to 12 and end is 172.
    mb->pos = RTP_HEADER_SIZE;
    mb->end = RTP_HEADER_SIZE + length;
    struct sa destination;
    sa_set_str(&destination, FormatDottedAddress(m_destinationAddress).c_str(), m_destinationPort);
    const int err = rtp_send(m_impl->rtp, &destination, false, marker, payloadType, m_timestamp, mb);
    mem_deref(mb);
    // The timestamp advances even when rtp_send fails, so a lost packet leaves a gap in media
    // time; the early returns above leave it unchanged.
    m_timestamp += timestampIncrement;
    return err == 0;
}
