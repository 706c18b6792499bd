// The hidden child process: how it is started, what it inherits, and how it is ended and reaped.

#include "platform/childprocess.h"
#include "platform/clock.h"
#include "support/fastclock.h"
#include "support/inprocessserver.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

/** The process has ended and been reaped (a zombie still answers signal 0). */
bool IsGone(pid_t pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(ChildProcessTest, FindProgramSearchesThePath)
{
    EXPECT_EQ(ChildProcess::FindProgram("sh").front(), '/');
    EXPECT_EQ(ChildProcess::FindProgram("/bin/sh"), "/bin/sh");
    EXPECT_EQ(ChildProcess::FindProgram("no-such-program-here"), "");
    EXPECT_EQ(ChildProcess::FindProgram(""), "");
}

TEST(ChildProcessTest, RunsInItsFolderAndGroupWithNullStreamsAndReportsItsExit)
{
    TempDir folder;
    ChildProcess child;
    // Records where it runs, its group and its standard streams, then waits for a file to end with 3.
    const std::string script = "links=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2); "
                               "echo $$ $(pwd) $(cut -d' ' -f5 /proc/$$/stat) $links > record.tmp; mv record.tmp record; "
                               "while [ ! -f end ]; do sleep 0.01; done; exit 3";
    ASSERT_TRUE(child.Start("/bin/sh", {"-c", script}, folder.Path()));
    ASSERT_TRUE(WaitUntil([&] { return std::filesystem::exists(folder.File("record")); }));
    EXPECT_EQ(child.GetExitCode(), ChildProcess::kStillActive);
    const std::string record = ReadWholeFile(folder.File("record"));
    const std::string pid = std::to_string(child.GetPid());
    EXPECT_EQ(record.find(pid + " " + std::filesystem::canonical(folder.Path()).string() + " " + pid), 0u) << record;
    EXPECT_NE(record.find(" /dev/null /dev/null /dev/null\n"), std::string::npos) << record;

    // The exit descriptor stays quiet while the process runs and wakes a wait on it when it ends.
    pollfd exited{child.GetExitDescriptor(), POLLIN, 0};
    ASSERT_GE(exited.fd, 0);
    EXPECT_EQ(poll(&exited, 1, 0), 0);
    WriteWholeFile(folder.File("end"), "");
    ASSERT_EQ(poll(&exited, 1, 30000), 1);
    EXPECT_EQ(child.GetExitCode(), 3u) << "ended by the time its descriptor is readable";
    EXPECT_TRUE(IsGone(pid_t(std::stoi(pid)))) << "reaped";
    child.Terminate();
    EXPECT_EQ(child.GetExitDescriptor(), -1);
}

TEST(ChildProcessTest, AProgramThatCannotRunIsAFailedStartWithNothingLeft)
{
    TempDir folder;
    ChildProcess child;
    errno = 0;
    EXPECT_FALSE(child.Start("/no/such/program", {}, folder.Path()));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(child.IsHeld());
    EXPECT_FALSE(child.Start("/bin/sh", {"-c", "true"}, folder.File("missing-folder")));
    EXPECT_EQ(errno, ENOENT);
    EXPECT_FALSE(child.IsHeld());
}

TEST(ChildProcessTest, TerminateEndsTheWholeGroupAndKillsWhatIgnoresSigterm)
{
    FastClock clock(20);
    TempDir folder;
    ChildProcess child;
    // The shell ignores SIGTERM and keeps a grandchild that records its PID.
    ASSERT_TRUE(child.Start("/bin/sh", {"-c", "trap '' TERM; sleep 100 & echo $! > grandchild; wait"}, folder.Path()));
    ASSERT_TRUE(WaitUntil([&] { return !ReadWholeFile(folder.File("grandchild")).empty(); }));
    const pid_t shell = child.GetPid();
    const pid_t grandchild = pid_t(std::stoi(ReadWholeFile(folder.File("grandchild"))));
    const uint64_t before = MonotonicMs64();
    child.Terminate();
    EXPECT_GE(MonotonicMs64() - before, ChildProcess::kTerminateGraceMs);
    EXPECT_FALSE(child.IsHeld());
    EXPECT_TRUE(IsGone(shell));
    EXPECT_TRUE(WaitUntil([&] { return IsGone(grandchild) || ReadWholeFile("/proc/" + std::to_string(grandchild) + "/stat").find(") Z") != std::string::npos; }));
}

} // namespace
