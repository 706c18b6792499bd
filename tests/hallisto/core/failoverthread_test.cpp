/*
 * Exercises the failover threads within the test process, without a peer that answers, and checks
 * the states they take, the status number that follows from them, and what they log and store. The
 * fixture installs its own configuration object globally before a thread is made and deletes the
 * thread before withdrawing it. Two tests create the global thread and poll its state; the other
 * two build thread objects directly and set both states by hand.
 */
#include "hallisto/core/failoverthread.h"

#include "common/textutilities.h"
#include "hallisto/config/configurationdata.h"
#include "support/debugcapture.h"
#include "support/fastclock.h"
#include "support/inprocessserver.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

class FailoverTest : public ::testing::Test {
protected:
    void SetUp() override { SetConfigurationData(m_configuration.get()); }
    void TearDown() override
    {
        // The thread goes first because its status depends on the configuration. The call must
        // also cope with no thread, since one test has already deleted it and two never create it.
        DeleteFailoverThread();
        SetConfigurationData(nullptr);
    }

    // Needs a created thread: unlike a null-tolerant lookup, it uses the pointer unchecked.
    bool WaitForLocalState(FailoverState state)
    {
        return WaitUntil([&] { return GetFailoverThread()->GetLocalState() == state; });
    }

    FastClock m_clock{50};
    InProcessServer m_server; // registry profile and log pane
    DebugCapture m_debug;
    std::unique_ptr<CConfigurationData> m_configuration = std::make_unique<CConfigurationData>();
};

TEST_F(FailoverTest, PrimaryWithoutSecondaryBecomesActiveWithStatus1)
{
    CreateFailoverThread(true);
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_ACTIVE));
    EXPECT_EQ(GetFailoverThread()->GetFailoverStatus(), 1);
    EXPECT_EQ(m_debug.Count("[Failover]: Primary Failover Thread started"), 1u);
    EXPECT_EQ(m_debug.Count("[Failover]: Local Server State ... UNKNOWN -> UNCONFIGURED "), 1u);
    EXPECT_EQ(m_debug.Count("[Failover]: Local Server State ... UNCONFIGURED -> ACTIVE "), 1u);

    DeleteFailoverThread();
    EXPECT_EQ(GetFailoverThread(), nullptr);
    EXPECT_EQ(m_debug.Count("[Failover]: Primary Failover Thread stopped"), 1u);
}

TEST_F(FailoverTest, UnreachableSecondaryIsReportedOnceAndThePrimaryTakesCharge)
{
    // Set before the thread is created, so it has a secondary to look for from its first step.
    m_configuration->GetSystemOptions().secondaryServerAddress = IpAddressFromText("10.200.0.2");
    CreateFailoverThread(true);
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_ACTIVE));
    EXPECT_EQ(GetFailoverThread()->GetFailoverStatus(), 2);

    // Several 10 s retries later the failure is still reported only once.
    for (int i = 0; i < 4; ++i) {
        // Each round moves the clock one retry interval on, then sleeps briefly in real time to
        // let the thread act on it. Four rounds make 40 s.
        m_clock.Advance(10000);
        SleepMs(30);
    }
    int reported = 0;
    for (const auto& line : m_server.PaneLines())
        reported += line.find("[Failover]: Unable to establish connection with secondary server at 10.200.0.2:1001") !=
                    std::string::npos;
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(GetFailoverThread()->GetLocalState(), FAILOVER_STATE_ACTIVE);
}

TEST_F(FailoverTest, StatusFollowsRoleLocalStateAndPeerStandby)
{
    m_configuration->GetSystemOptions().secondaryServerAddress = IpAddressFromText("10.200.0.2");
    CPrimaryFailoverThread primary;
    CSecondaryFailoverThread secondary;
    // A peer in STANDBY adds one to an ACTIVE server's number: 2 becomes 3 for the primary, 4
    // becomes 5 for the secondary. A server in STANDBY gives the number of the other side in
    // charge: 4 on the primary, 2 on the secondary.
    const struct {
        CFailoverThread* thread;
        FailoverState local, remote;
        uint8_t status;
    } cases[] = {
        {&primary, FAILOVER_STATE_ACTIVE, FAILOVER_STATE_UNKNOWN, 2},
        {&primary, FAILOVER_STATE_ACTIVE, FAILOVER_STATE_STANDBY, 3},
        {&primary, FAILOVER_STATE_STANDBY, FAILOVER_STATE_ACTIVE, 4},
        {&secondary, FAILOVER_STATE_ACTIVE, FAILOVER_STATE_STANDBY, 5},
        {&secondary, FAILOVER_STATE_ACTIVE, FAILOVER_STATE_UNKNOWN, 4},
        {&secondary, FAILOVER_STATE_STANDBY, FAILOVER_STATE_ACTIVE, 2},
    };
    for (const auto& c : cases) {
        c.thread->SetLocalState(c.local);
        c.thread->SetRemoteState(c.remote, 3);
        EXPECT_EQ(c.thread->GetFailoverStatus(), c.status) << int(c.local) << " " << int(c.remote);
    }
    // The table left the primary in local STANDBY, which gave 4. Without a secondary address the
    // result is 1 all the same, so the address outweighs the local state.
    m_configuration->GetSystemOptions().secondaryServerAddress = 0;
    primary.SetRemoteState(FAILOVER_STATE_UNKNOWN, 0);
    EXPECT_EQ(primary.GetFailoverStatus(), 1);
}

TEST_F(FailoverTest, OnlyTheSecondaryStoresItsLocalStateInTheRegistry)
{
    CPrimaryFailoverThread primary;
    primary.SetLocalState(FAILOVER_STATE_ACTIVE);
    uint32_t stored = 0;
    // The read must fail, not merely return 0: the primary leaves no value at all.
    EXPECT_FALSE(m_server.Profile().ReadRegistryDword("FailoverLocalServerState", stored));

    CSecondaryFailoverThread secondary;
    secondary.SetLocalState(FAILOVER_STATE_STANDBY);
    secondary.SetLocalState(FAILOVER_STATE_STANDBY); // unchanged: neither logged nor written again
    ASSERT_TRUE(m_server.Profile().ReadRegistryDword("FailoverLocalServerState", stored));
    EXPECT_EQ(stored, 2u);
    EXPECT_EQ(m_debug.Count("[Failover]: Local Server State ... UNKNOWN -> STANDBY "), 1u);
}

} // namespace
