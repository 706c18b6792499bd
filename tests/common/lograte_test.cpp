#include "common/lograte.h"

#include "support/fakeclock.h"

#include <gtest/gtest.h>

TEST(LogRateTest, FirstLineThenOnePerIntervalWithTheCountHeldBack)
{
    FakeClock clock;
    CLogRate rate(10000);
    uint32_t heldBack = 99;
    EXPECT_TRUE(rate.Allow(heldBack));
    EXPECT_EQ(heldBack, 0u);
    for (int i = 0; i < 5; ++i)
        EXPECT_FALSE(rate.Allow(heldBack));
    clock.Advance(9999);
    EXPECT_FALSE(rate.Allow(heldBack));
    clock.Advance(1);
    EXPECT_TRUE(rate.Allow(heldBack));
    EXPECT_EQ(heldBack, 6u);
    EXPECT_FALSE(rate.Allow(heldBack));
    // A quiet interval: the next line is written at once, with what was held back before it.
    clock.Advance(60000);
    EXPECT_TRUE(rate.Allow(heldBack));
    EXPECT_EQ(heldBack, 1u);
}

TEST(LogRateTest, ABurstLetsThatManyLinesThroughEachInterval)
{
    FakeClock clock;
    CLogRate rate(10000, 3);
    uint32_t heldBack = 99;
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(rate.Allow(heldBack));
        EXPECT_EQ(heldBack, 0u);
    }
    EXPECT_FALSE(rate.Allow(heldBack));
    EXPECT_FALSE(rate.Allow(heldBack));
    clock.Advance(10000);
    EXPECT_TRUE(rate.Allow(heldBack));
    EXPECT_EQ(heldBack, 2u);
    EXPECT_TRUE(rate.Allow(heldBack));
    EXPECT_TRUE(rate.Allow(heldBack));
    EXPECT_FALSE(rate.Allow(heldBack));
}

TEST(LogRateTest, ALineOneRateLetsThroughAndAnotherHoldsBackKeepsItsCountForTheOthersNextLine)
{
    FakeClock clock;
    // Two connections of one address: the address's rate holds back the second one's first line,
    // which its own rate had let through with the count of its earlier lines.
    CLogRate first, second;
    const uint32_t address = 0x0a0000fe;
    uint32_t heldBack = 99;
    clock.Advance(CLogRate::kDefaultIntervalMs);
    EXPECT_TRUE(AllowPeerLine(second, address, heldBack));
    EXPECT_FALSE(AllowPeerLine(second, address, heldBack));
    EXPECT_FALSE(AllowPeerLine(second, address, heldBack));
    clock.Advance(CLogRate::kDefaultIntervalMs);
    EXPECT_TRUE(AllowPeerLine(first, address, heldBack));
    EXPECT_EQ(heldBack, 0u);
    EXPECT_FALSE(AllowPeerLine(second, address, heldBack));
    clock.Advance(CLogRate::kDefaultIntervalMs);
    // Two lines the second connection's rate held back, and its line the address's rate held back.
    EXPECT_TRUE(AllowPeerLine(first, address, heldBack));
    EXPECT_EQ(heldBack, 3u);
}
