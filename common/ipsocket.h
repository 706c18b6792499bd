#pragma once
// One IPv4 TCP or UDP socket of any network user of both programs. A mask of the operations the
// socket's state permits reports misuse instead of passing it to the system.

#include "common/qwave.h"
#include "platform/socket.h"

#include <cstdint>
#include <string>

// Permitted-operation mask bits.
constexpr uint32_t IPSO_CREATE = 0x00000001;
constexpr uint32_t IPSO_CLOSE = 0x00000002;
constexpr uint32_t IPSO_CONNECT = 0x00000100;
constexpr uint32_t IPSO_BIND = 0x00000200;
constexpr uint32_t IPSO_LISTEN = 0x00000400;
constexpr uint32_t IPSO_ACCEPT = 0x00000800;
constexpr uint32_t IPSO_CREATED = 0x000F0000; // set at creation, never tested
constexpr uint32_t IPSO_SEND = 0x01000000;
constexpr uint32_t IPSO_SENDTO = 0x02000000;
constexpr uint32_t IPSO_RECEIVE = 0x04000000;
/** The setup operations (bits 8-15) that each completed step clears. */
constexpr uint32_t IPSO_SETUP_BITS = 0x0000FF00;

class CIpSocket2 {
public:
    static constexpr uint32_t kTcpReceiveSize = 8192;
    static constexpr uint32_t kUdpReceiveSize = 65536;
    static constexpr uint32_t kConnectWaitMs = 2000;

    CIpSocket2();
    virtual ~CIpSocket2();
    CIpSocket2(const CIpSocket2&) = delete;
    CIpSocket2& operator=(const CIpSocket2&) = delete;

    /** Creates an IPv4 socket; protocol 0 or 6 is TCP, 17 UDP. */
    bool Create(int type, int protocol);
    /** Address and port in host order; address 0xFFFFFFFF clears the buffer. */
    void SetLocalAddress(uint32_t address, uint16_t port);
    void SetRemoteAddress(uint32_t address, uint16_t port);
    bool Bind();
    /** Connects to the remote address, waiting at most 2000 ms; 0 or -1. */
    int Connect();
    /** Accepts a waiting connection and keeps it for TakeAccepted; INVALID_SOCKET when none. */
    SOCKET Accept();
    /** Becomes the owner of the listener's last accepted socket, with a copy of its state. */
    void TakeAccepted(CIpSocket2& listener);
    /** Closes the listener's last accepted socket when no object could take it. */
    void DropAccepted();
    bool Close();
    /** Bytes received, 0, or -Winsock error; at most the receive size per call. */
    int Receive(void* buffer, uint32_t length);
    int ReceiveFrom(void* buffer, uint32_t length, int flags, SocketAddress* address, uint32_t* addressLength);
    /**
     * A batch of waiting datagrams into the slots, without waiting: the number received or
     * -Winsock error (-WSAEWOULDBLOCK when none waits; -WSAEINVAL when the state does not permit).
     */
    int ReceiveDatagrams(DatagramSlot* slots, int count);
    /** Raises the receive buffer for a heavy datagram load; false (logged) below the size asked. */
    bool RaiseReceiveBufferSize(uint32_t bytes);
    /** Marks the socket's outgoing packets with the traffic type, whatever their destination. */
    bool AddToQosFlow(QosTrafficType type);
    /** Bytes sent or -Winsock error (-1 when the state does not permit sending). */
    int Send(const void* data, uint32_t length);
    int SendTo(const void* data, uint32_t length, const SocketAddress& address);
    /** Datagrams in order with one system call: the number sent, or -Winsock error (-1 when not permitted). */
    int SendDatagrams(const OutgoingDatagram* datagrams, int count);
    bool SetNonBlocking(bool on);

    /** Network order, as stored. */
    uint32_t GetRemoteAddress() const;
    /** Host order. */
    uint16_t GetRemotePort() const;
    uint32_t GetLocalAddress() const;
    uint16_t GetLocalPort() const;

    /** Openers: 0 on success, 1 on failure. Addresses and ports in host order. */
    int OpenUdp(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress, uint16_t remotePort);
    /** Addresses in network order, ports in host order. */
    int OpenTcpClient(uint32_t localAddress, uint16_t localPort, uint32_t remoteAddress, uint16_t remotePort);
    /** Local address in network order (0 = any), port in host order. */
    int OpenTcpListener(uint32_t localAddress, uint16_t port);

    SOCKET GetHandle() const { return m_socket; }
    uint32_t GetOperations() const { return m_operations; }
    uint32_t GetReceiveSize() const { return m_receiveSize; }

private:
    bool IsTcp() const { return m_protocol != IP_PROTOCOL_UDP; } // protocol 0 or 6
    /** The openers' first steps: create, then allow the address to be reused. */
    bool CreateReusable(int type, int protocol);
    int ReceiveInto(void* buffer, uint32_t length, int flags, SocketAddress* address, uint32_t* addressLength,
                    const char* invalidText);
    int SendBytes(const void* data, uint32_t length, uint32_t permission, const SocketAddress& to);
    void ReportOversizeDatagram(int fullSize, uint32_t length);

    CQwave m_qos;
    SOCKET m_socket = INVALID_SOCKET;
    SOCKET m_acceptedSocket = INVALID_SOCKET;
    SocketAddress m_localAddress{};
    SocketAddress m_remoteAddress{};
    uint32_t m_operations = IPSO_CREATE;
    uint32_t m_receiveSize = 0;
    uint32_t m_sendSize = 0;
    int m_type = 0;
    int m_protocol = 0;
    std::string m_protocolName;
};

/** The socket class every network user holds. */
class CIpSocket : public CIpSocket2 {
};
