/*
 * Wraps Linux IPv4 sockets behind functions that report errors as WSA codes. Setup calls return 0
 * or a code, while transfers return a count, or the code negated. SocketAddress is a plain byte
 * array that holds a sockaddr_in, copied in and out at each call, with address and port in network
 * order. The datagram functions move up to 64 messages per system call through a MessageBatch. On
 * a non-blocking socket, WSAEWOULDBLOCK is the cue to use one of the wait functions and try again.
 */
#include "platform/socket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

static_assert(sizeof(SocketAddress) >= sizeof(sockaddr_in));
// Callers' type and protocol values go to socket() unconverted, so they must equal the system's.
static_assert(SOCKET_TYPE_STREAM == SOCK_STREAM && SOCKET_TYPE_DATAGRAM == SOCK_DGRAM);
static_assert(IP_PROTOCOL_TCP == IPPROTO_TCP && IP_PROTOCOL_UDP == IPPROTO_UDP);

namespace {

int LastError()
{
    // Has to run before another call can change errno. A zero errno becomes EIO so that a failure
    // is never reported as 0, which means success.
    return SocketErrorFromErrno(errno != 0 ? errno : EIO);
}

int Result(int rc)
{
    return rc == 0 ? 0 : LastError();
}

sockaddr_in ReadIpv4(const SocketAddress& address)
{
    sockaddr_in in{};
    // Copying avoids reading the byte array through a sockaddr_in pointer, which alignment and
    // aliasing rules do not allow in general.
    std::memcpy(&in, address.bytes, sizeof(in));
    return in;
}

bool WaitFor(SOCKET socket, short events, uint32_t timeoutMs)
{
    pollfd fd{socket, events, 0};
    int rc;
    // A timeout of 0xFFFFFFFF converts to -1, which poll takes as no limit.
    while ((rc = poll(&fd, 1, int(timeoutMs))) < 0 && errno == EINTR) {
    }
    // Error and hang-up conditions count as ready too, so true does not promise that the next call
    // succeeds.
    return rc > 0;
}

} // namespace

int SocketErrorFromErrno(int error)
{
    switch (error) {
    // EWOULDBLOCK has the same value on Linux, so a case of its own would not compile.
    case EAGAIN: return WSAEWOULDBLOCK;
    case EINPROGRESS: return WSAEWOULDBLOCK; // a non-blocking connect reports it so
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: return WSAEACCES;
    case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: return WSAEMFILE;
    case ENFILE: return WSAEMFILE;
    case EALREADY: return WSAEALREADY;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: return WSAECONNRESET;
    case EPIPE: return WSAECONNRESET; // the peer is gone
    case ENOBUFS: return WSAENOBUFS;
    case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ESHUTDOWN: return WSAESHUTDOWN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    case EHOSTDOWN: return WSAEHOSTUNREACH;
    // Codes without a counterpart pass through unchanged; EIO from LastError is one of them.
    default: return error;
    }
}

// Zero bytes give family AF_UNSPEC, so a cleared address is not taken for IPv4.
void ClearSocketAddress(SocketAddress& address)
{
    std::memset(address.bytes, 0, sizeof(address.bytes));
}

void SetIpv4SocketAddress(SocketAddress& address, uint32_t addressNet, uint16_t portNet)
{
    // Starts from the present bytes, so the padding keeps whatever it held; clear the address
    // first where whole addresses are compared as bytes.
    sockaddr_in in = ReadIpv4(address);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = addressNet;
    in.sin_port = portNet;
    std::memcpy(address.bytes, &in, sizeof(in));
}

bool IsIpv4SocketAddress(const SocketAddress& address)
{
    return ReadIpv4(address).sin_family == AF_INET;
}

uint32_t Ipv4OfSocketAddress(const SocketAddress& address)
{
    const sockaddr_in in = ReadIpv4(address);
    return in.sin_family == AF_INET ? in.sin_addr.s_addr : 0;
}

uint16_t PortOfSocketAddress(const SocketAddress& address)
{
    const sockaddr_in in = ReadIpv4(address);
    return in.sin_family == AF_INET ? in.sin_port : 0;
}

uint32_t Ipv4SocketAddressLength()
{
    return sizeof(sockaddr_in);
}

uint32_t HostToNet32(uint32_t value) { return htonl(value); }
uint32_t NetToHost32(uint32_t value) { return ntohl(value); }
// On a little-endian machine port 80, 0x0050, becomes 0x5000; on a big-endian one the value stays.
uint16_t HostToNet16(uint16_t value) { return htons(value); }
uint16_t NetToHost16(uint16_t value) { return ntohs(value); }

SOCKET SocketOpen(int type, int protocol, int& error)
{
    // Setting close-on-exec in the same call leaves no moment in which another thread's fork and
    // exec could inherit the socket.
    const SOCKET s = ::socket(AF_INET, type | SOCK_CLOEXEC, protocol);
    error = s == INVALID_SOCKET ? LastError() : 0;
    return s;
}

int SocketClose(SOCKET socket)
{
    // Not repeated on EINTR: Linux has released the descriptor by then, and its number may already
    // belong to another thread's file.
    return Result(::close(socket));
}

int SocketShutdown(SOCKET socket, bool bothDirections)
{
    // False stops only receiving; sending stays possible.
    return Result(::shutdown(socket, bothDirections ? SHUT_RDWR : SHUT_RD));
}

int SocketSetReceiveBufferSize(SOCKET socket, uint32_t bytes)
{
    const int value = int(bytes);
    return Result(::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value)));
}

int SocketRaiseReceiveBufferSize(SOCKET socket, uint32_t bytes, uint32_t& granted)
{
    const int value = int(bytes);
    // The forced option may exceed the system-wide maximum but needs a privilege. The ordinary one
    // then serves as fallback and is silently capped at that maximum.
    int rc = ::setsockopt(socket, SOL_SOCKET, SO_RCVBUFFORCE, &value, sizeof(value));
    if (rc != 0)
        rc = ::setsockopt(socket, SOL_SOCKET, SO_RCVBUF, &value, sizeof(value));
    int reported = 0;
    socklen_t length = sizeof(reported);
    // Reads back what the kernel really set. Linux doubles the request for its own bookkeeping, so
    // an uncapped 65536 is reported as 131072.
    granted = ::getsockopt(socket, SOL_SOCKET, SO_RCVBUF, &reported, &length) == 0 && reported > 0 ? uint32_t(reported) : 0;
    return Result(rc);
}

int SocketGetSendBufferSize(SOCKET socket, uint32_t& bytes)
{
    int value = 0;
    socklen_t length = sizeof(value);
    const int rc = ::getsockopt(socket, SOL_SOCKET, SO_SNDBUF, &value, &length);
    bytes = rc == 0 && value > 0 ? uint32_t(value) : 0;
    return Result(rc);
}

int SocketSetReuseAddress(SOCKET socket)
{
    const int on = 1;
    return Result(::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on)));
}

int SocketSetNonBlocking(SOCKET socket, bool on)
{
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0)
        return LastError();
    // Only the one bit changes; the other status flags are written back as they were read.
    return Result(::fcntl(socket, F_SETFL, on ? flags | O_NONBLOCK : flags & ~O_NONBLOCK));
}

int SocketSetTos(SOCKET socket, uint8_t tos)
{
    const int value = tos;
    return Result(::setsockopt(socket, IPPROTO_IP, IP_TOS, &value, sizeof(value)));
}

int SocketGetTos(SOCKET socket, uint8_t& tos)
{
    int value = 0;
    socklen_t length = sizeof(value);
    const int rc = ::getsockopt(socket, IPPROTO_IP, IP_TOS, &value, &length);
    tos = uint8_t(value);
    return Result(rc);
}

int SocketBind(SOCKET socket, const SocketAddress& address)
{
    const sockaddr_in in = ReadIpv4(address);
    return Result(::bind(socket, reinterpret_cast<const sockaddr*>(&in), sizeof(in)));
}

int SocketListen(SOCKET socket)
{
    return Result(::listen(socket, SOMAXCONN));
}

int SocketConnect(SOCKET socket, const SocketAddress& address)
{
    const sockaddr_in in = ReadIpv4(address);
    int rc;
    while ((rc = ::connect(socket, reinterpret_cast<const sockaddr*>(&in), sizeof(in))) != 0 && errno == EINTR) {
    }
    // A non-blocking connect normally ends here with WSAEWOULDBLOCK; SocketWaitConnected then
    // learns the outcome.
    return Result(rc);
}

int SocketWaitConnected(SOCKET socket, uint32_t timeoutMs)
{
    if (!WaitFor(socket, POLLOUT, timeoutMs))
        return WSAETIMEDOUT;
    // Writable only means the attempt is over. SO_ERROR tells how it ended, for example
    // ECONNREFUSED, and reading it clears it.
    int error = 0;
    socklen_t length = sizeof(error);
    if (::getsockopt(socket, SOL_SOCKET, SO_ERROR, &error, &length) != 0)
        return LastError();
    return error == 0 ? 0 : SocketErrorFromErrno(error);
}

int SocketGetLocalAddress(SOCKET socket, SocketAddress& address)
{
    sockaddr_in in{};
    socklen_t length = sizeof(in);
    const int rc = ::getsockname(socket, reinterpret_cast<sockaddr*>(&in), &length);
    if (rc == 0)
        std::memcpy(address.bytes, &in, sizeof(in));
    return Result(rc);
}

SOCKET SocketAccept(SOCKET socket, SocketAddress& peer, int& error)
{
    sockaddr_in in{};
    socklen_t length = sizeof(in);
    // On Linux an accepted socket does not inherit the listener's non-blocking mode, so it is
    // requested here.
    const SOCKET s = ::accept4(socket, reinterpret_cast<sockaddr*>(&in), &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (s == INVALID_SOCKET) {
        error = LastError();
        return s;
    }
    error = 0;
    std::memcpy(peer.bytes, &in, sizeof(in));
    return s;
}

int SocketReceiveFrom(SOCKET socket, void* buffer, size_t length, int flags, bool datagram, SocketAddress* from,
                      uint32_t* fromLength, int* fullSize)
{
    // MSG_TRUNC makes a datagram socket report the datagram's full size, so an oversize one is seen.
    const int truncFlag = datagram ? MSG_TRUNC : 0;
    sockaddr_in in{};
    socklen_t inLength = sizeof(in);
    ssize_t n;
    while ((n = ::recvfrom(socket, buffer, length, flags | truncFlag | MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&in),
                           &inLength)) < 0 &&
           errno == EINTR) {
    }
    // Errors are negative to keep them apart from counts. On a stream, 0 means that the peer has
    // finished sending, or that length was 0.
    if (n < 0)
        return -LastError();
    // The local address starts zeroed, so when the kernel names no sender the family does not
    // match and the caller's address stays as it was.
    if (from && inLength >= sizeof(sa_family_t) && in.sin_family == AF_INET) {
        std::memcpy(from->bytes, &in, sizeof(in));
        if (fromLength)
            *fromLength = sizeof(in);
    }
    // Set before the size check, so the caller learns how large a rejected datagram was: 600 bytes
    // into a 512-byte buffer give 600 here and -WSAEMSGSIZE as the result.
    if (fullSize)
        *fullSize = int(n);
    if (size_t(n) > length)
        return -WSAEMSGSIZE;
    return int(n);
}

namespace {

/** The headers of a batch of datagrams: message i names vectors[i] and addresses[i]. */
struct MessageBatch {
    static constexpr int kMax = 64;
    mmsghdr messages[kMax];
    iovec vectors[kMax];
    sockaddr_in addresses[kMax];

    // The headers point into this same object, so a filled batch must not be copied or moved
    // before the system call.
    void Point(int count)
    {
        std::memset(messages, 0, sizeof(mmsghdr) * size_t(count));
        for (int i = 0; i < count; ++i) {
            messages[i].msg_hdr.msg_name = &addresses[i];
            messages[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
    }
};

} // namespace

int SocketReceiveDatagrams(SOCKET socket, DatagramSlot* slots, int count)
{
    // Larger requests are cut to 64, and a zero or negative count returns before any system call.
    count = std::min(count, MessageBatch::kMax);
    if (count <= 0)
        return 0;
    MessageBatch batch;
    for (int i = 0; i < count; ++i) {
        batch.vectors[i] = {slots[i].buffer, slots[i].capacity};
        batch.addresses[i] = {};
    }
    batch.Point(count);
    mmsghdr* messages = batch.messages;
    const sockaddr_in* senders = batch.addresses;
    int n;
    // MSG_DONTWAIT takes only what is already queued, even on a blocking socket; with nothing
    // queued the result is -WSAEWOULDBLOCK.
    while ((n = ::recvmmsg(socket, messages, unsigned(count), MSG_DONTWAIT | MSG_TRUNC, nullptr)) < 0 && errno == EINTR) {
    }
    if (n < 0)
        return -LastError();
    // With MSG_TRUNC each length is the datagram's full size, so an oversize one is seen.
    for (int i = 0; i < n; ++i) {
        // Only the first n slots are written; the rest keep their old content.
        DatagramSlot& slot = slots[i];
        slot.truncated = (messages[i].msg_hdr.msg_flags & MSG_TRUNC) != 0;
        // May exceed the slot's capacity, so check truncated before using it as the count of bytes
        // in the buffer.
        slot.length = messages[i].msg_len;
        ClearSocketAddress(slot.from);
        if (messages[i].msg_hdr.msg_namelen >= sizeof(sa_family_t) && senders[i].sin_family == AF_INET)
            std::memcpy(slot.from.bytes, &senders[i], sizeof(sockaddr_in));
    }
    return n;
}

int SocketSend(SOCKET socket, const void* data, size_t length)
{
    ssize_t n;
    // Without MSG_NOSIGNAL, sending to a closed peer would raise SIGPIPE and by default end the
    // process; with it the caller gets -WSAECONNRESET.
    while ((n = ::send(socket, data, length, MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    // A stream may take fewer bytes than given, so the caller has to send the remainder itself.
    return n < 0 ? -LastError() : int(n);
}

int SocketSendTo(SOCKET socket, const void* data, size_t length, const SocketAddress& to)
{
    const sockaddr_in in = ReadIpv4(to);
    ssize_t n;
    while ((n = ::sendto(socket, data, length, MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&in), sizeof(in))) < 0 &&
           errno == EINTR) {
    }
    return n < 0 ? -LastError() : int(n);
}

int SocketSendDatagrams(SOCKET socket, const OutgoingDatagram* datagrams, int count)
{
    count = std::min(count, MessageBatch::kMax);
    if (count <= 0)
        return 0;
    MessageBatch batch;
    for (int i = 0; i < count; ++i) {
        // iovec has only a non-const pointer, but sending just reads through it.
        batch.vectors[i] = {const_cast<void*>(datagrams[i].data), datagrams[i].length};
        batch.addresses[i] = ReadIpv4(datagrams[i].to);
    }
    batch.Point(count);
    int n;
    while ((n = ::sendmmsg(socket, batch.messages, unsigned(count), MSG_DONTWAIT | MSG_NOSIGNAL)) < 0 && errno == EINTR) {
    }
    // May be less than count, as an error after the first datagram only ends the batch. If 4 of 10
    // went out, the caller goes on from the fifth.
    return n < 0 ? -LastError() : n;
}

bool SocketWaitWritable(SOCKET socket, uint32_t timeoutMs)
{
    return WaitFor(socket, POLLOUT, timeoutMs);
}

bool SocketWaitReadable(SOCKET socket, uint32_t timeoutMs)
{
    return WaitFor(socket, POLLIN, timeoutMs);
}
