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

/** `count` addresses 10.9.x.y failing `times` each for the name. */
std::vector<Failures> ManyAddresses(int count, const std::string& name, int times)
{
    std::vector<Failures> failures;
    for (int i = 0; i < count; ++i)
        failures.push_back({"10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1), name, times});
    return failures;
}

} // namespace

TEST(LoginThrottleTest, AFailuresHoldFollowsItsPairAndItsAddressAndOnlyAFailedPairWaitsToBeJudged)
{
    constexpr uint32_t kFirst = CLoginThrottle::kFirstDelayMs;
    // Each failure's answer has left before the next attempt, which is judged at once; `hold` is
    // how long the answer of its failure is held.
    struct Case {
        const char* what;
        std::vector<Failures> before;
        std::string address;
        std::string name;
        uint32_t hold;
    };
    const std::vector<Case> cases = {
        {"a clean address, while 8 addresses guess the name", ManyAddresses(8, "admin", 15), "10.0.0.1", "admin", kFirst},
        {"a clean address, while 300 addresses guess the name", ManyAddresses(300, "admin", 2), "10.0.0.1", "admin", kFirst},
        {"a pair below its free failures", {{"10.0.0.1", "admin", 1}}, "10.0.0.1", "admin", 0},
        {"a pair at its free failures", {{"10.0.0.1", "admin", 2}}, "10.0.0.1", "admin", kFirst},
        {"letter case makes no other name", {{"10.0.0.1", "Admin", 3}}, "10.0.0.1", "ADMIN", 2 * kFirst},
        {"the hold doubles", {{"10.0.0.1", "admin", 4}}, "10.0.0.1", "admin", 4 * kFirst},
        {"up to the longest", {{"10.0.0.1", "admin", 40}}, "10.0.0.1", "admin", CLoginThrottle::kLongestDelayMs},
        // The address's failures never make a name of it wait to be judged: they hold its failures' answers.
        {"a name of an address that failed 40 times for others", {{"10.0.0.1", "n1", 20}, {"10.0.0.1", "n2", 20}},
         "10.0.0.1", "admin", CLoginThrottle::kLongestDelayMs},
        {"a name of an address that failed below its free failures for others",
         {{"10.0.0.1", "n1", 2}, {"10.0.0.1", "n2", 2}, {"10.0.0.1", "n3", 2}, {"10.0.0.1", "n4", 2}}, "10.0.0.1",
         "n5", 0},
        {"the address's failures over many names hold its next name's failure",
         {{"10.0.0.1", "n1", 2}, {"10.0.0.1", "n2", 2}, {"10.0.0.1", "n3", 2}, {"10.0.0.1", "n4", 2}, {"10.0.0.1", "n5", 2}},
         "10.0.0.1", "n6", 2 * kFirst},
        {"a name another address failed for gives one free failure fewer",
         {{"10.0.0.2", "admin", 1}, {"10.0.0.1", "admin", 1}}, "10.0.0.1", "admin", kFirst},
        {"an IPv6 /64 is one address", {{"2001:db8::1", "admin", 3}}, "2001:db8::ffff:2", "admin", 2 * kFirst},
        {"another /64 is another", {{"2001:db8::1", "admin", 3}}, "2001:db8:0:1::1", "admin", 0},
        {"an IPv4-mapped address is its IPv4 address", {{"::ffff:10.0.0.1", "admin", 3}}, "10.0.0.1", "admin",
         2 * kFirst},
        {"each token is a name of its own", {{"10.0.0.1", CLoginThrottle::TokenName("old"), 8}}, "10.0.0.1",
         CLoginThrottle::TokenName("new"), 0},
    };
    for (const Case& c : cases) {
        FakeClock clock;
        CLoginThrottle throttle;
        for (const Failures& f : c.before)
            for (int i = 0; i < f.times; ++i) {
                throttle.Failed(f.address, f.name);
                // Each failure's answer has left before the next one.
                clock.Advance(CLoginThrottle::kLongestHoldMs);
            }
        ASSERT_EQ(throttle.Admit(c.address, c.name), 0u) << c.what;
        EXPECT_EQ(throttle.Failed(c.address, c.name), c.hold) << c.what;
    }
}

TEST(LoginThrottleTest, AnAddressHoldsFewFailingAnswersAtOnceStaggeredAndARightLoginNeverWaits)
{
    FakeClock clock;
    CLoginThrottle throttle;
    constexpr uint32_t kLongest = CLoginThrottle::kLongestDelayMs;
    constexpr uint32_t kPlaces = CLoginThrottle::kHeldFailuresPerAddress;
    // A stranger guesses a new name each time, on many connections at once: past the address's free
    // failures and the doublings, the address's answers are held kPlaces at a time, each the longest delay.
    for (int i = 0; i < 40; ++i) {
        ASSERT_EQ(throttle.Admit("10.0.0.1", "n" + std::to_string(i)), 0u);
        throttle.Failed("10.0.0.1", "n" + std::to_string(i));
        clock.Advance(kLongest);
    }
    std::vector<uint32_t> holds;
    for (uint32_t i = 0; i < 3 * kPlaces; ++i) {
        const std::string name = "m" + std::to_string(i);
        ASSERT_EQ(throttle.Admit("10.0.0.1", name), 0u) << i;
        holds.push_back(throttle.Failed("10.0.0.1", name));
        // Meanwhile the panels there log in at once, and give back nothing but their pairs.
        EXPECT_EQ(throttle.Admit("10.0.0.1", "panel" + std::to_string(i)), 0u);
        throttle.Succeeded("10.0.0.1", "panel" + std::to_string(i));
    }
    // kPlaces answers leave after one delay, the next kPlaces after two: the failures queue, never
    // all due together.
    for (uint32_t i = 0; i < holds.size(); ++i)
        EXPECT_EQ(holds[i], std::min((i / kPlaces + 1) * kLongest, CLoginThrottle::kLongestHoldMs)) << i;
    // A failed pair waits for its answer to have left.
    EXPECT_EQ(throttle.Admit("10.0.0.1", "m0"), kLongest);

    // A pair past its free failures is judged one attempt at a time until its outcome, which
    // gives the turn back whatever it is.
    clock.Advance(CLoginThrottle::kLongestHoldMs);
    for (int i = 0; i < 4; ++i) {
        throttle.Failed("10.0.0.1", "x");
        clock.Advance(CLoginThrottle::kLongestHoldMs);
    }
    EXPECT_EQ(throttle.Admit("10.0.0.1", "x"), 0u);
    EXPECT_EQ(throttle.Admit("10.0.0.1", "x"), 2 * CLoginThrottle::kFirstDelayMs);
    throttle.Released("10.0.0.1", "x");
    EXPECT_EQ(throttle.Admit("10.0.0.1", "x"), 0u);
    throttle.Succeeded("10.0.0.1", "x");
    EXPECT_EQ(throttle.Admit("10.0.0.1", "x"), 0u);
    // The success cleared its own pair only: the address's failures still hold its next failure.
    EXPECT_EQ(throttle.Failed("10.0.0.1", "x"), kLongest);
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
    Fail(throttle, "10.0.0.1", "admin", 2);
    EXPECT_EQ(throttle.Failed("10.0.0.1", "admin"), CLoginThrottle::kFirstDelayMs);

    for (size_t i = 0; i < CLoginThrottle::kPairsKept + 10; ++i) {
        const std::string address = "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
        throttle.Failed(address, "name" + std::to_string(i));
    }
    EXPECT_EQ(throttle.AddressCount(), CLoginThrottle::kAddressesKept);
    EXPECT_EQ(throttle.PairCount(), CLoginThrottle::kPairsKept);
    EXPECT_EQ(throttle.NameCount(), CLoginThrottle::kNamesKept);
    EXPECT_EQ(throttle.Admit("10.0.0.1", "admin"), 0u);
}

TEST(HeldLoginTest, AFailuresAnswerIsHeldItsNewestFollowerJudgedOnceItLeftOrItsTurnIsGivenBackAndFailuresCloseTheConnection)
{
    FakeClock clock;
    CLoginThrottle throttle;
    int wakes = 0;
    CHeldLogin held(throttle, [&] { ++wakes; });
    const std::vector<uint8_t> first(108, 1), second(108, 2);
    std::vector<uint8_t> taken;
    uint32_t putOff = 0;
    int sent = 0;
    const auto send = [&] { ++sent; };
    EXPECT_EQ(held.DueMs(), UINT32_MAX);
    for (int i = 0; i < 2; ++i) {
        ASSERT_TRUE(held.Offer("10.0.0.1", "admin", first.data(), 108));
        EXPECT_FALSE(held.Judged(CHeldLogin::Outcome::Failed));
        held.Answer(send);
    }
    EXPECT_EQ(sent, 2);
    // The third failure's answer is held; requests sent meanwhile wait for it, the newest kept.
    ASSERT_TRUE(held.Offer("10.0.0.1", "admin", first.data(), 108));
    EXPECT_FALSE(held.Judged(CHeldLogin::Outcome::Failed));
    held.Answer(send);
    EXPECT_EQ(sent, 2);
    EXPECT_EQ(held.DueMs(), 250u);
    EXPECT_FALSE(held.Offer("10.0.0.1", "admin", first.data(), 108));
    EXPECT_FALSE(held.Offer("10.0.0.1", "admin", second.data(), 108));
    EXPECT_FALSE(held.TakeDue(taken, putOff));
    clock.Advance(250);
    ASSERT_TRUE(held.TakeDue(taken, putOff));
    EXPECT_EQ(sent, 3);
    EXPECT_EQ(taken, second);
    EXPECT_EQ(held.DueMs(), UINT32_MAX);

    EXPECT_FALSE(held.Judged(CHeldLogin::Outcome::Failed));
    held.Answer(send);
    EXPECT_FALSE(held.Offer("10.0.0.1", "admin", first.data(), 108));
    clock.Advance(500);
    // Another connection of the pair took its turn first: this one waits for that one's outcome.
    EXPECT_EQ(throttle.Admit("10.0.0.1", "admin"), 0u);
    EXPECT_FALSE(held.TakeDue(taken, putOff));
    EXPECT_EQ(sent, 4);
    EXPECT_EQ(putOff, 500u);
    clock.Advance(500);
    ASSERT_TRUE(held.TakeDue(taken, putOff));
    EXPECT_EQ(taken, first);
    // A request kept for a turn another connection of the pair holds is woken when that one gives
    // it back, and judged then.
    EXPECT_FALSE(held.Judged(CHeldLogin::Outcome::Other));
    EXPECT_EQ(throttle.Admit("10.0.0.1", "admin"), 0u);
    EXPECT_EQ(held.Offer("10.0.0.1", "admin", second.data(), 108), false);
    EXPECT_EQ(wakes, 0);
    EXPECT_EQ(throttle.WaiterCount(), 1u);
    throttle.Released("10.0.0.1", "admin");
    EXPECT_EQ(wakes, 1);
    ASSERT_TRUE(held.TakeDue(taken, putOff));
    EXPECT_EQ(taken, second);
    EXPECT_EQ(throttle.WaiterCount(), 0u);
    // Outcomes that judged no password count for nothing; the fifth failure closes the connection.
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
