// A SIP line's loop sleeps in its turn until something needs it: another thread's wake ends a turn
// that has no deadline, whether it came before the turn began or during it.

#include "hallisto/media/sip/libreloop.h"

#include "support/inprocessserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

TEST(LibreLoopTest, ATurnWithoutDeadlineEndsWhenTheApplicationWakesTheLoop)
{
    CLibreLoop loop;
    std::atomic<int> turnsEnded{-1};
    std::thread line([&] {
        if (!loop.Open())
            return;
        turnsEnded = 0;
        for (int turn = 0; turn < 2; ++turn) {
            CLibreLoop::RunTurn(CLibreLoop::kForever);
            ++turnsEnded;
        }
        loop.Close();
    });
    ASSERT_TRUE(WaitUntil([&] { return turnsEnded.load() >= 0; }, 10000)) << "the loop opened";
    EXPECT_TRUE(loop.Wake());
    EXPECT_TRUE(loop.Wake());
    EXPECT_TRUE(WaitUntil([&] { return turnsEnded.load() >= 1; }, 10000));
    // The wakes above may have ended both turns already; if not, this one ends the second.
    loop.Wake();
    EXPECT_TRUE(WaitUntil([&] { return turnsEnded.load() == 2; }, 10000));
    line.join();
    EXPECT_FALSE(loop.Wake()) << "closed";
}

TEST(LibreLoopTest, ALoopOpenedWithOverAThousandDescriptorsInUseServesItsQueue)
{
    // The loop's own queue then gets a descriptor numbered above 1024.
    std::vector<int> held;
    for (int i = 0; i < 1100; ++i)
        held.push_back(::dup(0));
    ASSERT_GT(held.back(), 1024);
    CLibreLoop loop;
    std::atomic<int> state{0};
    std::thread line([&] {
        if (!loop.Open()) {
            state = -1;
            return;
        }
        state = 1;
        loop.Run();
        loop.Close();
    });
    ASSERT_TRUE(WaitUntil([&] { return state.load() != 0; }, 10000));
    EXPECT_EQ(state.load(), 1) << "the loop opened";
    std::atomic<bool> ran{false};
    if (state.load() == 1) {
        EXPECT_TRUE(loop.Post([&] { ran = true; }));
        EXPECT_TRUE(WaitUntil([&] { return ran.load(); }, 10000));
        loop.Cancel();
    }
    line.join();
    for (int fd : held)
        ::close(fd);
}

} // namespace
