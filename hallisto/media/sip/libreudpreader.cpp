// Part of the thin wrapper over libre: batched reads of the SIP stack's UDP socket.
#include "hallisto/media/sip/libreudpreader.h"

#include <dlfcn.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <re.h>

namespace {

thread_local CLibreUdpReader::Capture* t_capture = nullptr;

} // namespace

// Takes the place of libre's own, which it calls: the executable's definition comes first in the
// dynamic linker's search, and libre's SIP transport opens its UDP socket through it. libre keeps
// the socket's handler to itself; this is the one place it is seen.
extern "C" int udp_listen(struct udp_sock** usp, const struct sa* local, udp_recv_h* rh, void* arg)
{
    static const auto libreListen = reinterpret_cast<decltype(&udp_listen)>(dlsym(RTLD_NEXT, "udp_listen"));
    if (!libreListen)
        return ENOSYS;
    const int err = libreListen(usp, local, rh, arg);
    if (err == 0 && usp)
        CLibreUdpReader::Capture::NoteOpened(*usp, rh, arg);
    return err;
}

/** The datagrams of one call, received or to send, with their far ends. */
struct CLibreUdpReader::Datagrams {
    uint8_t bytes[kBatch][kDatagramBytes];
    struct sa peers[kBatch];
    struct iovec vectors[kBatch];
    struct mmsghdr headers[kBatch];

    Datagrams()
    {
        std::memset(headers, 0, sizeof headers);
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i] = {bytes[i], kDatagramBytes};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_name = &peers[i].u;
        }
    }
};

struct CLibreUdpReader::Batch {
    Datagrams received;
    Datagrams kept;
    unsigned keptCount = 0;
};

CLibreUdpReader::Capture::Capture()
{
    if (!t_capture)
        t_capture = this;
}

CLibreUdpReader::Capture::~Capture()
{
    if (t_capture == this)
        t_capture = nullptr;
}

void CLibreUdpReader::Capture::NoteOpened(struct udp_sock* socket, Handler handler, void* arg)
{
    Capture* capture = t_capture;
    if (!capture || capture->m_socket || !socket || !handler)
        return;
    capture->m_socket = socket;
    capture->m_handler = handler;
    capture->m_handlerArg = arg;
}

CLibreUdpReader::CLibreUdpReader() = default;

CLibreUdpReader::~CLibreUdpReader()
{
    Detach();
}

bool CLibreUdpReader::Attach(const Capture& capture)
{
    Detach();
    if (!capture.m_socket)
        return false;
    if (!m_batch)
        m_batch = std::make_unique<Batch>();
    m_socket = static_cast<struct udp_sock*>(mem_ref(capture.m_socket));
    m_handler = capture.m_handler;
    m_handlerArg = capture.m_handlerArg;
    // An address of one family gives the socket one descriptor; both are asked for all the same.
    const int ipv4 = udp_sock_fd(m_socket, AF_INET);
    const int ipv6 = udp_sock_fd(m_socket, AF_INET6);
    fd_h* const readers[2] = {[](int, void* arg) { static_cast<CLibreUdpReader*>(arg)->ReadBatch(0); },
                              [](int, void* arg) { static_cast<CLibreUdpReader*>(arg)->ReadBatch(1); }};
    const int fds[2] = {ipv4, ipv6 != ipv4 ? ipv6 : -1};
    for (int i = 0; i < 2; ++i) {
        if (fds[i] < 0)
            continue;
        // The loop watches the descriptor already: this only changes its handler. On failure libre
        // stops watching it.
        if (fd_listen(fds[i], FD_READ, readers[i], this) != 0) {
            Detach();
            return false;
        }
        m_fds[i] = fds[i];
    }
    return true;
}

void CLibreUdpReader::Detach()
{
    if (!m_socket)
        return;
    // While anything else holds the socket it stays open, and must not wake a reader that is gone.
    if (mem_nrefs(m_socket) > 1) {
        for (int fd : m_fds)
            if (fd >= 0)
                fd_close(fd);
    }
    m_fds[0] = m_fds[1] = -1;
    m_handler = nullptr;
    m_handlerArg = nullptr;
    m_socket = static_cast<struct udp_sock*>(mem_deref(m_socket));
}

void CLibreUdpReader::ReadBatch(int which)
{
    Datagrams& received = m_batch->received;
    for (unsigned i = 0; i < kBatch; ++i)
        received.headers[i].msg_hdr.msg_namelen = sizeof received.peers[i].u;
    const int fd = m_fds[which];
    const int count = recvmmsg(fd, received.headers, kBatch, MSG_DONTWAIT, nullptr);
    // Nothing waiting, or an error the kernel reports for an earlier send: libre too ignores both
    // on this socket. Datagrams still waiting wake the loop again.
    m_handingOnFd = fd;
    for (int i = 0; i < count && m_handler; ++i) {
        const size_t length = received.headers[i].msg_len;
        received.peers[i].len = received.headers[i].msg_hdr.msg_namelen;
        // A buffer of the datagram's own size: the stack may keep it with a transaction.
        struct mbuf* datagram = mbuf_alloc(std::max<size_t>(length, 1));
        if (!datagram)
            continue;
        std::memcpy(datagram->buf, received.bytes[i], length);
        datagram->end = length;
        m_handler(&received.peers[i], datagram, m_handlerArg);
        mem_deref(datagram);
    }
    m_handingOnFd = -1;
    if (m_socket)
        SendKept(fd);
    else
        m_batch->keptCount = 0;   // detached by a handler: the descriptor may be closed
}

bool CLibreUdpReader::SendWithBatch(const struct udp_sock* socket, const struct sa& destination, const void* data,
                                    size_t size)
{
    // The descriptor libre would send on is the one the batch came in on.
    if (m_handingOnFd < 0 || socket != m_socket || size > kDatagramBytes || m_batch->keptCount == kBatch ||
        udp_sock_fd(m_socket, sa_af(&destination)) != m_handingOnFd)
        return false;
    Datagrams& kept = m_batch->kept;
    const unsigned i = m_batch->keptCount++;
    std::memcpy(kept.bytes[i], data, size);
    kept.vectors[i].iov_len = size;
    kept.peers[i] = destination;
    kept.headers[i].msg_hdr.msg_namelen = destination.len;
    return true;
}

void CLibreUdpReader::SendKept(int fd)
{
    Datagrams& kept = m_batch->kept;
    const unsigned count = m_batch->keptCount;
    m_batch->keptCount = 0;
    for (unsigned sent = 0; sent < count;) {
        const int n = sendmmsg(fd, kept.headers + sent, count - sent, 0);
        // The first could not go (as its own send would have failed, unknown to its sender, who
        // retransmits): the others still go.
        sent += n > 0 ? unsigned(n) : 1;
    }
}
