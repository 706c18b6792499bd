/*
 * Forks a real process and kills it in mid-copy to check that CopyToNewFile shows the target name
 * only for a finished copy, and that what a killed copy leaves behind does not block the next one.
 */
#include "platform/filesystem.h"

#include "support/inprocessserver.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>

namespace {

TEST(FileSystemTest, ACopyKilledMidwayLeavesNothingUnderItsNameAndTheNextCopyIsMade)
{
    TempDir dir;
    const std::string source = dir.File("source.txt");
    const std::string copy = dir.File("copy.txt");
    const std::string fifo = dir.File("slow");
    WriteWholeFile(source, "the whole file");
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);

    // A copy whose source never ends, killed while it is writing.
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        GetPosixFileSystem().CopyToNewFile(fifo, copy, 0600);
        _exit(0);
    }
    // Opening a FIFO for writing blocks until the child opens it for reading, so past this line
    // the copy has begun. This end stays open until the child is dead: closing it sooner would
    // give the copy an end of file and let it finish normally with 14 bytes.
    const int writer = open(fifo.c_str(), O_WRONLY);
    ASSERT_GE(writer, 0);
    ASSERT_EQ(write(writer, "the first half", 14), 14);
    // Killed once the bytes are on the disk, under whatever name the copy writes them.
    const auto holds = [](const std::string& path) {
        struct stat info {};
        return stat(path.c_str(), &info) == 0 && info.st_size == 14;
    };
    EXPECT_TRUE(WaitUntil([&] { return holds(copy) || holds(copy + ".part"); }));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    close(writer);

    EXPECT_FALSE(std::filesystem::exists(copy)) << "no truncated copy under the name";
    EXPECT_EQ(GetPosixFileSystem().CopyToNewFile(source, copy, 0600), 0);
    EXPECT_EQ(ReadWholeFile(copy), "the whole file");
    EXPECT_FALSE(std::filesystem::exists(copy + ".part"));
    EXPECT_EQ(GetPosixFileSystem().CopyToNewFile(source, copy, 0600), EEXIST) << "a copy never replaces a file";
}

} // namespace
