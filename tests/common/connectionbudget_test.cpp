#include "common/connectionbudget.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

TEST(ConnectionBudgetTest, CapsEachKindFromAnAddressAndTheTotalAndTicketsGiveTheirShareBack)
{
    CConnectionBudget budget(6);
    std::vector<CConnectionBudget::CTicket> held;
    for (int i = 0; i < 3; ++i)
        held.push_back(budget.Take(ConnectionKind::ClientData, "10.0.0.1", 3));
    EXPECT_FALSE(budget.Take(ConnectionKind::ClientData, "10.0.0.1", 3)) << "the address is at its cap";
    held.push_back(budget.Take(ConnectionKind::Web, "10.0.0.1", 3));
    held.push_back(budget.Take(ConnectionKind::ClientData, "10.0.0.2", 3));
    held.push_back(budget.Take(ConnectionKind::WebSocket, "10.0.0.3", 3));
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

TEST(ConnectionBudgetTest, TotalFollowsTheDescriptorLimitWithinItsBounds)
{
    EXPECT_EQ(CConnectionBudget::TotalForDescriptorLimit(1024), CConnectionBudget::kMinTotal);
    EXPECT_EQ(CConnectionBudget::TotalForDescriptorLimit(8192), (8192 - 1024 - 2048) / 2) << "two descriptors each";
    EXPECT_EQ(CConnectionBudget::TotalForDescriptorLimit(1u << 20), CConnectionBudget::kMaxTotal);
    EXPECT_EQ(ConnectionBudgetAddress(0x0100000a), "10.0.0.1");
}
