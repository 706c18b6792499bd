#pragma once
// IPv4 socket calls in the shape the socket class expects: descriptors as SOCKET, errors as the
// Winsock codes the callers test (negative where a call returns a count), no SIGPIPE, and
// non-blocking accepted sockets.

#include <cstddef>
#include <cstdint>

using SOCKET = int;
constexpr SOCKET INVALID_SOCKET = -1;

// Socket types and protocols; the values are those of both platforms.
constexpr int SOCKET_TYPE_STREAM = 1;
constexpr int SOCKET_TYPE_DATAGRAM = 2;
constexpr int IP_PROTOCOL_TCP = 6;
constexpr int IP_PROTOCOL_UDP = 17;

// Winsock error codes; POSIX errors are mapped onto them.
constexpr int WSAEINTR = 10004;
constexpr int WSAEBADF = 10009;
constexpr int WSAEACCES = 10013;
constexpr int WSAEFAULT = 10014;
constexpr int WSAEINVAL = 10022;
constexpr int WSAEMFILE = 10024;
constexpr int WSAEWOULDBLOCK = 10035;
constexpr int WSAEINPROGRESS = 10036;
constexpr int WSAEALREADY = 10037;
constexpr int WSAENOTSOCK = 10038;
constexpr int WSAEDESTADDRREQ = 10039;
constexpr int WSAEMSGSIZE = 10040;
constexpr int WSAEPROTOTYPE = 10041;
constexpr int WSAENOPROTOOPT = 10042;
constexpr int WSAEPROTONOSUPPORT = 10043;
constexpr int WSAEOPNOTSUPP = 10045;
constexpr int WSAEAFNOSUPPORT = 10047;
constexpr int WSAEADDRINUSE = 10048;
constexpr int WSAEADDRNOTAVAIL = 10049;
constexpr int WSAENETDOWN = 10050;
constexpr int WSAENETUNREACH = 10051;
constexpr int WSAENETRESET = 10052;
constexpr int WSAECONNABORTED = 10053;
constexpr int WSAECONNRESET = 10054;
constexpr int WSAENOBUFS = 10055;
constexpr int WSAEISCONN = 10056;
constexpr int WSAENOTCONN = 10057;
constexpr int WSAESHUTDOWN = 10058;
constexpr int WSAETIMEDOUT = 10060;
constexpr int WSAECONNREFUSED = 10061;
constexpr int WSAEHOSTUNREACH = 10065;

/** The Winsock code of an errno value; values without one are returned unchanged. */
int SocketErrorFromErrno(int error);

/** A 128-byte socket-address buffer; the socket class keeps an IPv4 address in it. */
struct SocketAddress {
    alignas(8) uint8_t bytes[128];
};

/** Clears the buffer. */
void ClearSocketAddress(SocketAddress& address);
/** Stores an IPv4 address and port, both in network order. */
void SetIpv4SocketAddress(SocketAddress& address, uint32_t addressNet, uint16_t portNet);
bool IsIpv4SocketAddress(const SocketAddress& address);
/** The IPv4 address in network order (0 when the buffer holds none). */
uint32_t Ipv4OfSocketAddress(const SocketAddress& address);
/** The port in network order (0 when the buffer holds none). */
uint16_t PortOfSocketAddress(const SocketAddress& address);
/** Length of the IPv4 address structure in the buffer. */
uint32_t Ipv4SocketAddressLength();

uint32_t HostToNet32(uint32_t value);
uint32_t NetToHost32(uint32_t value);
uint16_t HostToNet16(uint16_t value);
uint16_t NetToHost16(uint16_t value);

/** Opens an IPv4 socket (close-on-exec); INVALID_SOCKET and the error code on failure. */
SOCKET SocketOpen(int type, int protocol, int& error);
/** Each of the following returns 0 or a Winsock error code. */
int SocketClose(SOCKET socket);
/** Shuts down both directions, or receiving only. */
int SocketShutdown(SOCKET socket, bool bothDirections);
int SocketSetReceiveBufferSize(SOCKET socket, uint32_t bytes);
/**
 * Raises the receive buffer to `bytes` beyond the system's ordinary limit where the process may
 * (SO_RCVBUFFORCE), else as far as that limit allows; `granted` is the size the system reports
 * (which counts its own bookkeeping, about twice what was asked).
 */
int SocketRaiseReceiveBufferSize(SOCKET socket, uint32_t bytes, uint32_t& granted);
int SocketGetSendBufferSize(SOCKET socket, uint32_t& bytes);
int SocketSetReuseAddress(SOCKET socket);
int SocketSetNonBlocking(SOCKET socket, bool on);
/** Sets the IPv4 type-of-service byte of outgoing packets. */
int SocketSetTos(SOCKET socket, uint8_t tos);
int SocketGetTos(SOCKET socket, uint8_t& tos);
int SocketBind(SOCKET socket, const SocketAddress& address);
/** Listens with the largest backlog the system allows. */
int SocketListen(SOCKET socket);
/** Starts a connect; WSAEWOULDBLOCK while a non-blocking connect is in progress. */
int SocketConnect(SOCKET socket, const SocketAddress& address);
/** Waits for a connect in progress; 0 when connected, WSAETIMEDOUT after the time-out. */
int SocketWaitConnected(SOCKET socket, uint32_t timeoutMs);
int SocketGetLocalAddress(SOCKET socket, SocketAddress& address);
/** Accepts a waiting connection as a non-blocking socket; INVALID_SOCKET and the error otherwise. */
SOCKET SocketAccept(SOCKET socket, SocketAddress& peer, int& error);

/**
 * Receives at most `length` bytes, storing the sender when asked; returns the count or
 * −error. A datagram longer than `length` gives −WSAEMSGSIZE and its full size in `fullSize`.
 */
int SocketReceiveFrom(SOCKET socket, void* buffer, size_t length, int flags, bool datagram, SocketAddress* from,
                      uint32_t* fromLength, int* fullSize);
/** One datagram of a batch: where to put it, and what arrived. */
struct DatagramSlot {
    void* buffer = nullptr;
    uint32_t capacity = 0;
    /** Bytes stored; the datagram's full size when it was truncated. */
    uint32_t length = 0;
    /** The datagram was longer than the capacity; only the capacity was stored. */
    bool truncated = false;
    SocketAddress from{};
};

/**
 * Receives, without waiting, as many datagrams as are queued and slots given (one system call
 * for all). Returns the number received, or −error: −WSAEWOULDBLOCK when none is waiting.
 */
int SocketReceiveDatagrams(SOCKET socket, DatagramSlot* slots, int count);

/** One datagram of a batch to send. */
struct OutgoingDatagram {
    const void* data = nullptr;
    uint32_t length = 0;
    SocketAddress to{};
};

/**
 * Sends the datagrams in order with one system call, without waiting. Returns the number sent
 * (fewer than count when the next could not go: call again from there to learn why), or −error
 * when the first could not go (−WSAEWOULDBLOCK when the socket's queue is full).
 */
int SocketSendDatagrams(SOCKET socket, const OutgoingDatagram* datagrams, int count);

/** Sends without raising SIGPIPE; returns the count or −error. */
int SocketSend(SOCKET socket, const void* data, size_t length);
int SocketSendTo(SOCKET socket, const void* data, size_t length, const SocketAddress& to);

/** Waits until the socket can be written or the time-out passes; true when writable. */
bool SocketWaitWritable(SOCKET socket, uint32_t timeoutMs);
/** Waits until the socket has input (or an error or end) or the time-out passes. */
bool SocketWaitReadable(SOCKET socket, uint32_t timeoutMs);
