#include "hallisto/media/sip/siplog.h"

#include "common/activitylogfile.h"
#include "hallisto/core/mainwindow.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <string>

namespace {

std::atomic<int> g_steps{0};

void CountStep()
{
    g_steps.fetch_add(1);
}

} // namespace

// The SIP log stops with the other logs when the disk-space guard stops them, and what it writes
// counts toward the guard's next measure of the disk.
TEST(SipLogTest, FollowsTheDiskSpaceGuardOfTheOtherLogs)
{
    TempDir dir;
    const std::string path = dir.Path() + "/sip.txt";
    SetLogWriteStepWake(1000, &CountStep);
    SetFileLogging(true);
    {
        CSipLog log;
        ASSERT_TRUE(log.Open(path, CSipLog::LEVEL_INFO));
        const int steps = g_steps.load();
        for (int i = 0; i < 30; ++i)
            log.Write(CSipLog::LEVEL_INFO, "%s", std::string(100, 'x'));
        EXPECT_GE(g_steps.load() - steps, 2);

        SetFileLogging(false);
        log.Write(CSipLog::LEVEL_ERR, "while the disk is full");
        SetFileLogging(true);
        log.Write(CSipLog::LEVEL_ERR, "once there is room again");
    }
    SetLogWriteStepWake(0, nullptr);
    SetFileLogging(false);

    std::ifstream file(path);
    std::stringstream text;
    text << file.rdbuf();
    EXPECT_EQ(text.str().find("while the disk is full"), std::string::npos);
    EXPECT_NE(text.str().find("once there is room again"), std::string::npos);
}
