/*
 * Keeps a small table of UDP sockets and moves single IPv4 datagrams through them. A slot is
 * reserved by Net_Allocate, gets a bound, non-blocking socket from Net_Open, and then carries
 * traffic until Net_Close empties it. The slot operations hold the library lock while they touch
 * the table. A receive that waits gives the lock up inside Wait_Event, so the table may change
 * under it.
 */
#include "libraries/rudp/net_sock.h"

#include "libraries/rudp/executiv.h"
#include "libraries/rudp/rudp_trace.h"
#include "platform/socket.h"

#include <cstring>

namespace {

// A slot's socket. Datagrams are received straight into the caller's buffer, so nothing is listed
// between calls and nothing is allocated while data flows.
struct Connection {
    // Set from Net_Allocate until Net_Close, even while no socket is open, so a reserved slot is
    // not given out twice.
    bool used = false;
    SOCKET socket = INVALID_SOCKET;
};

Connection g_slots[NET_SOCKET_SLOTS];

// The caller must hold the library lock, and the pointer is good only until that lock is given up,
// which includes a Wait_Event.
Connection* OpenSlot(int slot)
{
    if (slot < 0 || slot >= NET_SOCKET_SLOTS || !g_slots[slot].used || g_slots[slot].socket == INVALID_SOCKET)
        return nullptr;
    return &g_slots[slot];
}

/** Receives one waiting datagram: its length, 0 when none waits, or ERROR_LINK_DOWN. */
int ReceiveWaiting(SOCKET socket, void* buffer, size_t size, Net_Address& from)
{
    if (!SocketWaitReadable(socket, 0))
        return 0;
    SocketAddress source;
    ClearSocketAddress(source);
    uint32_t sourceLength = sizeof(source.bytes);
    int fullSize = 0;
    const int result = SocketReceiveFrom(socket, buffer, size, 0, true, &source, &sourceLength, &fullSize);
    // The datagram seen by the poll may be gone by the time it is read; that counts as nothing
    // waiting, not as a failure.
    if (result == -WSAEWOULDBLOCK)
        return 0;
    if (result < 0) {
        rudp_trace("net socket receive failed: %d\r\n", -result);
        return IP_Socket::ERROR_LINK_DOWN;
    }
    from.ip_addr = Ipv4OfSocketAddress(source);
    from.port = PortOfSocketAddress(source);
    return result;
}

} // namespace

std::string Net_Address_Text(const Net_Address& address)
{
    const uint8_t* a = reinterpret_cast<const uint8_t*>(&address.ip_addr);
    return FormatText("%u.%u.%u.%u:%u", a[0], a[1], a[2], a[3], NetToHost16(address.port));
}

int Net_Allocate()
{
    Executive_Lock lock;
    for (int slot = 0; slot < NET_SOCKET_SLOTS; ++slot) {
        if (!g_slots[slot].used) {
            g_slots[slot] = Connection{true, INVALID_SOCKET};
            return slot;
        }
    }
    return NET_SOCKET_SLOTS;
}

bool Net_Open(int slot, uint16_t port)
{
    Executive_Lock lock;
    // A slot that already has a socket is refused, since overwriting the handle would leave the
    // first socket open with no owner.
    if (slot < 0 || slot >= NET_SOCKET_SLOTS || !g_slots[slot].used || g_slots[slot].socket != INVALID_SOCKET)
        return false;
    int error = 0;
    const SOCKET socket = SocketOpen(SOCKET_TYPE_DATAGRAM, IP_PROTOCOL_UDP, error);
    if (socket == INVALID_SOCKET)
        return false;
    SocketAddress local;
    SetIpv4SocketAddress(local, 0, HostToNet16(port));
    if (SocketSetNonBlocking(socket, true) != 0 || SocketBind(socket, local) != 0) {
        SocketClose(socket);
        return false;
    }
    // Stored only after every step has succeeded, so a failed open leaves the slot reserved and
    // Net_Open can be tried again.
    g_slots[slot].socket = socket;
    rudp_trace("net socket opened\r\n");
    return true;
}

uint16_t Net_Local_Port(int slot)
{
    Executive_Lock lock;
    const Connection* connection = OpenSlot(slot);
    if (connection == nullptr)
        return 0;
    SocketAddress local;
    if (SocketGetLocalAddress(connection->socket, local) != 0)
        return 0;
    return NetToHost16(PortOfSocketAddress(local));
}

int Net_Receive(int slot, void* buffer, size_t size, Net_Address& from, uint32_t wait_ticks)
{
    Executive_Lock lock;
    for (;;) {
        // Looked up again after every wait: another thread may have closed the slot meanwhile.
        const Connection* connection = OpenSlot(slot);
        if (connection == nullptr)
            return IP_Socket::ERROR_LINK_DOWN;
        const int result = ReceiveWaiting(connection->socket, buffer, size, from);
        if (result != 0 || wait_ticks == 0)
            return result;
        --wait_ticks;
        // The event is not tied to the socket, so the socket is polled once per tick: wait_ticks
        // of 5 gives up to six polls and five waits, about 10 ms. False from Wait_Event means a
        // pulse, which ends the wait early.
        if (!Wait_Event(1))
            return 0;
    }
}

int Net_Send(int slot, const void* data, size_t length, const Net_Address& to)
{
    Executive_Lock lock;
    const Connection* connection = OpenSlot(slot);
    if (connection == nullptr)
        return IP_Socket::ERROR_LINK_DOWN;
    SocketAddress destination;
    SetIpv4SocketAddress(destination, to.ip_addr, to.port);
    const int sent = SocketSendTo(connection->socket, data, length, destination);
    if (sent < 0)
        return IP_Socket::ERROR_LINK_DOWN;
    if (size_t(sent) < length)
        rudp_trace("net socket transmit %u bytes to %s truncated to %d bytes\r\n", unsigned(length),
                   Net_Address_Text(to), sent);
    return sent;
}

void Net_Close(int slot)
{
    Executive_Lock lock;
    if (slot < 0 || slot >= NET_SOCKET_SLOTS || !g_slots[slot].used)
        return;
    if (g_slots[slot].socket != INVALID_SOCKET) {
        SocketClose(g_slots[slot].socket);
        rudp_trace("net socket closed\r\n");
    }
    // Clearing the slot makes it available to Net_Allocate, and a receive still waiting on it ends
    // with ERROR_LINK_DOWN at its next look-up.
    g_slots[slot] = Connection{};
}
