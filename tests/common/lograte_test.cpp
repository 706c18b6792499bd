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
