#include "libraries/rudp/rudp_seqno_source.h"
#include "libraries/rudp/rudp_task.h"
#include "libraries/rudp/rudp_trace.h"
#include "rudpfixture.h"
#include "support/debugcapture.h"

#include <gtest/gtest.h>

namespace {

// The connect/accept service pairs the system's links use.
constexpr uint32_t kMasterConnect = 254;
constexpr uint32_t kMasterAccept = 239;

std::vector<std::string> Numbered(const char* prefix, int count)
{
    std::vector<std::string> messages;
    for (int i = 0; i < count; ++i)
        messages.push_back(prefix + std::to_string(i) + std::string(size_t(i % 40), char('a' + i % 26)));
    return messages;
}

std::vector<std::string> g_trace;

void CaptureTrace(std::string_view text)
{
    g_trace.emplace_back(text);
}

class RudpLinkTest : public ::testing::Test {
protected:
    FakeClock m_clock{1000};
    TaskScope m_task;

    ~RudpLinkTest() override
    {
        Set_Initial_Seqno_Source(nullptr);
        Set_RUDP_Trace_Sink(nullptr);
    }

    /** Creates a trunk-master pair, each end addressing the other through the given port, and brings it up. */
    bool Open(TestLink& a, uint16_t portA, TestLink& b, uint16_t portB, uint64_t maxMs = 3000)
    {
        return a.Create_Link(LoopbackAt(portA), kMasterConnect, kMasterAccept) &&
               b.Create_Link(LoopbackAt(portB), kMasterAccept, kMasterConnect) && BothUp(a, b, maxMs);
    }

    bool BothUp(TestLink& a, TestLink& b, uint64_t maxMs = 3000)
    {
        return RunUntil(m_clock, [&] { return a.Is_Link_Up() && b.Is_Link_Up(); }, maxMs);
    }
};

} // namespace

TEST_F(RudpLinkTest, LinksOpenWithTheHandshakeAndCloseWithKill)
{
    ASSERT_NE(m_task.Port(), 0);
    // Both ends know each other's address and both send START: they meet through the answer delay.
    TestLink a;
    TestLink b;
    ASSERT_TRUE(Open(a, m_task.Port(), b, m_task.Port()));
    EXPECT_EQ(a.ups, 1);
    EXPECT_EQ(b.ups, 1);

    a.Queue("hello");
    b.Queue("world");
    ASSERT_TRUE(RunUntil(m_clock, [&] { return a.Received().size() == 1 && b.Received().size() == 1; }, 1000));
    EXPECT_EQ(b.Received()[0], "hello");
    EXPECT_EQ(a.Received()[0], "world");

    g_trace.clear();
    Set_RUDP_Trace_Sink(&CaptureTrace);
    report_link_statistics(a.Get_Srcid(), 1);
    Set_RUDP_Trace_Sink(nullptr);
    ASSERT_GE(g_trace.size(), 4u);
    EXPECT_EQ(g_trace[0], "RUDP Performance Statistics\r\n");
    EXPECT_EQ(g_trace[3].rfind(FormatText("Link %u: Connected to: 127.0.0.1:%u-fe/ef; Status: up; Connects: 1 (Resets: 0)",
                                          a.Get_Srcid(), m_task.Port()), 0), 0u) << g_trace[3];

    DebugCapture capture;
    EXPECT_TRUE(a.Destroy_Link());
    EXPECT_EQ(a.downs, 1);
    EXPECT_FALSE(a.Destroy_Link());
    EXPECT_EQ(capture.Count("KILL"), 1u);
    // The peer goes down on the KILL and starts over, without a KILL of its own.
    ASSERT_TRUE(RunUntil(m_clock, [&] { return b.downs == 1; }, 1000));
    EXPECT_EQ(b.Get_Link_State(), RUDP_Base::LINK_START);
    EXPECT_EQ(capture.Count("KILL"), 1u);
}

TEST_F(RudpLinkTest, PassiveLinkLearnsThePortAndIsPassiveAgainAfterAReset)
{
    TestLink passive;
    TestLink active;
    ASSERT_TRUE(passive.Create_Link(LoopbackAt(0), kMasterAccept, kMasterConnect));
    // A passive link sends nothing: it cycles through its handshake states on its own.
    ASSERT_TRUE(RunUntil(m_clock, [&] { return passive.Get_Link_State() == RUDP_Base::LINK_STARTED; }, 1000));
    ASSERT_TRUE(active.Create_Link(LoopbackAt(m_task.Port()), kMasterConnect, kMasterAccept));
    ASSERT_TRUE(BothUp(passive, active, 6000));

    active.Queue("ping");
    ASSERT_TRUE(RunUntil(m_clock, [&] { return passive.Received().size() == 1; }, 1000));

    // The active end goes away: the passive end gives up once its keep-alive is not acknowledged.
    DebugCapture capture;
    active.Destroy_Link();
    ASSERT_TRUE(RunUntil(m_clock, [&] { return passive.downs == 1; }, 1000));
    // A fresh active link comes up with it again, from whatever port.
    TestLink again;
    ASSERT_TRUE(again.Create_Link(LoopbackAt(m_task.Port()), kMasterConnect, kMasterAccept));
    ASSERT_TRUE(BothUp(passive, again, 8000));
}

TEST_F(RudpLinkTest, MessagesArriveInOrderExactlyOnceThroughALossyRelay)
{
    LossyRelay relay(m_task.Port(), {0.15, 0.1, 0.15}, 7);
    TestLink a;
    TestLink b;
    ASSERT_TRUE(Open(a, relay.PortA(), b, relay.PortB(), 20000));

    const std::vector<std::string> toB = Numbered("a->b ", 150);
    const std::vector<std::string> toA = Numbered("b->a ", 150);
    for (size_t i = 0; i < toB.size(); ++i) {
        a.Queue(toB[i]);
        b.Queue(toA[i]);
    }
    ASSERT_TRUE(RunUntil(
        m_clock, [&] { return b.Received().size() >= toB.size() && a.Received().size() >= toA.size(); }, 600000));
    EXPECT_EQ(b.Received(), toB);
    EXPECT_EQ(a.Received(), toA);
    EXPECT_EQ(a.ups, 1) << "the link stayed up throughout";
    EXPECT_GT(relay.Dropped(), 0u);
    EXPECT_GT(a.Get_Statistics().tx_data_retransmitted.total, 0u);
}

TEST_F(RudpLinkTest, SequenceNumbersWrapPast65535)
{
    Set_Initial_Seqno_Source([]() -> uint16_t { return 65533; });
    LossyRelay relay(m_task.Port(), {0.1, 0.1, 0.2}, 11);
    TestLink a;
    TestLink b;
    ASSERT_TRUE(Open(a, relay.PortA(), b, relay.PortB(), 20000));
    const std::vector<std::string> messages = Numbered("m", 20);
    for (const std::string& m : messages)
        a.Queue(m);
    ASSERT_TRUE(RunUntil(m_clock, [&] { return b.Received().size() >= messages.size(); }, 200000));
    EXPECT_EQ(b.Received(), messages);
}

TEST_F(RudpLinkTest, UnacknowledgedTrafficResetsTheLinkAndTellsTheUser)
{
    LossyRelay relay(m_task.Port(), {}, 1);
    TestLink a;
    TestLink b;
    ASSERT_TRUE(Open(a, relay.PortA(), b, relay.PortB()));

    DebugCapture capture;
    relay.Cut();
    a.Queue("lost");
    // Re-sent every 250 ms at first, then given up 5 s after the first send.
    ASSERT_TRUE(RunUntil(m_clock, [&] { return a.downs == 1; }, 7000));
    EXPECT_GE(a.Get_Statistics().tx_data_retransmitted.total, 3u);
    EXPECT_EQ(capture.Count("timed out waiting to receive"), 1u + (b.downs == 1 ? 1u : 0u));
    EXPECT_NE(a.Get_Link_State(), RUDP_Base::LINK_UP);
    // The silent peer's keep-alive goes unanswered too.
    ASSERT_TRUE(RunUntil(m_clock, [&] { return b.downs == 1; }, 12000));
    EXPECT_TRUE(b.Received().empty());
}

TEST_F(RudpLinkTest, TwoUsersShareTheOneTask)
{
    const uint16_t port = m_task.Port();
    // A second user's start keeps the same socket; its stop leaves the task running for the first.
    ASSERT_TRUE(start_rudp_task(0));
    EXPECT_EQ(rudp_task_port(), port);
    stop_rudp_task();
    EXPECT_EQ(rudp_task_port(), port);

    TestLink a;
    TestLink b;
    EXPECT_TRUE(Open(a, port, b, port));
}
