// The login deadline of a session that downloads its update first: only the next block of a
// component extends it, and never beyond the time the whole offer takes at the slowest rate.

#include "common/connectionthread.h"
#include "common/ipsocket.h"
#include "support/fakeclock.h"
#include "support/recordinghandler.h"

#include <gtest/gtest.h>

namespace logindeadlinetest {

TEST(LoginDeadlineTest, OnlyTheNextBlockOfAComponentExtendsItAndNeverBeyondTheOffersTime)
{
    FakeClock clock;
    HandlerLog log;
    RecordingHandler handler(HandlerKind::Console, log);
    CIpSocket socket;
    CConnectionThread connection(&socket, false, nullptr);
    handler.AwaitLogin(100000);
    connection.AttachHandler(&handler, 100000, false);
    // Two components; the offer takes 6 s at the slowest rate: the deadline lies at most 11 s after the start.
    constexpr uint64_t kOfferBytes = 6 * CConnectionHandler::kSlowestDownloadBytesPerSecond;
    const struct {
        const char* name;
        uint32_t advanceMs;
        uint16_t component, block;
        uint32_t dueMs; // after the block went out
    } steps[] = {
        {"the first block", 2000, 0, 0, 5000},
        {"the same block again", 2000, 0, 0, 3000},
        {"a block further on", 2000, 0, 2, 1000},
        {"the next block, up to the offer's time", 500, 0, 1, 4500},
        {"a component the offer does not have", 500, 2, 0, 4000},
        {"the next component's first block", 1000, 1, 0, 3000},
    };
    for (const auto& step : steps) {
        clock.Advance(step.advanceMs);
        connection.NoteUpdateBlockSent(step.component, step.block, 2, kOfferBytes);
        EXPECT_EQ(handler.LoginDeadlineDueMs(), step.dueMs) << step.name;
    }
    clock.Advance(2999);
    EXPECT_FALSE(handler.IsLoginOverdue());
    clock.Advance(1);
    EXPECT_TRUE(handler.IsLoginOverdue());
}

} // namespace logindeadlinetest
