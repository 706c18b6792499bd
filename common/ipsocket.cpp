/*
 * Wraps one IPv4 socket, TCP or UDP, whose m_operations bits say which calls are allowed at the
 * moment; each step of the set-up grants some bits and withdraws others. The Open functions run
 * the usual sequences: create, bind, connect or listen, then the QoS flow where there is a peer. A
 * listener parks each accepted descriptor in m_acceptedSocket until another object collects it
 * with TakeAccepted. Close releases everything and leaves only IPSO_CREATE, so the object can be
 * opened again.
 */
#include "common/ipsocket.h"

#include "common/debuglog.h"
#include "common/lograte.h"

#include <algorithm>
#include <cstdint>

CIpSocket2::CIpSocket2() = default;

CIpSocket2::~CIpSocket2()
{
    if (m_socket != INVALID_SOCKET) {
        DebugPrint("WARNING: Closing socket from destructor");
        Close();
        // Close refuses a socket without IPSO_CLOSE and leaves it open, so the descriptor is
        // released directly here.
        if (m_socket != INVALID_SOCKET)
            SocketClose(m_socket);
    }
    // Does nothing after a successful Close, but still releases a parked connection when Close was
    // not run or refused.
    DropAccepted();
}

bool CIpSocket2::Create(int type, int protocol)
{
    // A second Create without a Close would lose the open descriptor.
    if (m_socket != INVALID_SOCKET || !(m_operations & IPSO_CREATE)) {
        DebugPrint("ERROR: Create failed ... Socket not invalid (0x%x) or operation not allowed (0x%0x)", m_socket,
                   m_operations);
        return false;
    }
    int error = 0;
    m_socket = SocketOpen(type, protocol, error);
    if (m_socket == INVALID_SOCKET) {
        DebugPrint("ERROR: Create failed (%d) ... Unable to create socket for specified type (%d) and protocol (%d)",
                   error, type, protocol);
        return false;
    }
    m_type = type;
    m_protocol = protocol;
    const bool udp = protocol == IP_PROTOCOL_UDP;
    m_protocolName = udp ? "UDP" : "TCP";
    // Besides sizing the system's buffer, this limits how much one Receive asks for.
    m_receiveSize = udp ? kUdpReceiveSize : kTcpReceiveSize;
    m_operations = (m_operations & ~IPSO_CREATE) | IPSO_CREATED | IPSO_CLOSE | IPSO_CONNECT | IPSO_BIND;
    if (udp)
        m_operations |= IPSO_SENDTO;
    // Neither buffer call is fatal: the socket works with the system's sizes, and a failure is
    // only logged.
    if (SocketSetReceiveBufferSize(m_socket, m_receiveSize) != 0)
        DebugPrint("ERROR: %s Socket failed to set receive buffer size (%d)", m_protocolName, m_receiveSize);
    if (SocketGetSendBufferSize(m_socket, m_sendSize) != 0)
        DebugPrint("ERROR: %s Socket failed to get send buffer size (%d)", m_protocolName, m_sendSize);
    return true;
}

void CIpSocket2::SetLocalAddress(uint32_t address, uint16_t port)
{
    ClearSocketAddress(m_localAddress);
    // 0xFFFFFFFF stands for no address and leaves the field cleared. Other addresses and the port
    // are given in host order and stored in network order.
    if (address != 0xFFFFFFFF)
        SetIpv4SocketAddress(m_localAddress, HostToNet32(address), HostToNet16(port));
}

void CIpSocket2::SetRemoteAddress(uint32_t address, uint16_t port)
{
    ClearSocketAddress(m_remoteAddress);
    if (address != 0xFFFFFFFF)
        SetIpv4SocketAddress(m_remoteAddress, HostToNet32(address), HostToNet16(port));
}

bool CIpSocket2::Bind()
{
    if (m_socket == INVALID_SOCKET || !(m_operations & IPSO_BIND) || !IsIpv4SocketAddress(m_localAddress))
        return false;
    const int error = SocketBind(m_socket, m_localAddress);
    if (error != 0) {
        DebugPrint("Socket listen error: %d", error);
        return false;
    }
    // Binding does not grant IPSO_RECEIVE; OpenUdp and OpenTcpListener add it themselves.
    m_operations = (m_operations & ~IPSO_SETUP_BITS) | IPSO_CONNECT | IPSO_LISTEN;
    return true;
}

int CIpSocket2::Connect()
{
    if (m_socket == INVALID_SOCKET || !(m_operations & IPSO_CONNECT) || !IsIpv4SocketAddress(m_remoteAddress)) {
        DebugPrint("ERROR: Connect failed ... Socket not invalid (0x%x) or operation not allowed (0x%0x) or !AF_INET",
                   m_socket, m_operations);
        return -1;
    }
    int error = SocketConnect(m_socket, m_remoteAddress);
    // A non-blocking connect reports that it is under way; the wait for its outcome is limited to
    // kConnectWaitMs, and any error left after it fails the call.
    if (error == WSAEWOULDBLOCK)
        error = SocketWaitConnected(m_socket, kConnectWaitMs);
    else if (error != 0)
        DebugPrint("Socket send error: %d", error);
    if (error != 0)
        return -1;
    // A UDP socket may be connected again to another peer, a TCP socket only once. Either way
    // IPSO_SENDTO goes, so SendTo and SendDatagrams are refused from here on and Send takes their
    // place.
    const uint32_t kept = IsTcp() ? 0 : IPSO_CONNECT;
    m_operations = (m_operations & ~(IPSO_SETUP_BITS & ~kept) & ~IPSO_SENDTO) | IPSO_SEND | IPSO_RECEIVE;
    return 0;
}

SOCKET CIpSocket2::Accept()
{
    if (m_socket == INVALID_SOCKET || !(m_operations & IPSO_ACCEPT))
        return INVALID_SOCKET;
    int error = 0;
    // The peer's address lands in the listener's own m_remoteAddress, from which TakeAccepted
    // copies it.
    const SOCKET accepted = SocketAccept(m_socket, m_remoteAddress, error);
    if (accepted == INVALID_SOCKET) {
        // Out of descriptors, a listener fails again at each try until some are free.
        static CLogRate failures;
        // WSAEWOULDBLOCK only means that no connection is waiting. It is tested first, so that it
        // does not count against the rate limit.
        if (uint32_t heldBack = 0; error != WSAEWOULDBLOCK && failures.Allow(heldBack))
            DebugPrint("Socket accept error: %d (%u more held back)", error, heldBack);
        return INVALID_SOCKET;
    }
    // Closes an earlier connection that was never taken, whose descriptor would otherwise be lost.
    DropAccepted();
    m_acceptedSocket = accepted;
    // These are the rights of the new connection, kept on the listener until TakeAccepted hands
    // them over.
    m_operations = (m_operations & ~IPSO_SETUP_BITS & ~IPSO_SENDTO) | IPSO_CREATED | IPSO_CLOSE | IPSO_SEND | IPSO_RECEIVE;
    return accepted;
}

// Moves the connection parked by Accept into this object, which owns the descriptor from then on.
// The listener's own socket stays open and can accept the next one.
void CIpSocket2::TakeAccepted(CIpSocket2& listener)
{
    if (m_socket != INVALID_SOCKET)
        Close();
    m_socket = listener.m_acceptedSocket;
    m_localAddress = listener.m_localAddress;
    m_remoteAddress = listener.m_remoteAddress;
    // Copied before the listener gets IPSO_ACCEPT back below: Close takes a socket with that bit
    // for a listener and would skip the shutdown of the connection.
    m_operations = listener.m_operations;
    m_receiveSize = listener.m_receiveSize;
    m_sendSize = listener.m_sendSize;
    m_type = listener.m_type;
    m_protocol = listener.m_protocol;
    m_protocolName = listener.m_protocolName;
    // Without this the listener's DropAccepted would close a descriptor that now belongs to this
    // object.
    listener.m_acceptedSocket = INVALID_SOCKET;
    listener.m_operations |= IPSO_ACCEPT;
    if (m_socket != INVALID_SOCKET)
        m_qos.AddSocketToFlow(m_socket, m_remoteAddress, QOSTrafficTypeAudioVideo);
}

void CIpSocket2::DropAccepted()
{
    if (m_acceptedSocket == INVALID_SOCKET)
        return;
    SocketClose(m_acceptedSocket);
    m_acceptedSocket = INVALID_SOCKET;
    // With nothing parked any more, the listener may accept again.
    m_operations |= IPSO_ACCEPT;
}

bool CIpSocket2::Close()
{
    if (m_socket == INVALID_SOCKET || !(m_operations & IPSO_CLOSE)) {
        DebugPrint("ERROR: Socket invalid (%d) or IPSO_CLOSE not supported: %d!", m_socket, m_operations);
        return false;
    }
    // After an Accept a listener also carries the send and receive bits, so IPSO_ACCEPT is what
    // tells it from a connection. A listener has no peer to shut down.
    const bool listener = (m_operations & IPSO_ACCEPT) != 0;
    if (IsTcp() && !listener && (m_operations & (IPSO_SEND | IPSO_RECEIVE))) {
        const int error = SocketShutdown(m_socket, (m_operations & IPSO_SEND) != 0);
        // A peer that already reset the connection leaves nothing to shut down.
        if (error != 0 && error != WSAENOTCONN)
            DebugPrint("ERROR: %s Socket shutdown failed: %d!", m_protocolName, error);
    }
    m_qos.Close();
    DropAccepted();
    // Has to follow DropAccepted, which can add IPSO_ACCEPT to the bits.
    m_operations = IPSO_CREATE;
    const int error = SocketClose(m_socket);
    if (error != 0)
        DebugPrint("ERROR: Socket close failed: %d!", error);
    // The descriptor is released even when close reports an error; keeping it could later close
    // an unrelated descriptor that reused the number.
    m_socket = INVALID_SOCKET;
    m_type = 0;
    m_protocol = 0;
    // False here means that the system reported an error; the object is reset all the same and can
    // be created again.
    return error == 0;
}

int CIpSocket2::Receive(void* buffer, uint32_t length)
{
    // For datagrams the sender replaces m_remoteAddress, so GetRemoteAddress and GetRemotePort
    // then name the latest sender.
    uint32_t addressLength = Ipv4SocketAddressLength();
    return ReceiveInto(buffer, length, 0, &m_remoteAddress, &addressLength,
                       "Receive():  Invalid Socket (%d) or Invalid Operation (0x%x) or Invalid Buffer Ptr (0x%x) or "
                       "Invlalid Packet Length (%d)");
}

int CIpSocket2::ReceiveFrom(void* buffer, uint32_t length, int flags, SocketAddress* address, uint32_t* addressLength)
{
    return ReceiveInto(buffer, length, flags, address, addressLength,
                       "ReceiveFrom():  Invalid Socket (%d) or Invalid Operation (0x%x) or Invalid Buffer Ptr (0x%x) or "
                       "Invlalid Packet Length (%d)");
}

int CIpSocket2::ReceiveInto(void* buffer, uint32_t length, int flags, SocketAddress* address, uint32_t* addressLength,
                            const char* invalidText)
{
    // A refused call returns 0, whereas a failed receive returns a negative error code.
    if (m_socket == INVALID_SOCKET || !(m_operations & IPSO_RECEIVE) || !buffer || length == 0) {
        DebugPrint(invalidText, m_socket, m_operations, uint32_t(uintptr_t(buffer)), length);
        return 0;
    }
    // One call asks for at most m_receiveSize bytes, however large the caller's buffer is. A
    // datagram that does not fit comes back as -WSAEMSGSIZE and is logged with its full size.
    const uint32_t wanted = length < m_receiveSize ? length : m_receiveSize;
    int fullSize = 0;
    const int result =
        SocketReceiveFrom(m_socket, buffer, wanted, flags, !IsTcp(), address, addressLength, &fullSize);
    if (result == -WSAEMSGSIZE)
        ReportOversizeDatagram(fullSize, wanted);
    return result;
}

// For UDP only. Unlike Receive it refuses with a negative code, and it does not touch
// m_remoteAddress.
int CIpSocket2::ReceiveDatagrams(DatagramSlot* slots, int count)
{
    if (m_socket == INVALID_SOCKET || !(m_operations & IPSO_RECEIVE) || IsTcp() || !slots)
        return -WSAEINVAL;
    return SocketReceiveDatagrams(m_socket, slots, count);
}

bool CIpSocket2::RaiseReceiveBufferSize(uint32_t bytes)
{
    uint32_t granted = 0;
    const int error = SocketRaiseReceiveBufferSize(m_socket, bytes, granted);
    // The limit on a single Receive grows with the buffer and never shrinks, even when less was
    // granted than asked for.
    if (granted != 0)
        m_receiveSize = std::max(m_receiveSize, granted);
    // The system reports twice what it grants, its bookkeeping included.
    if (error != 0 || granted < bytes) {
        DebugPrint("WARNING: %s Socket receive buffer is %d bytes of the %d asked for (error %d); raise net.core.rmem_max "
                   "or grant CAP_NET_ADMIN",
                   m_protocolName, granted / 2, bytes, error);
        return false;
    }
    return true;
}

bool CIpSocket2::AddToQosFlow(QosTrafficType type)
{
    // The flow is tied to the current m_remoteAddress, so the remote address has to be set first.
    return m_socket != INVALID_SOCKET && m_qos.AddSocketToFlow(m_socket, m_remoteAddress, type);
}

void CIpSocket2::ReportOversizeDatagram(int fullSize, uint32_t length)
{
    DebugPrint("ERROR: %s Socket recvfrom() returned WSAEMSGSIZE ... Bytes Received = %d, Buffer Length = %d, RCVBUF = %d",
               m_protocolName, fullSize, length, m_receiveSize);
}

int CIpSocket2::Send(const void* data, uint32_t length)
{
    return SendBytes(data, length, IPSO_SEND, m_remoteAddress);
}

int CIpSocket2::SendTo(const void* data, uint32_t length, const SocketAddress& address)
{
    return SendBytes(data, length, IPSO_SENDTO, address);
}

int CIpSocket2::SendDatagrams(const OutgoingDatagram* datagrams, int count)
{
    // Needs IPSO_SENDTO, which Create grants to UDP sockets and Connect takes away.
    if (m_socket == INVALID_SOCKET || !(m_operations & IPSO_SENDTO) || !datagrams)
        return -1;
    return SocketSendDatagrams(m_socket, datagrams, count);
}

// Shared by Send and SendTo; the permission bit also selects the system call. Returns the bytes
// sent, -1 for a refused call or the negative error code.
int CIpSocket2::SendBytes(const void* data, uint32_t length, uint32_t permission, const SocketAddress& to)
{
    if (m_socket == INVALID_SOCKET || !(m_operations & permission) || !IsIpv4SocketAddress(to) || !data ||
        length == 0)
        return -1;
    // A longer message is cut to the send buffer's size, and 0 means no limit is known. With a
    // size of 65536, a call for 100000 bytes passes on 65536 and returns at most that, so the
    // caller must compare the result with its own length.
    const uint32_t passed = m_sendSize != 0 && length > m_sendSize ? m_sendSize : length;
    const int sent = permission == IPSO_SEND ? SocketSend(m_socket, data, passed) : SocketSendTo(m_socket, data, passed, to);
    // A peer that reads slowly, or not at all, decides how often sends fall short.
    static CLogRate shortSends;
    uint32_t heldBack = 0;
    if (sent < 0) {
        // A full send buffer is ordinary on a non-blocking socket: the code goes back to the
        // caller without a log line.
        if (sent != -WSAEWOULDBLOCK && shortSends.Allow(heldBack))
            DebugPrint("Socket send error: %d (%u such lines held back)", -sent, heldBack);
    } else if (uint32_t(sent) < passed && shortSends.Allow(heldBack)) {
        DebugPrint("Entire message not sent!!! (%u such lines held back)", heldBack);
    }
    return sent;
}

bool CIpSocket2::SetNonBlocking(bool on)
{
    const int error = SocketSetNonBlocking(m_socket, on);
    if (error != 0)
        DebugPrint("Error changing socket to non-blocking: %d", error);
    return error == 0;
}

uint32_t CIpSocket2::GetRemoteAddress() const
{
    // Returned as stored, in network order, whereas GetLocalAddress converts to host order.
    return Ipv4OfSocketAddress(m_remoteAddress);
}

uint16_t CIpSocket2::GetRemotePort() const
{
    return NetToHost16(PortOfSocketAddress(m_remoteAddress));
}

uint32_t CIpSocket2::GetLocalAddress() const
{
    return NetToHost32(Ipv4OfSocketAddress(m_localAddress));
}

uint16_t CIpSocket2::GetLocalPort() const
{
    return NetToHost16(PortOfSocketAddress(m_localAddress));
}

bool CIpSocket2::CreateReusable(int type, int protocol)
{
    if (!Create(type, protocol)) {
        DebugPrint("ERROR: Failed to create the socket: %ld", long(m_socket));
        return false;
    }
    // Has to be set before the bind to have an effect on it. A failure is logged and the socket is
    // used without the flag.
    if (SocketSetReuseAddress(m_socket) != 0)
        DebugPrint("ERROR: %s Socket failed to set reuse address flag (%d)", m_protocolName, m_socket);
    return true;
}

// Returns 0 on success and 1 on failure, with the socket closed again. Both addresses are in host
// order here, while the TCP functions take network order. A local address of 0 skips the bind, and
// a remote address or port of 0 leaves the socket unconnected.
int CIpSocket2::OpenUdp(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress, uint16_t remotePort)
{
    if (!CreateReusable(SOCKET_TYPE_DATAGRAM, IP_PROTOCOL_UDP))
        return 1;
    if (localAddress != 0) {
        SetLocalAddress(localAddress, localPort);
        // An unbound socket would receive nothing on the port its peer was told.
        if (!Bind()) {
            Close();
            return 1;
        }
        // An unconnected socket gets the right to receive only here; Connect grants it to the
        // others.
        m_operations |= IPSO_RECEIVE;
    }
    SetRemoteAddress(remoteAddress, remotePort);
    // With a full remote address the socket is connected and used through Send. Otherwise it keeps
    // IPSO_SENDTO and each datagram names its own destination.
    if (remoteAddress != 0 && remotePort != 0) {
        if (Connect() != 0) {
            DebugPrint("ERROR: %s Socket failed to connect (%d)", m_protocolName, m_socket);
            Close();
            return 1;
        }
        m_qos.AddSocketToFlow(m_socket, m_remoteAddress, QOSTrafficTypeVoice);
    } else if (remotePort != 0) {
        m_qos.AddSocketToFlow(m_socket, m_remoteAddress, QOSTrafficTypeVoice);
    }
    SetNonBlocking(true);
    return 0;
}

int CIpSocket2::OpenTcpClient(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress, uint16_t remotePort)
{
    if (!CreateReusable(SOCKET_TYPE_STREAM, IP_PROTOCOL_TCP))
        return 1;
    if (localAddress != 0) {
        // The caller passes network order; SetLocalAddress expects host order and converts back.
        SetLocalAddress(NetToHost32(localAddress), localPort);
        Bind();
        // Port 0 lets the system choose, so the actual port is read back for GetLocalPort.
        if (localPort == 0) {
            const int error = SocketGetLocalAddress(m_socket, m_localAddress);
            if (error != 0)
                DebugPrint("***ERROR***: Getsockname() failed ... Error Code: (0x%x)", uint32_t(HResultFromError(error)));
        }
    }
    SetRemoteAddress(NetToHost32(remoteAddress), remotePort);
    // Set before Connect, so that a peer that does not answer holds the caller for kConnectWaitMs
    // at most and not for the system's own time-out.
    SetNonBlocking(true);
    if (Connect() != 0) {
        Close();
        return 1;
    }
    m_qos.AddSocketToFlow(m_socket, m_remoteAddress, QOSTrafficTypeAudioVideo);
    return 0;
}

// Returns 0 once the socket listens, 1 on failure with the socket closed. The address is in
// network order, the port in host order.
int CIpSocket2::OpenTcpListener(uint32_t localAddress, uint16_t port)
{
    // Reusable, so that a restart binds the port again while connections of the last run linger
    // in TIME_WAIT.
    if (!CreateReusable(SOCKET_TYPE_STREAM, IP_PROTOCOL_TCP))
        return 1;
    SetLocalAddress(NetToHost32(localAddress), port);
    // Listening on an unbound socket would succeed on a port of the system's choosing.
    if (!Bind()) {
        Close();
        return 1;
    }
    // Lets Accept return at once when no connection is waiting.
    SetNonBlocking(true);
    const int error = SocketListen(m_socket);
    if (error != 0) {
        DebugPrint("ERROR: Socket listen failed: %d", error);
        Close();
        return 1;
    }
    // Accept is allowed only from here on, after the listen has succeeded. The listener itself may
    // not send; Accept grants that right for the connection it parks.
    m_operations = (m_operations & ~IPSO_SETUP_BITS & ~IPSO_SEND & ~IPSO_SENDTO) | IPSO_RECEIVE | IPSO_ACCEPT;
    return 0;
}
