/*
 * Covers the table of filter words that decides which leveled debug prints appear, and the file
 * that keeps the table. SetFilters replaces the table and, when its last argument is true, also
 * saves it; Load and Reload read it back, and ReloadIfChanged does so only after someone else has
 * rewritten the file. The file holds a 32-bit count followed by that many 32-bit words.
 */
#include "common/debugfilter.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "support/debugcapture.h"
#include "support/fakeclock.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>

namespace {

// Packs a filter word: the level goes into the top three bits, above the debug id. The largest
// field values used here, 7, 1023, 63 and 1023, take 3 + 10 + 6 + 10 = 29 bits and stand for "any"
// in their field.
constexpr uint32_t Word(uint32_t level, uint32_t target, uint32_t category, uint32_t sub, uint32_t id)
{
    return (level << 29) | MakeDebugId(target, category, sub, id);
}

// Here `level` and `debugId` describe the message, while the filter's own level is packed inside
// `word`.
struct FilterCase {
    const char* name;
    uint32_t word;
    int level;
    uint32_t debugId;
    bool passes;
};

TEST(DebugFilterTest, MatchesLevelAndEveryFieldOrItsAnyValue)
{
    // The level in a word is a ceiling: 0 is error, 1 warning, 2 info and 3 detail. A level 2 word
    // therefore passes 0 to 2 and stops 3.
    const uint32_t everything = Word(3, 7, 1023, 63, 1023);
    const uint32_t webInfo = Word(2, 7, 22, 63, 1023);
    const uint32_t exact = Word(1, 0, 2, 4, 0);
    const FilterCase cases[] = {
        {"level 3 any passes detail", everything, 3, DEBUG_ID_AUDIO_MIXER, true},
        {"level 3 any passes error", everything, 0, DEBUG_ID_WEBRTC, true},
        {"web info passes web info", webInfo, 2, DEBUG_ID_WEB_SERVER, true},
        {"web info stops web detail", webInfo, 3, DEBUG_ID_WEB_SERVER, false},
        {"web info stops other info", webInfo, 2, DEBUG_ID_WEBSOCKET, false},
        {"exact subcategory passes", exact, 1, DebugIdRudp(4), true},
        {"other subcategory stops", exact, 1, DebugIdRudp(3), false},
        {"exact level stops info", exact, 2, DebugIdRudp(4), false},
        {"default passes warnings", CDebugFilter::kDefaultWord, 1, DEBUG_ID_TRUNKING, true},
        {"default stops info", CDebugFilter::kDefaultWord, 2, DEBUG_ID_TRUNKING, false},
    };
    for (const auto& c : cases) {
        CDebugFilter filter;
        filter.SetFilters(1, &c.word, false);
        EXPECT_EQ(filter.Passes(c.level, c.debugId), c.passes) << c.name;
    }
}

TEST(DebugFilterTest, AnyEntryOfSeveralSuffices)
{
    CDebugFilter filter;
    // The first word admits only errors of category 1, the second everything of category 8. A
    // trunking warning matches neither: its category fits the first word, but its level is too
    // high.
    const uint32_t words[] = {Word(0, 7, 1, 63, 1023), Word(3, 7, 8, 63, 1023)};
    filter.SetFilters(2, words, false);
    EXPECT_TRUE(filter.PassesDetail(DEBUG_ID_AUDIO_MIXER));
    EXPECT_FALSE(filter.PassesWarning(DEBUG_ID_TRUNKING));
    EXPECT_TRUE(filter.Passes(0, DEBUG_ID_TRUNKING));
}

TEST(DebugFilterTest, CountsAreClampedToTableAndWordsPresent)
{
    TempDir dir;
    CDebugFilter filter;
    filter.SetFileName(dir.Path(), "DebugFilter.bin");

    std::vector<uint32_t> many(300, Word(3, 7, 1023, 63, 1023));
    // Only 256 of the 300 words are kept, and the saved file shows the same limit: 4 bytes of
    // count and 4 for each word, 1028 in all.
    filter.SetFilters(300, many.data(), true);
    EXPECT_EQ(filter.GetFilters().count, 256);
    EXPECT_EQ(ReadWholeFile(dir.File("DebugFilter.bin")).size(), 4u + 4u * 256u);

    // A negative count is taken as 0, which empties the table.
    filter.SetFilters(-5, many.data(), false);
    EXPECT_EQ(filter.GetFilters().count, 0);

    // A count of 1000 with only two words present.
    std::string bytes(12, '\0');
    // These 12 bytes are the count and two words, so loading succeeds with the two that are there.
    const uint32_t header[3] = {1000, Word(3, 7, 1023, 63, 1023), Word(1, 7, 5, 63, 1023)};
    std::memcpy(bytes.data(), header, 12);
    WriteWholeFile(dir.File("DebugFilter.bin"), bytes);
    ASSERT_EQ(filter.Load(), 0);
    const auto words = filter.GetFilters();
    EXPECT_EQ(words.count, 2);
    EXPECT_EQ(words.words[1], header[2]);
}

TEST(DebugFilterTest, EmptyFileSilencesLeveledPrintsOnly)
{
    TempDir dir;
    DebugCapture capture;
    CDebugFilter filter;
    WriteWholeFile(dir.File("DebugFilter.bin"), "");
    filter.SetFileName(dir.Path(), "DebugFilter.bin");
    // An empty file is no error: it loads as a table without entries, which stops even errors.
    ASSERT_EQ(filter.Reload(), 0);
    DebugPrintError(filter, DEBUG_ID_AUDIO_MIXER, "leveled");
    DebugPrintUnfiltered(filter, DEBUG_ID_AUDIO_MIXER, "unfiltered");
    DebugPrint("plain");
    EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"unfiltered\n", "plain\n"}));
}

TEST(DebugFilterTest, MissingFileKeepsTableAndReportsError)
{
    TempDir dir;
    CDebugFilter filter;
    filter.SetFileName(dir.Path(), "DebugFilter.bin");
    // A failed load leaves the default word in place, so errors and warnings still pass.
    EXPECT_NE(filter.Load(), 0);
    EXPECT_EQ(filter.GetFilters().count, 1);
    EXPECT_EQ(filter.GetFilters().words[0], CDebugFilter::kDefaultWord);
}

// Sets the access and write times of a file to a whole second, so that a test need not wait for
// the real clock to move.
void SetWriteTime(const std::string& path, time_t seconds)
{
    const timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(DebugFilterTest, ReloadsForeignRewritesAtTheNextCheckButNotItsOwn)
{
    TempDir dir;
    FakeClock clock;
    DebugCapture capture;
    const std::string path = dir.File("DebugFilter.bin");
    CDebugFilter filter;
    filter.SetFileName(dir.Path(), "DebugFilter.bin");
    const uint32_t web = Word(2, 7, 22, 63, 1023);
    filter.SetFilters(1, &web, true);

    EXPECT_FALSE(filter.ReloadIfChanged()); // the first check only records the time
    clock.Advance(5000);
    EXPECT_FALSE(filter.ReloadIfChanged()); // its own write is not a change

    const uint32_t mixer = Word(3, 7, 8, 63, 1023);
    filter.SetFilters(1, &mixer, true);
    clock.Advance(5000);
    EXPECT_FALSE(filter.ReloadIfChanged());

    // Someone else rewrites the file.
    std::string bytes(8, '\0');
    // A count of 1 and the word itself, as in a saved file.
    const uint32_t foreign[2] = {1, web};
    std::memcpy(bytes.data(), foreign, 8);
    WriteWholeFile(path, bytes);
    // A rewrite right after the filter's own save could carry the same write time and go
    // unnoticed. This time lies far in the past, so a changed time counts even when it is older.
    SetWriteTime(path, 1000000);
    clock.Advance(4999);
    EXPECT_FALSE(filter.ReloadIfChanged()); // not yet time to check
    clock.Advance(1);
    EXPECT_TRUE(filter.ReloadIfChanged());
    EXPECT_EQ(filter.GetFilters().words[0], web);
    EXPECT_EQ(capture.Count("Debug Filter file has changed ... re-loading."), 1u);
    clock.Advance(5000);
    // The reload also took note of the new write time, so the same rewrite is not loaded twice.
    EXPECT_FALSE(filter.ReloadIfChanged());
}

TEST(DebugFilterTest, ReadersSeeWholeTablesWhileTheTableIsReplaced)
{
    CDebugFilter filter;
    const uint32_t passAll = Word(3, 7, 1023, 63, 1023);
    // Both tables pass everything but differ in length, so a reader that is refused must have seen
    // a half-replaced table.
    std::vector<uint32_t> a(256, passAll), b(200, passAll);
    // Must come before the loop, since the default word would stop detail prints and count as
    // failures.
    filter.SetFilters(200, b.data(), false);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i)
            filter.SetFilters(i % 2 ? 256 : 200, i % 2 ? a.data() : b.data(), false);
        done = true;
    });
    size_t failures = 0;
    while (!done)
        failures += !filter.PassesDetail(DEBUG_ID_WEBRTC);
    writer.join();
    EXPECT_EQ(failures, 0u);
}

} // namespace
