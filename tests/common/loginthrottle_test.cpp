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

/** Failures of one address for one name, made at one time. */
struct Failures {
    std::string address;
    std::string name;
    int times;
};

struct WaitCase {
    const char* what;
    std::vector<Failures> before;
    std::string address;
    std::string name;
    uint32_t wait;
};

/** `count` addresses 10.9.x.y failing `times` each for the name. */
std::vector<Failures> ManyAddresses(int count, const std::string& name, int times)
{
    std::vector<Failures> failures;
    for (int i = 0; i < count; ++i)
        failures.push_back({"10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), name, times});
    return failures;
}

} // namespace

TEST(LoginThrottleTest, TheWaitOfAnAttemptFollowsItsAddressAndItsAddressAndNameOnly)
{
    constexpr uint32_t kFirst = CLoginThrottle::kFirstDelayMs;
    const std::vector<WaitCase> cases = {
        {"a clean address, while 8 addresses guess the name", ManyAddresses(8, "admin", 15), "10.0.0.1", "admin", 0},
        {"a clean address, while 300 addresses guess the name", ManyAddresses(300, "admin", 2), "10.0.0.1", "admin", 0},
        {"an address below its free failures for the name", {{"10.0.0.1", "admin", 2}}, "10.0.0.1", "admin", 0},
        {"an address at its free failures for the name", {{"10.0.0.1", "admin", 3}}, "10.0.0.1", "admin", kFirst},
        {"letter case makes no other name", {{"10.0.0.1", "Admin", 3}}, "10.0.0.1", "ADMIN", kFirst},
        {"the wait doubles", {{"10.0.0.1", "admin", 5}}, "10.0.0.1", "admin", 4 * kFirst},
        {"up to the longest", {{"10.0.0.1", "admin", 40}}, "10.0.0.1", "admin", CLoginThrottle::kLongestDelayMs},
        {"the same address for another name, below the address's free failures", {{"10.0.0.1", "admin", 3}},
         "10.0.0.1", "other", 0},
        {"the address's failures over many names slow its next name",
         {{"10.0.0.1", "n1", 2}, {"10.0.0.1", "n2", 2}, {"10.0.0.1", "n3", 2}, {"10.0.0.1", "n4", 2}, {"10.0.0.1", "n5", 2}},
         "10.0.0.1", "n6", kFirst},
        {"a name another address failed for gives one free failure fewer",
         {{"10.0.0.2", "admin", 1}, {"10.0.0.1", "admin", 2}}, "10.0.0.1", "admin", kFirst},
        {"one free failure is left however many addresses failed for it",
         [] {
             std::vector<Failures> failures = ManyAddresses(8, "admin", 15);
             failures.push_back({"10.0.0.1", "admin", 1});
             return failures;
         }(),
         "10.0.0.1", "admin", kFirst},
        {"an IPv6 /64 is one address", {{"2001:db8::1", "admin", 3}}, "2001:db8::ffff:2", "admin", kFirst},
        {"another /64 is another", {{"2001:db8::1", "admin", 3}}, "2001:db8:0:1::1", "admin", 0},
        {"an IPv4-mapped address is its IPv4 address", {{"::ffff:10.0.0.1", "admin", 3}}, "10.0.0.1", "admin", kFirst},
        {"attempts without a name are one name of their own", {{"10.0.0.1", "", 3}}, "10.0.0.1", "", kFirst},
        {"and slow no other name of the address", {{"10.0.0.1", "", 9}}, "10.0.0.1", "admin", 0},
    };
    for (const WaitCase& c : cases) {
        FakeClock clock;
        CLoginThrottle throttle;
        for (const Failures& f : c.before)
            for (int i = 0; i < f.times; ++i)
                throttle.Failed(f.address, f.name);
        EXPECT_EQ(throttle.Admit(c.address, c.name), c.wait) << c.what;
    }
}

TEST(LoginThrottleTest, AnAddressTakesTurnsAndASuccessClearsOnlyItsOwnName)
{
    FakeClock clock;
    CLoginThrottle throttle;
    Fail(throttle, "10.0.0.1", "admin", 3);
    Fail(throttle, "10.0.0.1", "x", 3);
    // The wait doubles and each attempt for the name waits for the outcome of the one judged.
    for (uint32_t expected : {250u, 500u, 1000u}) {
        EXPECT_EQ(throttle.Admit("10.0.0.1", "admin"), expected);
        clock.Advance(expected);
        ASSERT_EQ(throttle.Admit("10.0.0.1", "admin"), 0u);
        EXPECT_EQ(throttle.Admit("10.0.0.1", "admin"), expected);
        throttle.Failed("10.0.0.1", "admin");
    }
    // The address has failed 9 times: one more, and every name of it takes turns.
    clock.Advance(CLoginThrottle::kLongestDelayMs);
    ASSERT_EQ(throttle.Admit("10.0.0.1", "admin"), 0u);
    throttle.Failed("10.0.0.1", "admin");
    clock.Advance(CLoginThrottle::kLongestDelayMs);
    ASSERT_EQ(throttle.Admit("10.0.0.1", "admin"), 0u);
    EXPECT_GT(throttle.Admit("10.0.0.1", "someone"), 0u);

    // The right password: its own entry goes and the turn is given back, nothing else.
    Fail(throttle, "10.0.0.2", "admin", 2);
    throttle.Succeeded("10.0.0.1", "admin");
    EXPECT_EQ(throttle.Admit("10.0.0.1", "admin"), 0u);
    throttle.Succeeded("10.0.0.1", "admin");
    EXPECT_EQ(throttle.Admit("10.0.0.1", "x"), 0u);
    throttle.Failed("10.0.0.1", "x");
    EXPECT_EQ(throttle.Admit("10.0.0.1", "someone"), 2 * CLoginThrottle::kFirstDelayMs);
    EXPECT_EQ(throttle.Admit("10.0.0.2", "admin"), CLoginThrottle::kFirstDelayMs);
}

TEST(LoginThrottleTest, EntriesAreForgottenAfterQuietTimeAndTheTablesKeepTheNewest)
{
    FakeClock clock;
    CLoginThrottle throttle;
    for (int i = 0; i < 5; ++i)
        throttle.Failed("10.0.0.1", "admin");
    EXPECT_GT(throttle.Admit("10.0.0.1", "admin"), 0u);
    clock.Advance(CLoginThrottle::kForgetAfterMs);
    EXPECT_EQ(throttle.Admit("10.0.0.1", "admin"), 0u);
    // Forgotten: it counts from nothing again.
    Fail(throttle, "10.0.0.1", "admin", 3);

    for (size_t i = 0; i < CLoginThrottle::kPairsKept + 10; ++i) {
        const std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        throttle.Failed(address, "name" + std::to_string(i));
    }
    EXPECT_EQ(throttle.AddressCount(), CLoginThrottle::kAddressesKept);
    EXPECT_EQ(throttle.PairCount(), CLoginThrottle::kPairsKept);
    EXPECT_EQ(throttle.NameCount(), CLoginThrottle::kNamesKept);
    EXPECT_EQ(throttle.Admit("10.0.0.1", "admin"), 0u);
}

TEST(HeldLoginTest, ARequestWaitsForItsTurnTheNewestIsJudgedAndFailuresCloseTheConnection)
{
    FakeClock clock;
    CLoginThrottle throttle;
    CHeldLogin held(throttle);
    const std::vector<uint8_t> first(108, 1), second(108, 2);
    std::vector<uint8_t> taken;
    uint32_t putOff = 0;
    EXPECT_EQ(held.DueMs(), UINT32_MAX);
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(held.Offer("10.0.0.1", "admin", first.data(), 108));
        EXPECT_FALSE(held.Judged(CHeldLogin::Outcome::Failed));
    }
    EXPECT_FALSE(held.Offer("10.0.0.1", "admin", first.data(), 108));
    EXPECT_FALSE(held.Offer("10.0.0.1", "admin", second.data(), 108));
    EXPECT_EQ(held.DueMs(), 250u);
    EXPECT_FALSE(held.TakeDue(taken, putOff));
    EXPECT_EQ(putOff, 0u);
    clock.Advance(250);
    // Another connection of the address took the turn first: this one waits for the next.
    EXPECT_EQ(throttle.Admit("10.0.0.1", "admin"), 0u);
    EXPECT_FALSE(held.TakeDue(taken, putOff));
    EXPECT_EQ(putOff, 250u);
    throttle.Failed("10.0.0.1", "admin");
    EXPECT_EQ(held.DueMs(), 250u);
    clock.Advance(250);
    EXPECT_FALSE(held.TakeDue(taken, putOff));
    EXPECT_EQ(putOff, 250u);
    clock.Advance(250);
    ASSERT_TRUE(held.TakeDue(taken, putOff));
    EXPECT_EQ(taken, second);
    EXPECT_EQ(held.DueMs(), UINT32_MAX);
    EXPECT_FALSE(held.Judged(CHeldLogin::Outcome::Failed));
    // Outcomes that judged no password count for nothing.
    clock.Advance(CLoginThrottle::kLongestDelayMs);
    ASSERT_TRUE(held.Offer("10.0.0.1", "admin", first.data(), 108));
    EXPECT_FALSE(held.Judged(CHeldLogin::Outcome::Other));
    EXPECT_TRUE(held.Judged(CHeldLogin::Outcome::Failed));
}

TEST(HeldLoginTest, TheLoginDeadlineFallsAfterTheKeptRequestsTurnHoweverOftenItIsPutOffWithinItsBound)
{
    class AwaitingHandler : public CConnectionHandler {
    public:
        void OnMessage(uint16_t, uint16_t, const uint8_t*, uint32_t) override {}
    };
    FakeClock clock;
    AwaitingHandler handler;
    handler.AwaitLogin(0);
    constexpr uint32_t kTurnMs = CLoginThrottle::kLongestDelayMs;
    constexpr uint32_t kBoundMs = CConnectionHandler::kLoginDeadlineMs + CConnectionHandler::kHeldLoginAllowanceMs;
    uint32_t spent = 0;
    // Kept, then put off at each turn by another connection of the address.
    for (; spent + kTurnMs + CConnectionHandler::kLoginDeadlineMs <= kBoundMs; spent += kTurnMs) {
        handler.ExtendLoginDeadlineForHeldLogin(kTurnMs);
        EXPECT_EQ(handler.LoginDeadlineDueMs(), kTurnMs + CConnectionHandler::kLoginDeadlineMs) << spent;
        clock.Advance(kTurnMs);
        EXPECT_FALSE(handler.IsLoginOverdue()) << spent;
    }
    // Near the bound the deadline falls on it, and there it ends the connection.
    handler.ExtendLoginDeadlineForHeldLogin(kTurnMs);
    EXPECT_EQ(handler.LoginDeadlineDueMs(), kBoundMs - spent);
    clock.Advance(kBoundMs - spent - 1);
    handler.ExtendLoginDeadlineForHeldLogin(kTurnMs);
    EXPECT_FALSE(handler.IsLoginOverdue());
    clock.Advance(1);
    handler.ExtendLoginDeadlineForHeldLogin(kTurnMs);
    EXPECT_TRUE(handler.IsLoginOverdue());
}
