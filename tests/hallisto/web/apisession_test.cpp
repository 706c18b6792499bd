// Login sessions: the token's form, a full table, expiry, the busy count that keeps a removal from
// freeing buffers in use (the last holder frees them, nobody waits), and the table used and swept
// from many threads at once.

#include "common/bitset.h"
#include "hallisto/web/apisession.h"
#include "support/debugcapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <regex>
#include <set>
#include <thread>
#include <vector>

namespace {

class ApiSessionTest : public testing::Test {
protected:
    void SetUp() override { ClearApiSessions(); }
    void TearDown() override { SweepApiSessions(true); }
};

TEST_F(ApiSessionTest, TokensAreRandomHexGroupsAndMatchWholly)
{
    const std::regex form("^[0-9a-f]{15}(\\.[0-9a-f]{15}){2}$");
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        const std::string token = GenerateSessionToken();
        EXPECT_TRUE(std::regex_match(token, form)) << token;
        seen.insert(token);
    }
    EXPECT_EQ(seen.size(), 100u);

    std::string token;
    const int16_t index = CreateApiSession("Administrator", false, -1, 0, 3500, token);
    ASSERT_GE(index, 0);
    ApiSessionHold hold;
    EXPECT_EQ(FindApiSession(token, hold), index);
    hold.Release();
    for (const std::string& other : {"Bearer " + token, token + " ", token.substr(0, 46), std::string()})
        EXPECT_EQ(FindApiSession(other, hold), -1) << other;
}

TEST_F(ApiSessionTest, FullTableEndedSessionsAndValidation)
{
    std::vector<std::string> tokens(kApiSessionCount);
    // Each of another client's label (one credential keeps no more than kSessionsPerCredential):
    // together they leave the system administrator its part of the table.
    constexpr int kLabels = kApiSessionCount - kSystemAdministratorSessions;
    for (int i = 0; i < kLabels; ++i)
        ASSERT_EQ(CreateApiSession("s" + std::to_string(i), false, int16_t(i), i % 2, 3500, tokens[i]), i);
    // A further label's login ends nobody's only session: it is refused. A label that logs in
    // again ends its own older session, and takes its entry.
    std::string newcomer;
    EXPECT_EQ(CreateApiSession("s", false, int16_t(kLabels), 0, 3500, newcomer), -1);
    EXPECT_EQ(newcomer, "");
    ApiSessionHold ended;
    EXPECT_EQ(FindApiSession(tokens[0], ended), 0);
    ended.Release();
    std::string relogin;
    EXPECT_EQ(CreateApiSession("s0", false, 0, 0, 3500, relogin), 0);
    EXPECT_EQ(FindApiSession(tokens[0], ended), -1);
    tokens[0] = relogin;
    for (int i = kLabels; i < kApiSessionCount; ++i)
        ASSERT_EQ(CreateApiSession("admin", false, -1, 0, 3500, tokens[i]), i);

    DebugCapture capture;
    int16_t index = -1;
    EXPECT_TRUE(ValidateAuthorization(tokens[4], index));
    EXPECT_EQ(index, 4);
    EXPECT_FALSE(ValidateAuthorization(tokens[5], index)) << "level 1 is refused";
    EXPECT_EQ(capture.Count("Failed to Validate"), 0u) << "without a line";
    EXPECT_FALSE(ValidateAuthorization("0123", index));
    for (const std::string& line : capture.Lines())
        for (const std::string& token : tokens)
            EXPECT_EQ(line.find(token), std::string::npos);

    CheckTokens(7);
    CheckTokens(7);
    EXPECT_EQ(capture.Count("Re-entrant request to remove authentication ignored ... ID: 7"), 1u);
    ApiSessionHold hold;
    EXPECT_EQ(FindApiSession(tokens[7], hold), -1);
    std::string again;
    EXPECT_EQ(CreateApiSession("s", false, 7, 1, 3500, again), 7) << "the freed entry is taken again";
    EXPECT_EQ(GetApiSessionLiveCount(), kApiSessionCount);
}

// Labels holding two sessions each fill the labels' part, every session running a request: a
// newcomer's login ends one of them, whose entry its request still holds, and is refused rather
// than end another. Once the requests end, the next login takes the freed entry.
TEST_F(ApiSessionTest, ALoginEndsAtMostOneSessionThoughItsEntryIsStillHeld)
{
    constexpr int kSessions = kApiSessionCount - kSystemAdministratorSessions;
    std::vector<ApiSessionHold> running(kSessions);
    for (int i = 0; i < kSessions; ++i) {
        std::string token;
        ASSERT_GE(CreateApiSession("s", false, int16_t(i / 2), 1, 3500, token), 0);
        ASSERT_GE(FindApiSession(token, running[size_t(i)]), 0);
    }
    std::string newcomer;
    EXPECT_EQ(CreateApiSession("n", false, int16_t(kSessions), 1, 3500, newcomer), -1);
    EXPECT_EQ(GetApiSessionLiveCount(), kSessions - 1) << "one session ended for it, no more";
    running.clear();
    EXPECT_GE(CreateApiSession("n", false, int16_t(kSessions), 1, 3500, newcomer), 0);
    EXPECT_EQ(GetApiSessionLiveCount(), kSessions) << "into the freed entry, ending none";
}

TEST_F(ApiSessionTest, OneIdentityEndsItsOldestSessionsAndBusySessionsOutliveTheirExpiry)
{
    // Under a new name every few logins, as a label renamed between them: still one credential.
    std::vector<std::string> tokens(3 * kSessionsPerCredential);
    for (size_t i = 0; i < tokens.size(); ++i)
        ASSERT_GE(CreateApiSession("admin" + std::to_string(i / 3), false, -1, 0, 3500, tokens[i]), 0);
    std::string other;
    ASSERT_GE(CreateApiSession("admin", false, 3, 1, 3500, other), 0) << "a client's label of the same name is another credential";
    EXPECT_EQ(GetApiSessionLiveCount(), kSessionsPerCredential + 1);
    ApiSessionHold hold;
    for (size_t i = 0; i < tokens.size(); ++i)
        EXPECT_EQ(FindApiSession(tokens[i], hold) >= 0, i >= tokens.size() - kSessionsPerCredential) << i;
    EXPECT_GE(FindApiSession(other, hold), 0);

    // A request that runs past the session's time-out keeps it; its end counts as activity.
    std::string slow;
    const int16_t index = CreateApiSession("slow", false, -1, 0, 0, slow);
    ApiSessionHold running;
    ASSERT_EQ(FindApiSession(slow, running), index);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    // The request runs on until the case ends: a sweep that waited for it would not return.
    auto sweep = std::async(std::launch::async, [] { SweepApiSessions(false); });
    const bool swept = sweep.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    EXPECT_TRUE(swept) << "the sweep waits for no request";
    if (!swept)
        running.Release();
    sweep.get();
    EXPECT_EQ(GetSessionDisplayName(index), "slow");
    EXPECT_EQ(FindApiSession(slow, hold), index);
}

TEST_F(ApiSessionTest, TheNextSweepIsDueAtTheEarliestExpiry)
{
    EXPECT_EQ(MsUntilApiSessionExpiry(), UINT32_MAX) << "no session: no deadline";
    std::string slow, quick, held;
    ASSERT_GE(CreateApiSession("slow", false, -1, 0, 60000, slow), 0);
    EXPECT_GT(MsUntilApiSessionExpiry(), 59000u);
    EXPECT_LE(MsUntilApiSessionExpiry(), 61000u);
    // Expiry in whole seconds (3.5 s round to 4): the sweep ends it once the 4th second has passed.
    ASSERT_GE(CreateApiSession("quick", false, -1, 0, 3500, quick), 0);
    EXPECT_GT(MsUntilApiSessionExpiry(), 3000u);
    EXPECT_LE(MsUntilApiSessionExpiry(), 5000u);
    // A session that expires while its request runs is left to a later sweep, which is told so.
    const int16_t index = CreateApiSession("held", false, -1, 0, 0, held);
    ApiSessionHold running;
    ASSERT_EQ(FindApiSession(held, running), index);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_EQ(MsUntilApiSessionExpiry(), 0u);
    EXPECT_TRUE(SweepApiSessions(false));
    EXPECT_EQ(GetSessionDisplayName(index), "held");
    running.Release();
    EXPECT_FALSE(SweepApiSessions(false)) << "its end refreshed the expiry";
    EXPECT_GT(MsUntilApiSessionExpiry(), 0u);
}

TEST_F(ApiSessionTest, ExpiredSessionsAreSweptAndHeldBuffersOutliveTheirRemoval)
{
    std::string quick, held;
    const int16_t expiring = CreateApiSession("quick", false, -1, 0, 0, quick);
    const int16_t busy = CreateApiSession("held", false, -1, 0, 60000, held);
    ASSERT_GE(expiring, 0);
    // Every lookup would refresh the expiry: the sweep alone watches it run out.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (GetApiSessionLiveCount() > 1 && std::chrono::steady_clock::now() < until) {
        SweepApiSessions(false);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ApiSessionHold hold;
    EXPECT_EQ(FindApiSession(quick, hold), -1);
    EXPECT_GE(FindApiSession(held, hold), 0) << "the other session lives on";
    hold.Release();

    // A poll holds its buffer: the removal ends the session at once, and the buffer goes with the poll.
    auto* buffer = static_cast<uint8_t*>(GetSessionChangeBuffer(busy, CHANGE_BUFFER_CALL_NOTIFICATION, 16));
    ASSERT_NE(buffer, nullptr);
    CBitSet* owned = new CBitSet(20000);
    std::memcpy(buffer + kChangeBufferBitSetOffset, &owned, sizeof owned);
    auto removal = std::async(std::launch::async, [&] { CheckTokens(busy); });
    // The poll holds its buffer until the case releases it below: a removal that waited for it would not return.
    EXPECT_EQ(removal.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the removal waits for no poll";
    EXPECT_EQ(FindApiSession(held, hold), -1) << "a session being removed admits nothing";
    EXPECT_EQ(GetApiSessionLiveCount(), 0);
    std::string newcomer;
    EXPECT_NE(CreateApiSession("new", false, -1, 0, 3500, newcomer), busy) << "its entry stays taken while held";
    buffer[0] = 1;
    ReleaseSessionChangeBuffer(busy);
    EXPECT_EQ(GetSessionChangeBuffer(busy, CHANGE_BUFFER_CALL_NOTIFICATION, 16), nullptr);
    std::string next;
    EXPECT_EQ(CreateApiSession("next", false, -1, 0, 3500, next), busy) << "the last holder freed it";
}

TEST_F(ApiSessionTest, LoginsOfOneCredentialAtOnceLeaveItNoMoreThanItsSessions)
{
    constexpr int kThreads = 16, kBursts = 50;
    for (int burst = 0; burst < kBursts; ++burst) {
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&] {
                ready.fetch_add(1);
                while (ready.load() < kThreads)
                    std::this_thread::yield();
                std::string token;
                CreateApiSession("std", false, 1, 1, 3500, token);
            });
        for (std::thread& thread : threads)
            thread.join();
        ASSERT_LE(GetApiSessionLiveCount(), kSessionsPerCredential) << "burst " << burst;
    }
}

TEST_F(ApiSessionTest, ManyThreadsLogInPollAndEndSessions)
{
    constexpr int kThreads = 8;
    constexpr int kRounds = 200;
    std::atomic<bool> stop{false};
    std::thread sweeper([&] {
        while (!stop.load())
            SweepApiSessions(false);
    });
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < kRounds; ++round) {
                std::string token;
                const int16_t index = CreateApiSession("t" + std::to_string(t), false, -1, 0, 3500, token);
                if (index < 0)
                    continue;
                ApiSessionHold hold;
                if (FindApiSession(token, hold) != index)
                    ++failures;
                if (void* buffer = GetSessionChangeBuffer(index, round % kChangeBufferSlots, 16)) {
                    static_cast<uint8_t*>(buffer)[0] = uint8_t(round);
                    ReleaseSessionChangeBuffer(index);
                }
                if (GetSessionDisplayName(index) != "t" + std::to_string(t))
                    ++failures;
                const bool self = round % 2 == 0;
                hold.Release();
                CheckTokens(index);
                if (self && FindApiSession(token, hold) >= 0)
                    ++failures;
            }
        });
    for (auto& thread : threads)
        thread.join();
    stop = true;
    sweeper.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(GetApiSessionLiveCount(), 0);
}

} // namespace
