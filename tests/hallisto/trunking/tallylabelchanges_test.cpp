// Change-subscriber slot 11, shared by every tally session that takes descriptions: it stays
// active while one of them is open, and each session receives every change whoever looked first.

#include "common/changetypes.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/trunking/tallylabelchanges.h"
#include "support/clientsessionserver.h"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

namespace {

// Checks how label changes from one shared change slot are handed to several sessions. The fixture
// sets up three clients; each test subscribes sessions, marks labels changed and compares what
// every session takes. A session is identified by a pointer, so the tests pass addresses of plain
// ints. Subscribing has to come first, since the slot records changes only while it is active.
class TallyLabelChangesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::lock_guard<std::recursive_mutex> lock(m_configuration->GetExchangeLock());
        // The name suffix is 'a' + client % 26, so 1, 7 and 150 give b, h and u, and the three
        // names differ.
        for (int client : {1, 7, 150})
            AddTestClient(*m_configuration, {client, 101, u"Line", u"line" + std::u16string(1, char16_t('a' + client % 26)), u"pw"});
    }

    void Change(int client) { m_configuration->MarkLabelChanged(TestLabelId(client)); }

    std::unique_ptr<CConfigurationData> m_configuration = std::make_unique<CConfigurationData>();
    CTallyLabelChanges m_changes{CHANGE_SLOT_TALLY};
    // Only the addresses matter as session keys; the equal values show that sessions are not told
    // apart by content.
    const int m_a = 0, m_b = 0;
};

TEST_F(TallyLabelChangesTest, EachSessionGetsEveryChangeInClientIndexOrderWhoeverLooksFirst)
{
    m_changes.Subscribe(*m_configuration, &m_a);
    m_changes.Subscribe(*m_configuration, &m_b);
    Change(150);
    Change(1);
    // Marked as 150 then 1, but returned in client order, so the expected vector is sorted.
    EXPECT_EQ(m_changes.TakeChangedClientLabels(*m_configuration, &m_a), (std::vector<int>{TestLabelId(1), TestLabelId(150)}));
    // Changes keep arriving while only A reads: B misses none of them.
    Change(7);
    EXPECT_EQ(m_changes.TakeChangedClientLabels(*m_configuration, &m_a), (std::vector<int>{TestLabelId(7)}));
    EXPECT_TRUE(m_changes.TakeChangedClientLabels(*m_configuration, &m_a).empty());
    // Client 7 changed after A's first take, yet B gets it merged into its own pending set, in
    // order between 1 and 150.
    EXPECT_EQ(m_changes.TakeChangedClientLabels(*m_configuration, &m_b),
              (std::vector<int>{TestLabelId(1), TestLabelId(7), TestLabelId(150)}));
    EXPECT_TRUE(m_changes.TakeChangedClientLabels(*m_configuration, &m_b).empty());
    // A session that never subscribed takes nothing and drains nothing.
    const int stranger = 0;
    Change(7);
    EXPECT_TRUE(m_changes.TakeChangedClientLabels(*m_configuration, &stranger).empty());
    EXPECT_EQ(m_changes.TakeChangedClientLabels(*m_configuration, &m_b), (std::vector<int>{TestLabelId(7)}));
}

TEST_F(TallyLabelChangesTest, TheSlotStaysActiveUntilTheLastSessionEnds)
{
    EXPECT_FALSE(m_configuration->IsChangeSubscriberActive(CHANGE_SLOT_TALLY));
    m_changes.Subscribe(*m_configuration, &m_a);
    m_changes.Subscribe(*m_configuration, &m_b);
    EXPECT_TRUE(m_configuration->IsChangeSubscriberActive(CHANGE_SLOT_TALLY));
    // Left untaken when A leaves, so B's later take proves that ending one session does not
    // discard changes pending for another.
    Change(1);
    m_changes.Unsubscribe(*m_configuration, &m_a);
    m_changes.Unsubscribe(*m_configuration, &m_a); // twice: no effect
    EXPECT_TRUE(m_configuration->IsChangeSubscriberActive(CHANGE_SLOT_TALLY));
    Change(7);
    EXPECT_EQ(m_changes.TakeChangedClientLabels(*m_configuration, &m_b), (std::vector<int>{TestLabelId(1), TestLabelId(7)}));
    EXPECT_EQ(m_changes.GetSubscriberCount(), 1u);
    m_changes.Unsubscribe(*m_configuration, &m_b);
    EXPECT_FALSE(m_configuration->IsChangeSubscriberActive(CHANGE_SLOT_TALLY));
    // With no session left the slot is inactive, so this mark must leave nothing behind for the
    // check below.
    Change(1);
    EXPECT_FALSE(m_configuration->TestAndClearChange(CHANGE_SLOT_TALLY, CHANGE_ANY_LABEL, 0));
}

} // namespace
