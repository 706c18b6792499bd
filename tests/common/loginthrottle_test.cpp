#include "common/heldlogin.h"
#include "common/loginthrottle.h"

#include "support/fakeclock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

void Fail(CLoginThrottle& throttle, const std::string& address, const std::string& name, int times)
{
    for (int i = 0; i < times; ++i) {
        ASSERT_EQ(throttle.Admit(address, name), 0u);
        throttle.Failed(address, name);
    }
}

} // namespace

TEST(LoginThrottleTest, AnAddressWaitsLongerAfterEachFailureUpToTheCapAndItsAttemptsTakeTurns)
{
    FakeClock clock;
    CLoginThrottle throttle;
    // Three failures are judged at once; then the wait doubles from 250 ms up to 4 s.
    Fail(throttle, "10.0.0.1", "a", 1);
    Fail(throttle, "10.0.0.1", "b", 1);
    Fail(throttle, "10.0.0.1", "c", 1);
    for (uint32_t expected : {250u, 500u, 1000u, 2000u, 4000u, 4000u, 4000u}) {
        const std::string name = "n" + std::to_string(expected) + std::to_string(clock.NowMs64());
        EXPECT_EQ(throttle.Admit("10.0.0.1", name), expected);
        clock.Advance(expected - 1);
        EXPECT_EQ(throttle.Admit("10.0.0.1", name), 1u);
        clock.Advance(1);
        ASSERT_EQ(throttle.Admit("10.0.0.1", name), 0u);
        // Another connection of the address waits for this attempt's outcome.
        EXPECT_GT(throttle.Admit("10.0.0.1", "other"), 0u);
        throttle.Failed("10.0.0.1", name);
    }
    // Other addresses are not slowed by it.
    EXPECT_EQ(throttle.Admit("10.0.0.2", "x"), 0u);
}

TEST(LoginThrottleTest, ANameWaitsWhateverAddressTriesItAndASuccessClearsNameAndAddress)
{
    FakeClock clock;
    CLoginThrottle throttle;
    Fail(throttle, "10.0.0.1", "admin", 1);
    Fail(throttle, "10.0.0.2", "admin", 1);
    Fail(throttle, "10.0.0.3", "Admin", 1);
    EXPECT_EQ(throttle.Admit("10.0.0.4", "ADMIN"), 250u);
    EXPECT_EQ(throttle.Admit("10.0.0.4", "someone"), 0u);
    // Attempts for a name are not held for one another: nobody can keep its owner out.
    clock.Advance(250);
    EXPECT_EQ(throttle.Admit("10.0.0.4", "admin"), 0u);
    EXPECT_EQ(throttle.Admit("10.0.0.5", "admin"), 0u);

    Fail(throttle, "10.0.0.9", "x", 3);
    throttle.Succeeded("10.0.0.9", "admin");
    EXPECT_EQ(throttle.Admit("10.0.0.9", "admin"), 0u);
    EXPECT_EQ(throttle.Admit("10.0.0.1", "admin"), 0u);
    EXPECT_EQ(throttle.Admit("10.0.0.9", "x"), 250u);
}

TEST(LoginThrottleTest, EntriesAreForgottenAfterQuietTimeAndTheTablesKeepTheNewest)
{
    FakeClock clock;
    CLoginThrottle throttle;
    for (int i = 0; i < 5; ++i)
        throttle.Failed("10.0.0.1", {});
    EXPECT_GT(throttle.Admit("10.0.0.1", ""), 0u);
    clock.Advance(CLoginThrottle::kForgetAfterMs);
    EXPECT_EQ(throttle.Admit("10.0.0.1", ""), 0u);
    // Forgotten: it counts from nothing again.
    Fail(throttle, "10.0.0.1", "", 3);

    for (size_t i = 0; i < CLoginThrottle::kAddressesKept + 10; ++i) {
        const std::string address = "a" + std::to_string(i);
        throttle.Failed(address, "name" + std::to_string(i));
        throttle.Failed(address, {});
        throttle.Failed(address, {});
    }
    EXPECT_EQ(throttle.AddressCount(), CLoginThrottle::kAddressesKept);
    EXPECT_EQ(throttle.NameCount(), CLoginThrottle::kNamesKept);
    EXPECT_EQ(throttle.Admit("10.0.0.1", ""), 0u);
    EXPECT_EQ(throttle.Admit("a" + std::to_string(CLoginThrottle::kAddressesKept + 9), ""), 250u);
}

TEST(HeldLoginTest, ARequestWaitsForItsTurnTheNewestIsJudgedAndFailuresCloseTheConnection)
{
    FakeClock clock;
    CLoginThrottle throttle;
    CHeldLogin held(throttle);
    const std::vector<uint8_t> first(108, 1), second(108, 2);
    std::vector<uint8_t> taken;
    EXPECT_EQ(held.DueMs(), UINT32_MAX);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(held.Offer("10.0.0.1", "admin", first.data(), 108));
        EXPECT_FALSE(held.Judged(CHeldLogin::Outcome::Failed));
    }
    EXPECT_FALSE(held.Offer("10.0.0.1", "admin", first.data(), 108));
    EXPECT_FALSE(held.Offer("10.0.0.1", "admin", second.data(), 108));
    EXPECT_EQ(held.DueMs(), 250u);
    EXPECT_FALSE(held.TakeDue(taken));
    clock.Advance(250);
    // Another connection of the address took the turn first: this one waits for the next.
    EXPECT_EQ(throttle.Admit("10.0.0.1", "x"), 0u);
    EXPECT_FALSE(held.TakeDue(taken));
    throttle.Failed("10.0.0.1", "x");
    EXPECT_EQ(held.DueMs(), 250u);
    clock.Advance(250);
    EXPECT_FALSE(held.TakeDue(taken));
    clock.Advance(250);
    ASSERT_TRUE(held.TakeDue(taken));
    EXPECT_EQ(taken, second);
    EXPECT_EQ(held.DueMs(), UINT32_MAX);
    EXPECT_FALSE(held.Judged(CHeldLogin::Outcome::Failed));
    // Outcomes that judged no password count for nothing.
    clock.Advance(CLoginThrottle::kLongestDelayMs);
    ASSERT_TRUE(held.Offer("10.0.0.1", "admin", first.data(), 108));
    EXPECT_FALSE(held.Judged(CHeldLogin::Outcome::Other));
    EXPECT_TRUE(held.Judged(CHeldLogin::Outcome::Failed));
}
