/*
 * Checks an interval timer under a clock moved by hand, including the wrap of its 32-bit
 * milliseconds.
 */
#include "common/intervaltimer.h"

#include "support/fakeclock.h"

#include <gtest/gtest.h>

namespace {

TEST(IntervalTimerTest, InactiveTimerIsAlwaysExpired)
{
    FakeClock clock;
    // An interval of 0 leaves the timer inactive.
    CIntervalTimer timer(0);
    EXPECT_FALSE(timer.IsActive());
    EXPECT_TRUE(timer.IsExpired());
    timer.Start(100);
    EXPECT_TRUE(timer.IsActive());
    timer.Stop();
    EXPECT_TRUE(timer.IsExpired());
}

TEST(IntervalTimerTest, ExpiresAcrossTheClockWrap)
{
    FakeClock clock(0xFFFFFF00u);
    CIntervalTimer timer(1000);
    clock.Advance(0xFF);
    EXPECT_FALSE(timer.IsExpired());
    clock.Advance(1); // TimeGetTime() wraps to 0 here
    EXPECT_EQ(TimeGetTime(), 0u);
    EXPECT_FALSE(timer.IsExpired());
    // The unsigned difference 0 - 0xFFFFFF00 is 0x100, so the wrap does no harm.
    EXPECT_EQ(timer.Elapsed(), 0x100u);
    // Brings the elapsed time from 256 to 999 ms, the last moment before expiry.
    clock.Advance(1000 - 0x100 - 1);
    EXPECT_FALSE(timer.IsExpired());
    clock.Advance(1);
    EXPECT_TRUE(timer.IsExpired());
}

TEST(IntervalTimerTest, RestartKeepsInterval)
{
    FakeClock clock;
    CIntervalTimer timer(50);
    clock.Advance(60);
    EXPECT_TRUE(timer.IsExpired());
    timer.Restart();
    EXPECT_FALSE(timer.IsExpired());
    EXPECT_EQ(timer.GetInterval(), 50u);
}

} // namespace
