/*
 * Runs the slot calls of the network layer against real loopback sockets in real time. The fixture
 * opens one slot on a port the system picks, and a plain socket sends datagrams to that port. The
 * tests then read the result of Net_Receive: a length, 0 when nothing came, or ERROR_LINK_DOWN for
 * a datagram that does not fit or a slot that is not open.
 */
#include "libraries/rudp/executiv.h"
#include "libraries/rudp/net_sock.h"
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

const uint32_t kLoopback = HostToNet32(0x7F000001);

/** A plain UDP socket that sends to the slot under test. */
class Sender {
public:
    Sender()
    {
        int error = 0;
        m_socket = SocketOpen(SOCKET_TYPE_DATAGRAM, IP_PROTOCOL_UDP, error);
    }
    ~Sender() { SocketClose(m_socket); }
    void Send(uint16_t port, size_t length, uint8_t fill)
    {
        std::vector<uint8_t> data(length, fill);
        SocketAddress to;
        SetIpv4SocketAddress(to, kLoopback, HostToNet16(port));
        SocketSendTo(m_socket, data.data(), data.size(), to);
    }

private:
    SOCKET m_socket;
};

class NetSockTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_slot = Net_Allocate();
        ASSERT_LT(m_slot, NET_SOCKET_SLOTS);
        // Port 0 leaves the choice to the system, so the real port has to be read back before a
        // test can send to the slot.
        ASSERT_TRUE(Net_Open(m_slot, 0));
        m_port = Net_Local_Port(m_slot);
    }
    void TearDown() override { Net_Close(m_slot); }

    int m_slot = NET_SOCKET_SLOTS;
    uint16_t m_port = 0;
};

} // namespace

TEST_F(NetSockTest, ReceiveWaitsForADatagramOrTheEvent)
{
    uint8_t buffer[1472];
    Net_Address from;
    EXPECT_EQ(Net_Receive(m_slot, buffer, sizeof(buffer), from, 0), 0);

    const auto start = std::chrono::steady_clock::now();
    // The wait is not in milliseconds: 25 has to last at least 45 ms, which fits ticks of 2 ms (50
    // ms) with 5 ms of slack.
    EXPECT_EQ(Net_Receive(m_slot, buffer, sizeof(buffer), from, 25), 0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(45));

    // A datagram ends a long wait at once, with its sender.
    Sender sender;
    std::thread late([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sender.Send(m_port, 12, 0x5A);
    });
    EXPECT_EQ(Net_Receive(m_slot, buffer, sizeof(buffer), from, 60000), 12);
    late.join();
    EXPECT_EQ(buffer[11], 0x5A);
    EXPECT_EQ(from.ip_addr, kLoopback);
    EXPECT_NE(from.port, 0);

    // So does a pulse of the wake-up event, even while another thread holds the library lock first.
    // A pulse before the wait begins is not seen: the waker pulses until the wait has ended.
    std::atomic<bool> returned{false};
    std::thread waker([&returned] {
        while (!returned) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            Executive_Lock lock;
            Pulse_Event();
        }
    });
    const auto pulsed = std::chrono::steady_clock::now();
    EXPECT_EQ(Net_Receive(m_slot, buffer, sizeof(buffer), from, 60000), 0);
    // Has to come before the join, since the waker loops until it sees this flag. The checks in
    // between are EXPECT because an early return would destroy a joinable thread and end the
    // process.
    returned = true;
    EXPECT_LT(std::chrono::steady_clock::now() - pulsed, std::chrono::seconds(30)) << "the wait ran to its end";
    waker.join();
}

TEST_F(NetSockTest, OversizeDatagramFailsAndIsLost)
{
    Sender sender;
    sender.Send(m_port, 1473, 1);
    sender.Send(m_port, 20, 2);
    // Both receives below poll with a wait of 0, so the datagrams need time to arrive first.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    uint8_t buffer[1472];
    Net_Address from;
    EXPECT_EQ(Net_Receive(m_slot, buffer, sizeof(buffer), from, 0), IP_Socket::ERROR_LINK_DOWN);
    // The oversize datagram was used up by the failed call, so the next one is the 20-byte
    // datagram.
    EXPECT_EQ(Net_Receive(m_slot, buffer, sizeof(buffer), from, 0), 20);
    EXPECT_EQ(buffer[0], 2);
}

TEST_F(NetSockTest, SlotsRunOutAndFailedSlotsRefuseEveryOperation)
{
    std::vector<int> taken;
    for (int slot = Net_Allocate(); slot < NET_SOCKET_SLOTS; slot = Net_Allocate())
        taken.push_back(slot);
    // One slot fewer than the total, because the fixture already holds m_slot.
    EXPECT_EQ(taken.size(), size_t(NET_SOCKET_SLOTS - 1));
    EXPECT_EQ(Net_Allocate(), NET_SOCKET_SLOTS);

    uint8_t buffer[16] = {};
    Net_Address from;
    const Net_Address to{kLoopback, HostToNet16(m_port)};
    EXPECT_EQ(Net_Receive(NET_SOCKET_SLOTS, buffer, sizeof(buffer), from, 0), IP_Socket::ERROR_LINK_DOWN);
    EXPECT_EQ(Net_Send(NET_SOCKET_SLOTS, buffer, sizeof(buffer), to), IP_Socket::ERROR_LINK_DOWN);

    // A port already held leaves the slot closed.
    EXPECT_FALSE(Net_Open(taken[0], m_port));
    EXPECT_EQ(Net_Send(taken[0], buffer, sizeof(buffer), to), IP_Socket::ERROR_LINK_DOWN);
    // The same buffer and destination work from the open slot, so the failure above comes from the
    // closed slot alone.
    EXPECT_EQ(Net_Send(m_slot, buffer, sizeof(buffer), to), int(sizeof(buffer)));
    for (int slot : taken)
        Net_Close(slot);
}
