/*
 * Spends one address's log lines, then the share common to all addresses, and checks what the
 * limiter reports after the interval. Time moves only through the fake clock, so all the calls
 * before Advance fall into one interval.
 */
#include "common/addresslograte.h"

#include "support/fakeclock.h"

#include <gtest/gtest.h>

#include <string>

TEST(AddressLogRateTest, EachAddressGetsAFewLinesAndAllTogetherAShareWithTheCountHeldBack)
{
    FakeClock clock;
    CAddressLogRate rate;
    uint32_t heldBack = 99;
    for (uint32_t i = 0; i < CAddressLogRate::kLinesPerAddress; ++i) {
        EXPECT_TRUE(rate.Allow("10.0.0.1", heldBack));
        EXPECT_EQ(heldBack, 0u);
    }
    EXPECT_FALSE(rate.Allow("10.0.0.1", heldBack));
    EXPECT_FALSE(rate.Allow("10.0.0.1", heldBack));
    // Another address is not held back by the first one's lines.
    EXPECT_TRUE(rate.Allow("10.0.0.2", heldBack));
    int allowed = 0;
    for (int i = 0; i < 100; ++i)
        allowed += rate.Allow("10.1.0." + std::to_string(i), heldBack);
    EXPECT_EQ(allowed, int(CAddressLogRate::kSharedLines - CAddressLogRate::kLinesPerAddress - 1));

    clock.Advance(CAddressLogRate::kIntervalMs);
    EXPECT_TRUE(rate.Allow("10.0.0.1", heldBack));
    EXPECT_EQ(heldBack, 2u);
    EXPECT_TRUE(rate.Allow("10.1.0.99", heldBack));
    EXPECT_EQ(heldBack, 1u);
}
