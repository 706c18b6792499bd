#include "common/thread.h"

#include "platform/clock.h"
#include "support/debugcapture.h"
#include "support/inprocessserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>

namespace {

// Runs until asked to stop, counting its runs and whether it saw a clear stop flag at start.
class LoopingThread : public CThread {
public:
    LoopingThread() : CThread("Looping") {}
    std::atomic<int> runs{0};
    std::atomic<bool> sawStopAtStart{false};

protected:
    void Thread() override
    {
        sawStopAtStart = IsStopRequested();
        ++runs;
        while (!IsStopRequested())
            SleepMs(1);
    }
};

void WaitForRuns(const LoopingThread& thread, int runs)
{
    WaitUntil([&] { return thread.runs.load() >= runs; });
}

TEST(ThreadTest, SecondStartIsRefusedAndStoppedThreadRestarts)
{
    DebugCapture capture;
    LoopingThread thread;
    ASSERT_TRUE(thread.Start());
    WaitForRuns(thread, 1);
    EXPECT_FALSE(thread.Start());
    EXPECT_EQ(capture.Count("***ERROR*** Attempt to start a thread that is already running"), 1u);

    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());
    EXPECT_FALSE(thread.IsStopRequested());

    ASSERT_TRUE(thread.Start());
    WaitForRuns(thread, 2);
    thread.Stop();
    EXPECT_EQ(thread.runs.load(), 2);
    EXPECT_FALSE(thread.sawStopAtStart.load());
}

TEST(ThreadTest, StopOnIdleObjectReturnsAndClearsFlag)
{
    LoopingThread thread;
    thread.RequestStop();
    thread.Stop();
    EXPECT_FALSE(thread.IsStopRequested());
}

std::atomic<int> g_deletions{0};

class ShortLivedThread : public CThread {
public:
    ~ShortLivedThread() override { ++g_deletions; }

protected:
    void Thread() override {}
};

TEST(ThreadTest, AutoDeleteThreadEndingAtOnceIsDeletedExactlyOnce)
{
    g_deletions = 0;
    constexpr int kThreads = 50;
    for (int i = 0; i < kThreads; ++i) {
        auto* thread = new ShortLivedThread;
        thread->SetAutoDelete();
        ASSERT_TRUE(thread->Start());
    }
    WaitUntil([] { return g_deletions.load() >= kThreads; });
    SleepMs(20);
    EXPECT_EQ(g_deletions.load(), kThreads);
}

constexpr const char* kStopWarning = "***WARNING*** Waiting for thread to stop ...";

// Ignores the stop flag until Stop has warned twice, as a body stuck in a long call would (a
// minute at most, should no warning come).
class StubbornThread : public CThread {
public:
    StubbornThread(const char* description, const DebugCapture& capture) : CThread(description), m_capture(capture) {}

protected:
    void Thread() override
    {
        while (!IsStopRequested())
            SleepMs(1);
        const uint64_t deadline = MonotonicMs64() + 60000;
        while (m_capture.Count(kStopWarning) < 2 && MonotonicMs64() < deadline)
            SleepMs(1);
    }

private:
    const DebugCapture& m_capture;
};

TEST(ThreadTest, StopWarnsEvery250PollsWhileWaiting)
{
    for (const char* description : {"Stubborn", static_cast<const char*>(nullptr)}) {
        DebugCapture capture;
        StubbornThread thread(description, capture);
        ASSERT_TRUE(thread.Start());
        thread.Stop();
        // The body ends on the second warning; a third may come before Stop sees it end.
        const size_t warnings = capture.Count(kStopWarning);
        EXPECT_GE(warnings, 2u);
        EXPECT_LE(warnings, 3u);
        const std::string prefix = description ? "Description: Stubborn, Elapsed Time: " : "Elapsed Time: ";
        EXPECT_EQ(capture.Count(prefix + "250ms"), 1u);
        EXPECT_EQ(capture.Count(prefix + "500ms"), 1u);
    }
}

} // namespace

namespace {

// Sleeps an hour at a time until woken, counting the turns each wake-up gives.
class SleepingThread : public CThread {
public:
    SleepingThread() : CThread("Sleeping") {}
    std::atomic<int> turns{0};
    std::atomic<bool> asleep{false};

protected:
    void Thread() override
    {
        while (!IsStopRequested()) {
            ++turns;
            asleep = true;
            SleepUntilWoken(3600000);
            asleep = false;
        }
    }
};

} // namespace

TEST(ThreadTest, AWakeEndsTheSleepUnderWayAndOneGivenBeforeTheSleepIsNotLost)
{
    SleepingThread thread;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(WaitUntil([&] { return thread.turns.load() == 1 && thread.asleep.load(); }));
    // Woken while asleep: one more turn, then asleep again.
    thread.Wake();
    ASSERT_TRUE(WaitUntil([&] { return thread.turns.load() == 2; }));
    // Several wakes before the next sleep count as one, and none is lost.
    thread.Wake();
    thread.Wake();
    ASSERT_TRUE(WaitUntil([&] { return thread.turns.load() >= 3 && thread.asleep.load(); }));
    const int settled = thread.turns.load();
    EXPECT_LE(settled, 4);
    // A stop ends the hour's sleep as well.
    thread.Stop();
    EXPECT_FALSE(thread.IsRunning());
}
