/*
 * Runs the socket class against real loopback sockets: which operations its mask allows after each
 * step, how errors come back, and which traffic type an opener sets. The sockets do not block, so
 * a test that waits for data or a connection polls with short sleeps and a limit on the tries.
 * Failed transfers return a negated WSA code, while misuse caught by the mask is refused with a
 * plain value before any system call.
 */
#include "common/ipsocket.h"

#include "platform/clock.h"
#include "support/debugcapture.h"
#include "support/rawtcpclient.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <vector>

namespace {

// The loopback address as a number in host byte order.
constexpr uint32_t kLoopbackHost = 0x7F000001;

// A failed read marks the test as failed and yields 0, but does not stop it.
uint8_t TosOf(SOCKET socket)
{
    uint8_t tos = 0;
    EXPECT_EQ(SocketGetTos(socket, tos), 0);
    return tos;
}

// Accepts one connection from a raw client into a socket object of its own.
struct AcceptedPair {
    CIpSocket listener;
    RawTcpClient client;
    CIpSocket accepted;
    uint16_t port = 0;

    bool Open()
    {
        // Port 0 lets the system choose a free port, so tests running side by side don't collide;
        // the number is read back next.
        if (listener.OpenTcpListener(LoopbackAddress(), 0) != 0)
            return false;
        port = LocalPort(listener.GetHandle());
        if (!client.Connect(port))
            return false;
        // The system completes the client's connection on its own, but Accept may run before it is
        // queued, so it is tried for about a second.
        for (int i = 0; i < 1000 && listener.Accept() == INVALID_SOCKET; ++i)
            SleepMs(1);
        // Moves the new connection out of the listener, which can then accept another.
        accepted.TakeAccepted(listener);
        return accepted.GetHandle() != INVALID_SOCKET;
    }
};

TEST(IpSocketTest, MaskFollowsEachStep)
{
    DebugCapture capture;
    CIpSocket tcp;
    EXPECT_EQ(tcp.GetOperations(), IPSO_CREATE);
    ASSERT_TRUE(tcp.Create(SOCKET_TYPE_STREAM, IP_PROTOCOL_TCP));
    EXPECT_EQ(tcp.GetOperations(), IPSO_CREATED | IPSO_CLOSE | IPSO_CONNECT | IPSO_BIND);
    tcp.SetLocalAddress(kLoopbackHost, 0);
    ASSERT_TRUE(tcp.Bind());
    // Binding trades IPSO_BIND for IPSO_LISTEN: a socket is bound once.
    EXPECT_EQ(tcp.GetOperations(), IPSO_CREATED | IPSO_CLOSE | IPSO_CONNECT | IPSO_LISTEN);
    EXPECT_FALSE(tcp.Create(SOCKET_TYPE_STREAM, IP_PROTOCOL_TCP)) << "a second create";
    EXPECT_EQ(capture.Count("ERROR: Create failed ... Socket not invalid"), 1u);
    ASSERT_TRUE(tcp.Close());
    EXPECT_EQ(tcp.GetOperations(), IPSO_CREATE);

    CIpSocket udp;
    ASSERT_TRUE(udp.Create(SOCKET_TYPE_DATAGRAM, IP_PROTOCOL_UDP));
    EXPECT_EQ(udp.GetOperations(), IPSO_CREATED | IPSO_CLOSE | IPSO_CONNECT | IPSO_BIND | IPSO_SENDTO);
    EXPECT_EQ(udp.GetReceiveSize(), 65536u);
    // Connecting a UDP socket sends nothing, so no one has to listen on this port.
    udp.SetRemoteAddress(kLoopbackHost, 9);
    ASSERT_EQ(udp.Connect(), 0);
    // With a fixed peer, sending and receiving replace binding and sending to a given address.
    EXPECT_EQ(udp.GetOperations(), IPSO_CREATED | IPSO_CLOSE | IPSO_CONNECT | IPSO_SEND | IPSO_RECEIVE)
        << "a connected UDP socket may connect again";

    AcceptedPair pair;
    ASSERT_TRUE(pair.Open());
    EXPECT_EQ(pair.accepted.GetOperations(), IPSO_CREATED | IPSO_CLOSE | IPSO_SEND | IPSO_RECEIVE);
    EXPECT_TRUE(pair.listener.GetOperations() & IPSO_ACCEPT) << "the listener accepts again";
    EXPECT_EQ(pair.accepted.GetRemoteAddress(), LoopbackAddress());
    EXPECT_EQ(pair.accepted.GetRemotePort(), LocalPort(pair.client.Fd()));
}

TEST(IpSocketTest, MisuseIsRefusedBeforeReachingTheSystem)
{
    DebugCapture capture;
    CIpSocket listener;
    ASSERT_EQ(listener.OpenTcpListener(LoopbackAddress(), 0), 0);
    const uint8_t byte = 1;
    EXPECT_EQ(listener.Send(&byte, 1), -1);
    // The mask of a listener has no IPSO_SEND, and that check is silent, unlike those further
    // down.
    EXPECT_EQ(capture.Lines().size(), 0u) << "refused without a message";

    CIpSocket fresh;
    uint8_t buffer[4];
    EXPECT_EQ(fresh.Receive(buffer, sizeof(buffer)), 0);
    EXPECT_EQ(capture.Count("Receive():  Invalid Socket"), 1u);
    EXPECT_EQ(fresh.Connect(), -1);
    EXPECT_EQ(capture.Count("ERROR: Connect failed"), 1u);

    ASSERT_TRUE(listener.Close());
    // After the first close the mask is back to IPSO_CREATE. This keeps a handle from being closed
    // twice, when the system may already have given its number to another socket.
    EXPECT_FALSE(listener.Close());
    EXPECT_EQ(capture.Count("IPSO_CLOSE not supported"), 1u);
    EXPECT_EQ(listener.GetOperations(), IPSO_CREATE);
}

TEST(IpSocketTest, TcpReceiveIsCutAtTheReceiveSizeAndAPeerThatVanishedRaisesNoSignal)
{
    DebugCapture capture;
    AcceptedPair pair;
    ASSERT_TRUE(pair.Open());
    ASSERT_TRUE(pair.client.Send(std::vector<uint8_t>(20000, 7)));
    std::vector<uint8_t> buffer(20000);
    int total = 0;
    for (int i = 0; i < 1000 && total < 20000; ++i) {
        const int n = pair.accepted.Receive(buffer.data(), uint32_t(buffer.size()));
        if (n == -WSAEWOULDBLOCK) {
            SleepMs(1);
            continue;
        }
        ASSERT_GT(n, 0);
        // Each call offers room for 20000 bytes but gets at most 8192, so at least three reads are
        // needed.
        EXPECT_LE(n, 8192);
        total += n;
    }
    EXPECT_EQ(total, 20000);
    // An open connection without data reports that it would block; 0 would be mistaken for the
    // peer's closing.
    EXPECT_EQ(pair.accepted.Receive(buffer.data(), 100), -WSAEWOULDBLOCK);

    // Writing to a connection the peer has reset reports an error and no SIGPIPE ends the process.
    linger abort{1, 0};
    // Lingering with a time of zero makes the close reset the connection instead of ending it in
    // order.
    setsockopt(pair.client.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    pair.client.Close();
    SleepMs(20);
    int result = 0;
    // The loop stops at the first error, so the code compared below is that of the first send to
    // fail.
    for (int i = 0; i < 10 && result >= 0; ++i)
        result = pair.accepted.Send(buffer.data(), 1000);
    EXPECT_EQ(result, -WSAECONNRESET);
}

TEST(IpSocketTest, OpenersMarkTheirTrafficTypes)
{
    DebugCapture capture;
    AcceptedPair pair;
    ASSERT_TRUE(pair.Open());
    // The top three bits are the priority: 5 for 0xA0, and 7 for the 0xE0 of voice below.
    EXPECT_EQ(TosOf(pair.accepted.GetHandle()), 0xA0) << "accepted TCP: audio-video";

    CIpSocket client;
    ASSERT_EQ(client.OpenTcpClient(LoopbackAddress(), 0, LoopbackAddress(), pair.port), 0);
    EXPECT_EQ(TosOf(client.GetHandle()), 0xA0);
    EXPECT_NE(client.GetLocalPort(), 0) << "the chosen port is read back";

    CIpSocket receiver, sender;
    // Remote host and port 0 leave the socket without a peer, so it takes datagrams from any
    // sender.
    ASSERT_EQ(receiver.OpenUdp(kLoopbackHost, 0, 0, 0), 0);
    const uint16_t receiverPort = LocalPort(receiver.GetHandle());
    ASSERT_EQ(sender.OpenUdp(kLoopbackHost, 0, kLoopbackHost, receiverPort), 0);
    EXPECT_EQ(TosOf(sender.GetHandle()), 0xE0) << "UDP towards a peer: voice";
    EXPECT_EQ(TosOf(receiver.GetHandle()), 0) << "no peer, no flow";

    const std::vector<uint8_t> datagram(300, 5);
    EXPECT_EQ(sender.Send(datagram.data(), uint32_t(datagram.size())), 300);
    std::vector<uint8_t> buffer(1000);
    int n = -WSAEWOULDBLOCK;
    for (int i = 0; i < 1000 && n == -WSAEWOULDBLOCK; ++i, SleepMs(1))
        n = receiver.Receive(buffer.data(), uint32_t(buffer.size()));
    EXPECT_EQ(n, 300);
    EXPECT_EQ(receiver.GetRemotePort(), LocalPort(sender.GetHandle())) << "the sender becomes the remote address";

    // A datagram longer than the caller's buffer is reported, not silently cut.
    EXPECT_EQ(sender.Send(datagram.data(), uint32_t(datagram.size())), 300);
    n = -WSAEWOULDBLOCK;
    for (int i = 0; i < 1000 && n == -WSAEWOULDBLOCK; ++i, SleepMs(1))
        n = receiver.Receive(buffer.data(), 100);
    EXPECT_EQ(n, -WSAEMSGSIZE);
    // The message gives the datagram's full 300 bytes, not the 100 that fit.
    EXPECT_EQ(capture.Count("UDP Socket recvfrom() returned WSAEMSGSIZE ... Bytes Received = 300, Buffer Length = 100"),
              1u);
}

TEST(IpSocketTest, UdpOpenFailsWhenItsPortIsTaken)
{
    DebugCapture capture;
    const int blocker = BoundLoopbackSocket(SOCK_DGRAM);
    ASSERT_GE(blocker, 0);
    CIpSocket socket;
    // The port is named, so the opener can't fall back on another; it returns 1 and leaves no
    // handle behind.
    EXPECT_EQ(socket.OpenUdp(kLoopbackHost, LocalPort(blocker), 0, 0), 1);
    EXPECT_EQ(socket.GetHandle(), INVALID_SOCKET);
    close(blocker);
}

TEST(IpSocketTest, ConnectToAPeerThatDoesNotAnswerFailsAfterTwoSeconds)
{
    DebugCapture capture;
    // A listener with a full backlog drops further connection requests unanswered.
    const int full = BoundLoopbackSocket(SOCK_STREAM);
    // Even a backlog of 0 leaves room for one waiting connection. The filler takes it and must
    // stay open until the test ends.
    ASSERT_EQ(listen(full, 0), 0);
    RawTcpClient filler;
    ASSERT_TRUE(filler.Connect(LocalPort(full)));

    CIpSocket client;
    const uint64_t start = MonotonicMs64();
    EXPECT_EQ(client.OpenTcpClient(0, 0, LoopbackAddress(), LocalPort(full)), 1);
    const uint64_t elapsed = MonotonicMs64() - start;
    // The 100 ms of slack allow for a wait that ends slightly early by this clock.
    EXPECT_GE(elapsed, CIpSocket::kConnectWaitMs - 100);
    // Far short of the system's own wait of a minute or more, however busy the machine.
    EXPECT_LT(elapsed, 10 * CIpSocket::kConnectWaitMs);
    EXPECT_EQ(client.GetHandle(), INVALID_SOCKET);
    close(full);
}

} // namespace
