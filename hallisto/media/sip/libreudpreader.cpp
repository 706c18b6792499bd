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

struct CLibreUdpReader::Batch {
    uint8_t bytes[kBatch][kDatagramBytes];
    struct sa sources[kBatch];
    struct iovec vectors[kBatch];
    struct mmsghdr headers[kBatch];

    Batch()
    {
        std::memset(headers, 0, sizeof headers);
        for (unsigned i = 0; i < kBatch; ++i) {
            vectors[i] = {bytes[i], kDatagramBytes};
            headers[i].msg_hdr.msg_iov = &vectors[i];
            headers[i].msg_hdr.msg_iovlen = 1;
            headers[i].msg_hdr.msg_name = &sources[i].u;
        }
    }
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
    Batch& batch = *m_batch;
    for (unsigned i = 0; i < kBatch; ++i)
        batch.headers[i].msg_hdr.msg_namelen = sizeof batch.sources[i].u;
    const int received = recvmmsg(m_fds[which], batch.headers, kBatch, MSG_DONTWAIT, nullptr);
    // Nothing waiting, or an error the kernel reports for an earlier send: libre too ignores both
    // on this socket. Datagrams still waiting wake the loop again.
    for (int i = 0; i < received && m_handler; ++i) {
        const size_t length = batch.headers[i].msg_len;
        batch.sources[i].len = batch.headers[i].msg_hdr.msg_namelen;
        // A buffer of the datagram's own size: the stack may keep it with a transaction.
        struct mbuf* datagram = mbuf_alloc(std::max<size_t>(length, 1));
        if (!datagram)
            continue;
        std::memcpy(datagram->buf, batch.bytes[i], length);
        datagram->end = length;
        m_handler(&batch.sources[i], datagram, m_handlerArg);
        mem_deref(datagram);
    }
}
