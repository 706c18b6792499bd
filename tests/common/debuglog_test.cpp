/*
 * Follows debug prints to their two outputs: the captured lines and the log file. A print is
 * formatted and cut to length, and a leveled one must first pass the filter; while a log file is
 * open, the line is also written there with a time stamp. The file tests close the log before they
 * read it back through ReadLogText and SplitCrLf.
 */
#include "common/debuglog.h"

#include "common/debugids.h"
#include "platform/text.h"
#include "support/debugcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <thread>
#include <vector>

namespace {

// Content of a UTF-16LE log file after its byte-order mark, as UTF-8.
std::string ReadLogText(const std::string& path)
{
    const std::string bytes = ReadWholeFile(path);
    if (bytes.size() < 2)
        return {};
    // The bytes are copied as they lie, which gives the right characters only on a little-endian
    // machine. An odd last byte is dropped by the division.
    std::u16string units((bytes.size() - 2) / 2, u'\0');
    std::memcpy(units.data(), bytes.data() + 2, units.size() * 2);
    return Utf16ToUtf8(units);
}

// Returns the lines without their endings. For "a\r\nb\r\n" the loop ends with start at 6, the
// size of the text; anything after the last ending fails the check, though the lines found are
// still returned.
std::vector<std::string> SplitCrLf(const std::string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    for (size_t end; (end = text.find("\r\n", start)) != std::string::npos; start = end + 2)
        lines.push_back(text.substr(start, end - start));
    EXPECT_EQ(start, text.size()) << "text after the last CR LF";
    return lines;
}

TEST(DebugLogTest, LinesAreCutAt999CharactersAndShortLinesGetANewline)
{
    DebugCapture capture;
    DebugPrint("%s", std::string(1500, 'x'));
    DebugPrint("short %d", 42);
    DebugPrint("%s\xC3\xA9", std::string(1200, 'y')); // never cut inside a character
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    // A line cut at the limit gets no newline, unlike the short one below.
    EXPECT_EQ(lines[0], std::string(999, 'x'));
    EXPECT_EQ(lines[1], "short 42\n");
    EXPECT_EQ(lines[2], std::string(999, 'y'));
}

TEST(DebugLogTest, FormatErrorsKeepTheTextFormattedSoFar)
{
    DebugCapture capture;
    DebugPrint("value %d and %d", 1);
    const auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Only the beginning is compared, because what follows the failed conversion is not fixed
    // here. rfind with position 0 tests for a prefix.
    EXPECT_EQ(lines[0].rfind("value 1 and ", 0), 0u);
}

TEST(DebugLogTest, LeveledPrintsAskTheFilter)
{
    DebugCapture capture;
    CDebugFilter filter; // default: errors and warnings of every component
    DebugPrintError(filter, DEBUG_ID_WEB_SERVER, "error");
    DebugPrintWarning(filter, DEBUG_ID_WEB_SERVER, "warning");
    DebugPrintInfo(filter, DEBUG_ID_WEB_SERVER, "info");
    DebugPrintDetail(filter, DEBUG_ID_WEB_SERVER, "detail");
    // An empty table stops even errors, but DebugPrintUnfiltered and DebugPrint do not depend on
    // it.
    filter.SetFilters(0, nullptr, false);
    DebugPrintError(filter, DEBUG_ID_WEB_SERVER, "silenced");
    DebugPrintUnfiltered(filter, DEBUG_ID_WEB_SERVER, "unfiltered");
    DebugPrint("plain");
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"error\n", "warning\n", "unfiltered\n", "plain\n"}));
}

TEST(DebugLogTest, FileGetsTimestampedLinesOnlyWhileOpen)
{
    TempDir dir;
    DebugCapture capture;
    DebugPrint("before open");
    ASSERT_EQ(OpenDebugLogFile(dir.Path()), 0);
    const std::string path = GetDebugLogFileName();
    DebugPrint("first %s", "line");
    DebugPrint("%s", std::string(900, 'z')); // longer than the old 301-character line buffer
    CloseDebugLogFile();
    DebugPrint("after close");

    const auto lines = SplitCrLf(ReadLogText(path));
    ASSERT_EQ(lines.size(), 2u);
    // "MM/DD/YYYY hh:mm:ss.mmm - " then the line.
    EXPECT_EQ(lines[0].size(), 26u + 10u);
    // The date takes 10 characters, the space 1 and the time 12, so the separator starts at 23 and
    // the text at 26.
    EXPECT_EQ(lines[0].substr(23), " - first line");
    EXPECT_EQ(lines[1].substr(26), std::string(900, 'z'));
    EXPECT_EQ(capture.Count("after close"), 1u);
}

TEST(DebugLogTest, ConcurrentWritersNeverMixLines)
{
    TempDir dir;
    DebugCapture capture; // keeps standard error quiet
    ASSERT_EQ(OpenDebugLogFile(dir.Path()), 0);
    const std::string path = GetDebugLogFileName();
    constexpr int kThreads = 8, kLines = 200;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t)
        writers.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                DebugPrint("writer %d line %d %s", t, i, std::string(200, char('a' + t)));
        });
    for (auto& w : writers)
        w.join();
    CloseDebugLogFile();

    const auto lines = SplitCrLf(ReadLogText(path));
    // All 1600 lines must arrive, so a lost or split one already fails here.
    ASSERT_EQ(lines.size(), size_t(kThreads * kLines));
    for (const auto& line : lines) {
        // Skips the time stamp, then reads both numbers and the tail. Each writer repeats its own
        // letter, 'a' for 0 up to 'h' for 7, so a tail with text from another thread does not
        // match its number.
        std::istringstream in(line.substr(26));
        std::string word, tail;
        int t = -1, i = -1;
        in >> word >> t >> word >> i >> tail;
        ASSERT_EQ(tail, std::string(200, char('a' + t))) << line;
    }
}

} // namespace
