// A link against a peer that writes the wire format by hand: what the link sends, and what it
// does with every kind of message it receives.

#include "rudpfixture.h"
#include "support/debugcapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>

using namespace RUDP_Protocol;

namespace {

constexpr uint32_t kConnect = 193;
constexpr uint32_t kAccept = 192;
constexpr uint8_t kPeerSrc = 7;
constexpr uint16_t kPeerSeq = 100;

class RudpPeerTest : public ::testing::Test {
protected:
    FakeClock m_clock{5000};
    TaskScope m_task;
    RawPeer m_peer{m_task.Port()};
    TestLink m_link;
    uint8_t m_srcid = 0;
    uint16_t m_linkSeq = 0;

    /** Creates the link towards the raw peer and brings it up with the peer's window given. */
    void Open(uint8_t window = 3)
    {
        ASSERT_TRUE(m_link.Create_Link(LoopbackAt(m_peer.Port()), kConnect, kAccept));
        const auto start = m_peer.Handshake(m_clock, kPeerSrc, kPeerSeq, window);
        ASSERT_TRUE(start.has_value());
        ASSERT_TRUE(RunUntil(m_clock, [&] { return m_link.Is_Link_Up(); }, 100));
        m_srcid = start->Get_Src();
        m_linkSeq = start->Get_Seqno();
    }

    void SendData(uint16_t seq, const std::string& text)
    {
        m_peer.Send(m_srcid, kPeerSrc, FLAG_DATA | FLAG_ACK, seq, m_linkSeq, 3, text);
    }

    /** Pumps the clock and gathers the distinct DATA sequence numbers the peer receives. */
    std::set<uint16_t> DataSeen(uint64_t ms)
    {
        std::set<uint16_t> seen;
        RunUntil(
            m_clock,
            [&] {
                while (auto m = m_peer.Receive(0)) {
                    if (m->Get_Flags() & FLAG_DATA)
                        seen.insert(m->Get_Seqno());
                }
                return false;
            },
            ms);
        return seen;
    }

    /** Pumps until the link acknowledges `ack`; the acknowledging message. */
    std::optional<RUDP_Buffer> AwaitAck(uint16_t ack, uint64_t ms = 1000)
    {
        std::optional<RUDP_Buffer> found;
        RunUntil(
            m_clock,
            [&] {
                while (auto m = m_peer.Receive(0)) {
                    if ((m->Get_Flags() & FLAG_ACK) && m->Get_Ackno() == ack)
                        found = m;
                }
                return found.has_value();
            },
            ms);
        return found;
    }
};

} // namespace

TEST_F(RudpPeerTest, MalformedAndMisaddressedDatagramsAreDropped)
{
    Open();
    const auto data = [&](uint8_t dest, uint8_t src, uint8_t flags, const std::string& text) {
        const uint8_t header[8] = {dest, src, flags, uint8_t((kPeerSeq + 1) >> 8), uint8_t(kPeerSeq + 1),
                                   uint8_t(m_linkSeq >> 8), uint8_t(m_linkSeq), 3};
        std::vector<uint8_t> d(sizeof(header) + text.size());
        std::memcpy(d.data(), header, sizeof(header));
        std::memcpy(d.data() + sizeof(header), text.data(), text.size());
        return d;
    };
    std::vector<uint8_t> shortDatagram = data(m_srcid, kPeerSrc, 0x24, "x");
    shortDatagram.resize(7);
    m_peer.Send(shortDatagram);
    m_peer.Send(data(m_srcid, kPeerSrc, 0xA4, "bit 7"));
    m_peer.Send(data(m_srcid, kPeerSrc, 0x64, "data and nop"));
    m_peer.Send(data(m_srcid, kPeerSrc, 0x28, "hint without ack"));
    m_peer.Send(data(m_srcid, kPeerSrc, 0x24, std::string(1465, 'x'))); // oversize
    m_peer.Send(data(31, kPeerSrc, 0x24, "empty table entry"));
    m_peer.Send(data(200, kPeerSrc, 0x24, "beyond the table"));
    m_peer.Send(data(m_srcid, kPeerSrc + 1, 0x24, "wrong source id"));
    RawPeer stranger(m_task.Port());
    stranger.Send(data(m_srcid, kPeerSrc, 0x24, "wrong address"));
    m_peer.Send(data(m_srcid, kPeerSrc, 0x24, "good"));

    ASSERT_TRUE(RunUntil(m_clock, [&] { return !m_link.Received().empty(); }, 1000));
    RunUntil(m_clock, [] { return false; }, 200);
    EXPECT_EQ(m_link.Received(), std::vector<std::string>{"good"});
    EXPECT_EQ(m_link.Get_Statistics().rx_data.total, 1u);
    EXPECT_TRUE(m_link.Is_Link_Up());
}

TEST_F(RudpPeerTest, DeliveryIsInSequenceWhateverTheArrivalOrder)
{
    Open();
    SendData(kPeerSeq + 1, "1");
    SendData(kPeerSeq + 3, "3");
    ASSERT_TRUE(RunUntil(m_clock, [&] { return m_link.Received().size() == 1; }, 200));
    SendData(kPeerSeq + 2, "2");
    // A NOP holds its place in the sequence and is passed over on delivery.
    m_peer.Send(m_srcid, kPeerSrc, FLAG_NOP | FLAG_ACK, kPeerSeq + 4, m_linkSeq, 3);
    SendData(kPeerSeq + 5, "5");
    ASSERT_TRUE(AwaitAck(kPeerSeq + 5).has_value());
    EXPECT_EQ(m_link.Received(), (std::vector<std::string>{"1", "2", "3", "5"}));

    SendData(kPeerSeq + 5, "5 again"); // already acknowledged: re-received
    SendData(kPeerSeq + 4, "4 again"); // a NOP's number, one behind: re-received
    SendData(kPeerSeq + 2, "2 again"); // three behind with three buffers: stale
    SendData(kPeerSeq + 9, "9");       // beyond the window: stale
    ASSERT_TRUE(AwaitAck(kPeerSeq + 5).has_value());
    const RUDP_Link_Statistics s = m_link.Get_Statistics();
    EXPECT_EQ(s.rx_data.total, 8u);
    EXPECT_EQ(s.rx_data_out_of_order.total, 1u);
    EXPECT_EQ(s.rx_data_rereceived.total, 2u);
    EXPECT_EQ(s.rx_data_stale.total, 2u);
    EXPECT_EQ(m_link.Received().size(), 4u);
}

TEST_F(RudpPeerTest, ThePeersWindowLimitsWhatIsInFlight)
{
    Open(1);
    m_link.Queue("a");
    m_link.Queue("b");
    m_link.Queue("c");
    m_link.Queue("d");
    // One message in flight, re-sent but never joined by the next.
    EXPECT_EQ(DataSeen(1500), (std::set<uint16_t>{uint16_t(m_linkSeq + 1)}));
    EXPECT_FALSE(m_link.transmit_ready());

    m_peer.Send(m_srcid, kPeerSrc, FLAG_ACK, kPeerSeq, uint16_t(m_linkSeq + 1), 2);
    const std::set<uint16_t> next = DataSeen(200);
    EXPECT_TRUE(next.count(uint16_t(m_linkSeq + 2)) && next.count(uint16_t(m_linkSeq + 3)));
    EXPECT_FALSE(next.count(uint16_t(m_linkSeq + 4)));

    // A closed window stops DATA, but the keep-alive still goes out while a buffer is free.
    m_peer.Send(m_srcid, kPeerSrc, FLAG_ACK, kPeerSeq, uint16_t(m_linkSeq + 3), 0);
    bool nop = false;
    std::set<uint16_t> data;
    RunUntil(
        m_clock,
        [&] {
            while (auto m = m_peer.Receive(0)) {
                nop = nop || (m->Get_Flags() & FLAG_NOP);
                if (m->Get_Flags() & FLAG_DATA)
                    data.insert(m->Get_Seqno());
            }
            return nop;
        },
        6000);
    EXPECT_TRUE(nop);
    EXPECT_FALSE(data.count(uint16_t(m_linkSeq + 4)));
    EXPECT_EQ(m_link.Queued(), 1u);
}

TEST_F(RudpPeerTest, KeepAliveGoesOutWhenIdleAndItsTimeoutResetsTheLink)
{
    Open();
    const uint64_t up = m_clock.NowMs64();
    const auto nop = m_peer.Await(m_clock, FLAG_NOP, 8000);
    ASSERT_TRUE(nop.has_value());
    const uint64_t nopAt = m_clock.NowMs64();
    EXPECT_GE(nopAt - up, 5200u);
    EXPECT_LE(nopAt - up, 5400u);

    DebugCapture capture;
    ASSERT_TRUE(RunUntil(m_clock, [&] { return m_link.downs == 1; }, 8000));
    EXPECT_GE(m_clock.NowMs64() - nopAt, 4900u);
    EXPECT_EQ(capture.Count("timed out waiting to receive"), 1u);
}

TEST_F(RudpPeerTest, KillResetsOnlyWhenItsNumbersFit)
{
    Open();
    DebugCapture capture;
    m_peer.Send(m_srcid, kPeerSrc, FLAG_KILL, kPeerSeq + 10, 0, 3);
    m_peer.Send(m_srcid, kPeerSrc, FLAG_KILL | FLAG_ACK, kPeerSeq, uint16_t(m_linkSeq + 5), 3);
    RunUntil(m_clock, [] { return false; }, 100);
    EXPECT_TRUE(m_link.Is_Link_Up());

    m_peer.Send(m_srcid, kPeerSrc, FLAG_KILL | FLAG_ACK, kPeerSeq, m_linkSeq, 3);
    ASSERT_TRUE(RunUntil(m_clock, [&] { return m_link.downs == 1; }, 200));
    EXPECT_EQ(capture.Count("KILL"), 0u) << "no KILL in answer";
    // It starts over with a fresh START.
    EXPECT_TRUE(m_peer.Await(m_clock, FLAG_START, 1000).has_value());
}

TEST_F(RudpPeerTest, HandshakeAnswersThatDoNotFitAreIgnored)
{
    ASSERT_TRUE(m_link.Create_Link(LoopbackAt(m_peer.Port()), kConnect, kAccept));
    const auto start = m_peer.Await(m_clock, FLAG_START, 1000);
    ASSERT_TRUE(start.has_value());
    const uint16_t a = start->Get_Seqno();
    // A START-ACK for another initial number changes nothing.
    m_peer.Send(start->Get_Src(), kPeerSrc, FLAG_START | FLAG_ACK, kPeerSeq, uint16_t(a + 1), 3);
    EXPECT_FALSE(m_peer.Await(m_clock, FLAG_UP | FLAG_ACK, 100).has_value());

    // Both sides sent START: the link answers after the short delay, keeping its number.
    m_peer.Send(uint8_t(kAccept), kPeerSrc, FLAG_START, kPeerSeq, 0, 3);
    const auto answer = m_peer.Await(m_clock, FLAG_START | FLAG_ACK, 200);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Get_Seqno(), a);
    EXPECT_EQ(answer->Get_Ackno(), kPeerSeq);

    // An UP-ACK with the wrong number is ignored; after 5 s the link starts over with a new START.
    m_peer.Send(answer->Get_Src(), kPeerSrc, FLAG_UP | FLAG_ACK, kPeerSeq + 1, a, 3);
    const uint64_t answered = m_clock.NowMs64();
    bool restarted = false;
    RunUntil(
        m_clock,
        [&] {
            while (auto m = m_peer.Receive(0))
                restarted = restarted || m->Get_Flags() == FLAG_START;
            return restarted;
        },
        8000);
    EXPECT_TRUE(restarted);
    EXPECT_GE(m_clock.NowMs64() - answered, 5000u);
    EXPECT_EQ(m_link.ups, 0);
}

TEST_F(RudpPeerTest, LateHandshakeMessagesOnAnUpLink)
{
    Open();
    DebugCapture capture;
    m_peer.Send(uint8_t(kAccept), kPeerSrc, FLAG_START, 555, 0, 3);
    RunUntil(m_clock, [] { return false; }, 50);
    EXPECT_TRUE(m_link.Is_Link_Up());
    EXPECT_EQ(capture.Count("received but ignored"), 1u);

    // The peer missed our UP-ACK and repeats its START-ACK: UP-ACK goes out again.
    m_peer.Send(m_srcid, kPeerSrc, FLAG_START | FLAG_ACK, kPeerSeq, m_linkSeq, 3);
    EXPECT_TRUE(m_peer.Await(m_clock, FLAG_UP | FLAG_ACK, 200).has_value());

    // Once data has flowed, a repeated START-ACK changes nothing.
    SendData(kPeerSeq + 1, "x");
    ASSERT_TRUE(AwaitAck(kPeerSeq + 1).has_value());
    m_peer.Send(m_srcid, kPeerSrc, FLAG_START | FLAG_ACK, kPeerSeq, m_linkSeq, 3);
    EXPECT_FALSE(m_peer.Await(m_clock, FLAG_UP | FLAG_ACK, 200).has_value());
    EXPECT_TRUE(m_link.Is_Link_Up());
}

TEST_F(RudpPeerTest, BuffersHandedBackTwiceAreRefused)
{
    Open();
    // An empty DATA buffer goes back to the pool unsent; handing it over again is refused.
    RUDP_Buffer* buffer = m_link.Get_Tx_Buffer();
    ASSERT_NE(buffer, nullptr);
    m_link.Transmit(buffer);
    m_link.Transmit(buffer);
    RUDP_Buffer* taken[3] = {m_link.Get_Tx_Buffer(), m_link.Get_Tx_Buffer(), m_link.Get_Tx_Buffer()};
    EXPECT_TRUE(taken[0] && taken[1] && taken[2]);
    EXPECT_EQ(m_link.Get_Tx_Buffer(), nullptr);
    for (RUDP_Buffer* b : taken)
        m_link.Transmit(b);
    EXPECT_TRUE(DataSeen(100).empty());

    // A received buffer released twice does not widen the window beyond the link's buffers.
    m_link.HoldReceived(true);
    SendData(kPeerSeq + 1, "held");
    ASSERT_TRUE(RunUntil(m_clock, [&] { return m_link.Received().size() == 1; }, 200));
    m_link.ReleaseHeld(true);
    const auto ack = AwaitAck(kPeerSeq + 1);
    ASSERT_TRUE(ack.has_value());
    EXPECT_EQ(ack->Get_Window(), 3);
}

TEST_F(RudpPeerTest, StartThroughAProxyIsAnsweredThroughIt)
{
    // A passive link for the peer; the START comes from a proxy that names the peer's address.
    ASSERT_TRUE(m_link.Create_Link(LoopbackAt(m_peer.Port()), kConnect, kAccept));
    RawPeer proxy(m_task.Port());
    const Net_Address named = LoopbackAt(m_peer.Port());
    std::string payload(6, '\0');
    std::memcpy(payload.data(), &named.ip_addr, 4);
    std::memcpy(payload.data() + 4, &named.port, 2);
    proxy.Send(uint8_t(kAccept), kPeerSrc, FLAG_START, kPeerSeq, 0, 3, payload);
    const auto answer = proxy.Await(m_clock, FLAG_START | FLAG_ACK, 1000);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->Get_Ackno(), kPeerSeq);
    proxy.Send(answer->Get_Src(), kPeerSrc, FLAG_UP | FLAG_ACK, kPeerSeq, answer->Get_Seqno(), 3);
    EXPECT_TRUE(RunUntil(m_clock, [&] { return m_link.Is_Link_Up(); }, 200));
}

TEST(RudpRegistration, CreateLinkRefusesBadArgumentsAndClashes)
{
    FakeClock clock;
    TaskScope task;
    RawPeer peer(task.Port());
    const Net_Address to = LoopbackAt(peer.Port());
    TestLink link;
    const Net_Address proxies[3] = {LoopbackAt(1), Net_Address{}, LoopbackAt(3)};
    EXPECT_FALSE(link.Create_Link(to, 1, 2, 3, proxies));
    EXPECT_FALSE(link.Create_Link(to, 1, 2, 1, nullptr));
    EXPECT_FALSE(link.Create_Link(Net_Address{0, to.port}, 1, 2));
    EXPECT_FALSE(link.Create_Link(to, 256, 2));
    EXPECT_FALSE(link.Create_Link(LoopbackAt(0), 1, 2, 1, proxies));
    // Of two proxy addresses, 0.0.0.0 is left out: the START carries one.
    ASSERT_TRUE(link.Create_Link(to, 1, 2, 2, proxies));
    EXPECT_FALSE(link.Create_Link(to, 1, 2)) << "already created";
    const auto start = peer.Await(clock, FLAG_START, 1000);
    ASSERT_TRUE(start.has_value());
    EXPECT_EQ(start->Get_Length(), 14u);

    TestLink clash;
    EXPECT_FALSE(clash.Create_Link(to, 5, 2)) << "same address, same accept service";
    EXPECT_FALSE(clash.Create_Link(to, 1, 6)) << "same address, same connect service";
    EXPECT_TRUE(clash.Create_Link(to, 5, 6));
}

TEST(RudpRegistration, TableHoldsThirtyTwoLinksAndReusesTheLowestIndex)
{
    FakeClock clock;
    TaskScope task;
    std::vector<std::unique_ptr<TestLink>> links;
    for (uint16_t i = 0; i < RUDP_LINKS; ++i) {
        links.push_back(std::make_unique<TestLink>());
        ASSERT_TRUE(links.back()->Create_Link(LoopbackAt(uint16_t(20000 + i)), 1, 2));
        EXPECT_EQ(links.back()->Get_Srcid(), i);
    }
    TestLink extra;
    EXPECT_FALSE(extra.Create_Link(LoopbackAt(30000), 1, 2));
    links[31]->Destroy_Link();
    links[5]->Destroy_Link();
    ASSERT_TRUE(extra.Create_Link(LoopbackAt(30000), 1, 2));
    EXPECT_EQ(extra.Get_Srcid(), 5u);
    TestLink last;
    ASSERT_TRUE(last.Create_Link(LoopbackAt(30001), 1, 2));
    EXPECT_EQ(last.Get_Srcid(), 31u);
}
