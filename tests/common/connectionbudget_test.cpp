/*
 * Pins the accounting that limits simultaneous connections. Take hands out a ticket for a kind and
 * an address, Settle ties it to a credential once the peer has logged in, and Release or the
 * ticket's destruction gives its share back. Tickets not yet settled are anonymous: when places
 * run out, a newcomer can end one of them through the callback given to Take. Settled ones are not
 * ended, and limits on settling keep some anonymous connections available for that.
 */
#include "common/connectionbudget.h"
#include "common/credentialkey.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

TEST(ConnectionBudgetTest, CapsEachKindFromAnAddressAndTheTotalAndTicketsGiveTheirShareBack)
{
    CConnectionBudget budget(6);
    std::vector<CConnectionBudget::CTicket> held;
    for (int i = 0; i < 3; ++i) {
        held.push_back(budget.Take(ConnectionKind::ClientData, "10.0.0.1", 3));
        ASSERT_TRUE(held.back().Settle("label:" + std::to_string(i), 1)); // logged in: beyond the anonymous part
    }
    EXPECT_FALSE(budget.Take(ConnectionKind::ClientData, "10.0.0.1", 3)) << "the address is at its cap";
    held.push_back(budget.Take(ConnectionKind::Web, "10.0.0.1", 3));
    held.push_back(budget.Take(ConnectionKind::ClientData, "10.0.0.2", 3));
    held.push_back(budget.Take(ConnectionKind::WebSocket, "10.0.0.3", 3));
    // These tickets were taken without a callback, and at the full total the newcomer is refused
    // rather than let in at another's expense.
    EXPECT_FALSE(budget.Take(ConnectionKind::Web, "10.0.0.4", 3)) << "the total is spent";
    for (const auto& ticket : held)
        EXPECT_TRUE(ticket);
    EXPECT_EQ(budget.GetInUse(ConnectionKind::Web, "10.0.0.1"), 1) << "each kind counts apart";

    CConnectionBudget::CTicket moved = std::move(held[0]);
    EXPECT_EQ(budget.GetInUse(), 6) << "a moved ticket still holds its share";
    moved.Release();
    held.clear();
    EXPECT_EQ(budget.GetInUse(), 0);
    EXPECT_EQ(budget.GetInUse(ConnectionKind::ClientData, "10.0.0.1"), 0);
    EXPECT_TRUE(budget.Take(ConnectionKind::Web, "10.0.0.4", 3));
}

TEST(ConnectionBudgetTest, AnonymousConnectionsLeaveTheReserveAndNeverEndSettledOnes)
{
    CConnectionBudget budget(8); // 6 for anonymous connections
    std::vector<CConnectionBudget::CTicket> held;
    int ended = 0;
    const auto take = [&](ConnectionKind kind, const std::string& address) {
        held.push_back(budget.Take(kind, address, 4, [&ended] { ++ended; }));
        return bool(held.back());
    };
    ASSERT_TRUE(take(ConnectionKind::ClientData, "10.0.0.1"));
    ASSERT_TRUE(take(ConnectionKind::ClientData, "10.0.0.1"));
    ASSERT_TRUE(held[0].Settle("label:1", 2));
    ASSERT_TRUE(held[1].Settle("console", 5));
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(take(ConnectionKind::Sip, "2001:db8:" + std::to_string(i) + "::1")) << "an anonymous one ends";
    // Each address is a /64 of its own. The first six fill the anonymous part, and the other 34
    // end one each.
    EXPECT_EQ(ended, 40 - 6);
    EXPECT_EQ(budget.GetNotLoggedIn(), 6);
    // held has 42 tickets by now, but only two settled and six anonymous ones count: an ended
    // connection gives up its share at once, not when its ticket is destroyed.
    EXPECT_EQ(budget.GetInUse(), 8);
    EXPECT_TRUE(held[0] && held[1]);

    // A panel that logs in at once keeps its connection and takes from the reserve.
    ASSERT_TRUE(take(ConnectionKind::ClientData, "10.0.0.1"));
    EXPECT_TRUE(held.back().Settle("label:2", 2));
    ASSERT_TRUE(take(ConnectionKind::ClientData, "10.0.0.1"));
    EXPECT_TRUE(held.back().Settle("label:3", 2));
    // Starting from two settled and six anonymous, each login first replaces an anonymous
    // connection and then settles, which leaves five and then four anonymous ones.
    EXPECT_EQ(budget.GetNotLoggedIn(), 4);
    EXPECT_EQ(budget.GetInUse(), 8);

    // Once an address holds most anonymous connections, its newcomers end its own oldest.
    ended = 0;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(take(ConnectionKind::WebSocket, "2001:db8:0:7::" + std::to_string(i + 1)));
    // At a full total each newcomer ends one. Two of those ended are Sip connections and two are
    // the address's own, so 2 of its 4 remain.
    EXPECT_EQ(ended, 4);
    EXPECT_EQ(budget.GetInUse(ConnectionKind::WebSocket, "2001:db8:0:7::ffff"), 2) << "one host's /64 is one address";
    EXPECT_EQ(budget.GetInUse(), 8);
    EXPECT_FALSE(take(ConnectionKind::ClientData, "10.0.0.1")) << "its own cap full of settled ones";
}

TEST(ConnectionBudgetTest, TotalFollowsTheDescriptorLimitWithinItsBounds)
{
    EXPECT_EQ(CConnectionBudget::TotalForDescriptorLimit(1024), CConnectionBudget::kMinTotal);
    // (8192 - 3072) / 2 is 2560. The same sum is negative for 1024 and 522752 for 1u << 20, where
    // the bounds take over.
    EXPECT_EQ(CConnectionBudget::TotalForDescriptorLimit(8192), (8192 - 1024 - 2048) / 2) << "two descriptors each";
    EXPECT_EQ(CConnectionBudget::TotalForDescriptorLimit(1u << 20), CConnectionBudget::kMaxTotal);
}

TEST(ConnectionBudgetTest, SettledConnectionsLeaveANewcomerOneToEndAtTheLeastBudget)
{
    CConnectionBudget budget(CConnectionBudget::kMinTotal);
    std::vector<CConnectionBudget::CTicket> held;
    int ended = 0;
    int settled = 0;
    // Sessions of four connections each, every one from an address of its own, want every place.
    for (int i = 0; i < CConnectionBudget::kMinTotal; ++i) {
        held.push_back(budget.Take(ConnectionKind::Web, "10.0.0." + std::to_string(i / 4 + 1), 128, [&ended] { ++ended; }));
        ASSERT_TRUE(held.back()) << i;
        // Settle's result is added as 0 or 1. A refusal leaves the ticket valid but anonymous, and
        // such tickets are what the newcomer below can end.
        settled += held.back().Settle("web:" + std::to_string(i / 4), 4);
    }
    EXPECT_EQ(settled, CConnectionBudget::kMinTotal * (100 - CConnectionBudget::kNewcomerReservePercent) / 100);
    held.push_back(budget.Take(ConnectionKind::Web, "10.0.1.1", 128));
    EXPECT_TRUE(held.back()) << "a newcomer, a login perhaps";
    EXPECT_EQ(ended, 1) << "one of the sessions' connections left anonymous";
    EXPECT_EQ(budget.GetInUse(), CConnectionBudget::kMinTotal);
}

// With the labels' sessions settled up to their part, the system administrator's console and REST
// sessions settle beside it, up to the floor kept for newcomers, which still find one to end.
TEST(ConnectionBudgetTest, TheSystemAdministratorSettlesBesideTheLabelsPartAndLeavesNewcomersTheirFloor)
{
    constexpr int kTotal = CConnectionBudget::kMinTotal;
    constexpr int kLabels = kTotal * (100 - CConnectionBudget::kNewcomerReservePercent) / 100;
    CConnectionBudget budget(kTotal);
    std::vector<CConnectionBudget::CTicket> held;
    int ended = 0;
    for (int i = 0; i < kLabels; ++i) {
        held.push_back(budget.Take(ConnectionKind::Web, "10.0.0." + std::to_string(i / 4 + 1), 128, [&ended] { ++ended; }));
        ASSERT_TRUE(held.back().Settle(CCredentialKey::WebSession(uint64_t(i / 4)), 4)) << i;
    }
    int administrator = 0;
    for (int i = 0; i < kTotal - kLabels; ++i) {
        held.push_back(budget.Take(ConnectionKind::Web, "10.0.2." + std::to_string(i + 1), 128, [&ended] { ++ended; }));
        ASSERT_TRUE(held.back()) << i;
        // The first connection uses the administrator's own credential. The others are web
        // sessions, marked as the administrator's by the second argument, with i / 4 grouping the
        // connections that share a session.
        const std::string credential =
            i == 0 ? CCredentialKey::SystemAdministrator() : CCredentialKey::WebSession(uint64_t(100 + i / 4), true);
        administrator += held.back().Settle(credential, 4);
    }
    // Labels, administrator and newcomer floor add up to the total, so the administrator gets what
    // the other two leave.
    EXPECT_EQ(administrator, kTotal - kTotal * CConnectionBudget::kNewcomerFloorPercent / 100 - kLabels);
    // The two loops take exactly kTotal places, so nothing had to end until the next Take.
    EXPECT_EQ(ended, 0);
    held.push_back(budget.Take(ConnectionKind::Web, "10.0.1.1", 128));
    EXPECT_TRUE(held.back()) << "a newcomer";
    EXPECT_EQ(ended, 1) << "one of the system administrator's connections beyond the floor";
}
