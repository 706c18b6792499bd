// Command files on a fake clock and file system: their times in calendar arithmetic, validation,
// the order of the list and the folder's safety check.

#include "fakecommandfilesystem.h"
#include "monitorlabels.h"

#include "pemberly/shell/commandfiles.h"

#include <gtest/gtest.h>

namespace {

// Builds little-endian UTF-16 behind the byte order mark FF FE. The low byte goes first, so u'T'
// (0x0054) becomes 54 00.
std::string Utf16File(const std::u16string& text)
{
    std::string bytes = "\xFF\xFE";
    for (char16_t c : text) {
        bytes.push_back(char(c & 0xFF));
        bytes.push_back(char(c >> 8));
    }
    return bytes;
}

class CommandFilesTest : public ::testing::Test {
protected:
    CommandFilesTest()
    {
        AddMirrorClient(mirror, 0, 10, u"desk");
        AddMirrorClient(mirror, 1, 60, u"wire");
        AddMirrorPartyLine(mirror, 3, u"Line 3");
    }

    // One look at the folder and the list it leaves. Processing is not called here, so a valid
    // file stays "Pending" and no command is carried out.
    std::vector<CommandFileRow> Scan()
    {
        files.CheckFileUpdates(mirror);
        return files.Rows();
    }

    // Must stay declared before files, which is constructed with it; members are initialised in
    // the order of their declaration. Tests change the disk afterwards and the next Scan sees it.
    FakeCommandFileSystem disk;
    ConsoleConfiguration mirror;
    CCommandFiles files{"/data/Command Files", disk};
};

TEST_F(CommandFilesTest, TimesAreCalendarArithmeticAndAFileWithoutAValidTimeNeverRuns)
{
    struct Case {
        const char* what;
        LocalTime now;
        std::string header;
        const char* time;
        const char* status;
    };
    // For example, 23:59:30 plus 50 seconds is 00:00:20 on the next day, which is February 29th
    // because 2028 is a leap year; 50 hours from noon on January 31st are two days and two hours,
    // so February 2nd at 14:00. In the last rows the file has a usable time and is still refused:
    // an error holds whether it comes before or after the time line, and a later good line does
    // not lift it.
    const Case cases[] = {
        {"into a leap day", {2028, 2, 28, 23, 59, 30}, "TIME_RELATIVE: 0:0:50", "2028-02-29 00:00:20", "Pending"},
        {"into the next year", {2027, 12, 31, 23, 59, 30}, "TIME_RELATIVE: 0:0:50", "2028-01-01 00:00:20", "Pending"},
        {"a carry of days", {2027, 1, 31, 12, 0, 0}, "TIME_RELATIVE: 50:0:0", "2027-02-02 14:00:00", "Pending"},
        {"seconds beyond a minute", {2027, 1, 31, 12, 0, 0}, "TIME_RELATIVE: 0:0:3600", "2027-01-31 13:00:00", "Pending"},
        {"absolute, today", {2027, 5, 6, 8, 0, 0}, "TIME_ABSOLUTE: 14:30:00", "2027-05-06 14:30:00", "Pending"},
        {"absolute with a date", {2027, 5, 6, 8, 0, 0}, "TIME_ABSOLUTE: 14:30:00 12-24-2027", "2027-12-24 14:30:00", "Pending"},
        {"absolute that does not convert", {2027, 5, 6, 8, 0, 0}, "TIME_ABSOLUTE: 25:00:00", "", "Format or ID error"},
        {"February 30th", {2027, 5, 6, 8, 0, 0}, "TIME_ABSOLUTE: 10:00:00 02-30-2027", "", "Format or ID error"},
        {"two numbers", {2027, 5, 6, 8, 0, 0}, "TIME_RELATIVE: 0:10", "", "Format or ID error"},
        {"no time line", {2027, 5, 6, 8, 0, 0}, "DESCRIPTION: no time", "", "Format or ID error"},
        {"version 2 after the time", {2027, 5, 6, 8, 0, 0}, "TIME_RELATIVE: 0:0:1\r\nFILE_VERSION: 2", "2027-05-06 08:00:01",
         "Format or ID error"},
        {"version 2 before the time", {2027, 5, 6, 8, 0, 0}, "FILE_VERSION: 2\r\nTIME_RELATIVE: 0:0:1",
         "2027-05-06 08:00:01", "Format or ID error"},
        {"a bad command before the time", {2027, 5, 6, 8, 0, 0}, "BLOCKED_LISTEN: SET nobody hears wire\r\nTIME_RELATIVE: 0:0:1",
         "2027-05-06 08:00:01", "Format or ID error"},
        {"a bad time, then a good one", {2027, 5, 6, 8, 0, 0}, "TIME_RELATIVE: 0:10\r\nTIME_RELATIVE: 0:0:1",
         "2027-05-06 08:00:01", "Format or ID error"},
    };
    for (const Case& c : cases) {
        // Each case has its own disk and list, so neither the clock nor a row of the case before
        // reaches it. Only the mirror is shared.
        FakeCommandFileSystem caseDisk;
        caseDisk.now = c.now;
        // The command added here is valid, so the expected status depends on the header alone.
        caseDisk.Write("a.txt", c.header + "\r\nBLOCKED_LISTEN: SET _client.0_ hears wire\r\n");
        CCommandFiles caseFiles("/f", caseDisk);
        caseFiles.CheckFileUpdates(mirror);
        const auto rows = caseFiles.Rows();
        // A refused file is still listed, with its error as the status. The check must stop the
        // test on failure, because the next lines read rows[0].
        ASSERT_EQ(rows.size(), 1u) << c.what;
        EXPECT_EQ(rows[0].status, c.status) << c.what;
        // An empty expected time marks the cases in which no valid time was read; their time
        // column is left unchecked.
        if (*c.time) {
            EXPECT_EQ(rows[0].time, c.time) << c.what;
        }
    }
}

TEST_F(CommandFilesTest, CommandsAreCheckedWhenTheFileIsRead)
{
    struct Case {
        const char* line;
        const char* status;
    };
    // Clients are named by address or by name, and keywords and names match in either case. An
    // unknown keyword at the start of a line is ignored, while an unknown mode such as SHOUT, a
    // missing operand, or a client or party line the mirror lacks (_client.9_, _pl.4_) refuses the
    // file.
    const Case cases[] = {
        {"BLOCKED_LISTEN: SET _client.0_ hears _client.1_", "Pending"},
        {"forced_listen: clear DESK hears wire", "Pending"},
        {"PARTY_LINE: ADD TALK member _client.1_ on _pl.3_", "Pending"},
        {"PARTY_LINE: REMOVE TALK&LISTEN member wire on _pl.3_", "Pending"},
        {"PARTY_LINE: TOGGLE TALK member wire on _pl.3_", "Pending"},    // unknown sub-keyword: no effect
        {"UNKNOWN_KEYWORD: whatever", "Pending"},
        {"BLOCKED_LISTEN: SET _client.0_ hears _client.9_", "Format or ID error"},
        {"BLOCKED_LISTEN: SET _client.0_", "Format or ID error"},
        {"BLOCKED_LISTEN:", "Format or ID error"},
        {"PARTY_LINE: ADD SHOUT member wire on _pl.3_", "Format or ID error"},
        {"PARTY_LINE: ADD TALK member wire on _pl.4_", "Format or ID error"},
        {"FORCED_LISTEN: SET nobody hears wire", "Format or ID error"},
    };
    for (const Case& c : cases) {
        disk.files.clear();
        // The comment line and the empty line must not count as errors, and the time is valid, so
        // the status comes from the tested line alone.
        disk.Write("a.txt", std::string("; a comment\r\nTIME_RELATIVE: 0:0:5\r\n\r\n") + c.line + "\r\n");
        CCommandFiles one("/f", disk);
        one.CheckFileUpdates(mirror);
        ASSERT_EQ(one.Rows().size(), 1u) << c.line;
        EXPECT_EQ(one.Rows()[0].status, c.status) << c.line;
    }
}

TEST_F(CommandFilesTest, EightBitAndUtf16TextReadAlikeAndTheListKeepsTimeOrder)
{
    // The word between the two clients is not checked: "x" does as well as "hears".
    const std::string text = "DESCRIPTION: late\r\nTIME_RELATIVE: 0:0:30\r\nBLOCKED_LISTEN: SET desk x wire\r\n";
    disk.Write("b.txt", text);
    // Put straight into the map with write time 5, while Write gave b.txt the clock's next value,
    // 2. Name order and time order still agree here; the rewrite of b.txt below separates them.
    disk.files["a.txt"] = {Utf16File(u"DESCRIPTION: early\r\nTIME_RELATIVE: 0:0:10\r\nBLOCKED_LISTEN: SET desk x wire\r\n"), 5};
    auto rows = Scan();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].description, "early");
    EXPECT_EQ(rows[0].time, "2028-02-28 23:59:40");
    EXPECT_EQ(rows[1].description, "late");
    EXPECT_EQ(rows[1].status, "Pending");

    // Read again with an earlier time, the late file moves to its place.
    disk.Write("b.txt", "DESCRIPTION: now early\r\nTIME_RELATIVE: 0:0:5\r\nBLOCKED_LISTEN: SET desk x wire\r\n");
    // The rewrite raised the write time of b.txt from 2 to 3, which makes the scan read it again.
    // Its new time, 23:59:35, comes before the 23:59:40 of a.txt.
    rows = Scan();
    EXPECT_EQ(rows[0].description, "now early");
    EXPECT_EQ(rows[1].description, "early");
    const int reads = disk.reads;
    Scan();
    EXPECT_EQ(disk.reads, reads) << "an unchanged file is not read again";

    // Bytes 0x80-0xFF are Latin-1; they match no keyword but spoil nothing else.
    disk.files.clear();
    disk.Write("c.txt", "DESCRIPTION: caf\xE9 \xFF\x80\r\nTIME_RELATIVE: 0:0:1\r\n");
    CCommandFiles other("/f", disk);
    other.CheckFileUpdates(mirror);
    // Rows hold UTF-8, so each Latin-1 byte from 0x80 up becomes two: E9 turns into C3 A9, FF into
    // C3 BF and 80 into C2 80.
    EXPECT_EQ(other.Rows()[0].description, "caf\xC3\xA9 \xC3\xBF\xC2\x80");
    EXPECT_EQ(CommandFileText(std::string(15000, 'x')).size(), 15000u) << "8-bit text is widened whole";
}

TEST_F(CommandFilesTest, AFolderOthersCanWriteRunsNothing)
{
    disk.Write("a.txt", "TIME_RELATIVE: 0:0:1\r\n");
    disk.isPrivate = false;
    EXPECT_TRUE(Scan().empty());
    // The folder is judged before any file is opened, so not even a valid file is read.
    EXPECT_EQ(disk.reads, 0);
    disk.exists = false;
    EXPECT_TRUE(Scan().empty());
}

TEST_F(CommandFilesTest, TheListFollowsTheFolderAndAFileOverTheLimitIsRefusedWhole)
{
    disk.Write("a.txt", "TIME_RELATIVE: 0:0:10\r\nBLOCKED_LISTEN: SET desk x wire\r\n");
    disk.Write("b.txt", "TIME_RELATIVE: 0:0:20\r\nBLOCKED_LISTEN: SET desk x wire\r\n");
    ASSERT_EQ(Scan().size(), 2u);
    // A pending file the operator deletes leaves the list; one written later under its name is new.
    disk.files.erase("a.txt");
    auto rows = Scan();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].name, "b.txt");
    EXPECT_TRUE(files.TakeChanged());
    disk.Write("a.txt", "DESCRIPTION: again\r\nTIME_RELATIVE: 0:0:5\r\nBLOCKED_LISTEN: SET desk x wire\r\n");
    rows = Scan();
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(rows[0].description, "again");

    // The last byte that fits and one more; UTF-16 reaches the limit with half the characters.
    const std::string head = "TIME_RELATIVE: 0:0:1\r\nBLOCKED_LISTEN: SET desk x wire\r\n";
    // The head ends its last line, so the padding forms a line of its own that starts with ';' and
    // is a comment. It fills the file to exactly kMaxFileBytes without changing its commands.
    const std::string fits = head + std::string(CCommandFile::kMaxFileBytes - head.size(), ';');
    struct Case {
        const char* what;
        std::string bytes;
        const char* status;
    } cases[] = {
        {"8-bit, at the limit", fits, "Pending"},
        {"8-bit, one byte over", fits + ";", "Format or ID error"},
        {"UTF-16, over", Utf16File(std::u16string(CCommandFile::kMaxFileBytes / 2, u';') + u"\r\nTIME_RELATIVE: 0:0:1"),
         "Format or ID error"},
    };
    for (const Case& c : cases) {
        FakeCommandFileSystem caseDisk;
        caseDisk.files["big.txt"] = {c.bytes, 1};
        CCommandFiles caseFiles("/f", caseDisk);
        caseFiles.CheckFileUpdates(mirror);
        ASSERT_EQ(caseFiles.Rows().size(), 1u) << c.what;
        EXPECT_EQ(caseFiles.Rows()[0].status, c.status) << c.what;
        // Refusing a file leaves it in the folder.
        EXPECT_EQ(caseDisk.removals, 0) << c.what;
    }
}

} // namespace
