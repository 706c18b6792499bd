/*
 * Runs the activity log's file code against real temporary folders and checks the bytes and names
 * it leaves on disk. A log is created, written and closed, then read back whole, so each
 * expectation covers the byte order mark as well as the text. The failure cases use folders that
 * do not exist and check both the returned code and the logged line.
 */
#include "common/activitylogfile.h"

#include "support/debugcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <regex>
#include <unistd.h>

namespace {

TEST(ActivityLogFileTest, NewFileStartsWithByteOrderMarkAndFollowsNamePattern)
{
    TempDir dir;
    CActivityLogFile file;
    ASSERT_EQ(file.Create(dir.Path(), "Debug_Log"), 0);
    EXPECT_TRUE(std::regex_match(file.GetFileName(),
                                 std::regex(dir.Path() + "/Debug_Log_\\d{4}-\\d{2}-\\d{2}_\\d{2}-\\d{2}\\.txt")));
    file.Close();
    // The name stays available after Close, and a log without any text holds just the two mark
    // bytes.
    EXPECT_EQ(ReadWholeFile(file.GetFileName()), "\xFF\xFE");
}

TEST(ActivityLogFileTest, SecondCreateInTheSameMinuteKeepsTheFirstFile)
{
    TempDir dir;
    CActivityLogFile first, second;
    ASSERT_EQ(first.Create(dir.Path(), "Activity_Log"), 0);
    ASSERT_EQ(first.Write(u"a", 2), 0);
    first.Close();
    ASSERT_EQ(second.Create(dir.Path(), "Activity_Log"), 0);
    ASSERT_EQ(second.Write(u"b", 2), 0);
    second.Close();
    if (first.GetFileName() == second.GetFileName()) { // not across a minute boundary
        // Two mark bytes and two UTF-16 units make 6, so the second Create appended without a
        // second mark. The length is given because the text holds zero bytes, and the literal is
        // split because \xFE would otherwise take the a as another hex digit.
        EXPECT_EQ(ReadWholeFile(first.GetFileName()), std::string("\xFF\xFE" "a\0b\0", 6));
    }
}

TEST(ActivityLogFileTest, WriteAfterCloseDoesNothing)
{
    TempDir dir;
    CActivityLogFile file;
    ASSERT_EQ(file.Create(dir.Path(), "X"), 0);
    file.Close();
    file.Close();
    EXPECT_EQ(file.Write("zz", 2), 0);
    EXPECT_EQ(ReadWholeFile(file.GetFileName()).size(), 2u);
}

TEST(ActivityLogFileTest, FailuresAreHResultsAndLogged)
{
    DebugCapture capture;
    CActivityLogFile file;
    // 0x80070002 is the HRESULT form of error 2, file not found; the cast compares it as unsigned.
    EXPECT_EQ(uint32_t(file.Create("/nonexistent/folder", "X")), 0x80070002u);
    EXPECT_EQ(capture.Count("ERROR:  Unable to create Activity Log file: /nonexistent/folder/X_"), 1u);
    int fd = -1;
    EXPECT_EQ(uint32_t(OpenActivityLogForReading("/nonexistent/log.txt", fd)), 0x80070002u);
    EXPECT_EQ(capture.Count("ERROR:  Unable to open Activity Log file: /nonexistent/log.txt (0x80070002)"), 1u);
}

TEST(ActivityLogFileTest, OpenForReadingWhileStillWritten)
{
    TempDir dir;
    CActivityLogFile file;
    ASSERT_EQ(file.Create(dir.Path(), "Activity_Log"), 0);
    int fd = -1;
    ASSERT_EQ(OpenActivityLogForReading(file.GetFileName(), fd), 0);
    file.Write(u"q", 2);
    char bytes[8];
    // The descriptor was opened before the write, yet it reads the mark and the new unit, 2 + 2
    // bytes, without a Close.
    EXPECT_EQ(read(fd, bytes, sizeof bytes), 4);
    close(fd);
}

TEST(ActivityLogFileTest, TimestampedFileNamePattern)
{
    EXPECT_TRUE(std::regex_match(MakeTimestampedFileName("/data/Configuration Archive", "SystemConfiguration"),
                                 std::regex("/data/Configuration Archive/SystemConfiguration_\\d{4}-\\d{2}-\\d{2}_"
                                            "\\d{2}-\\d{2}\\.txt")));
}

} // namespace
