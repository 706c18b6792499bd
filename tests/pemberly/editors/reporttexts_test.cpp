// The reports' texts and the line printer without a server: durations, the connection status rows
// (order, cut columns, empty columns), membership counting, the saved file's bytes and the
// printer's page geometry.

#include "common/softwareversion.h"
#include "pemberly/editors/printer.h"
#include "pemberly/editors/reporttexts.h"
#include "pemberly/shell/clientstatisticsrecord.h"
#include "support/configurationfixture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

// The text functions are given hand-made labels, reply bytes and selector lists, and their output
// is compared down to single columns. Tests that need names fill a mirror first, since the reports
// look up names, descriptions and types there by label or client number. The printer is tested
// through a device that records drawing calls with the current page number, so positions can be
// checked by arithmetic.
class ReportMirror : public ::testing::Test {
protected:
    // The label id and the client number are separate keys: statistics records and selector lists
    // refer to clients by number, selector entries refer to labels by id. A failed assertion here
    // leaves just this helper, not the calling test.
    void AddClient(int labelId, int client, uint8_t type, const char16_t* name, const char16_t* description = u"")
    {
        LabelInfo label = MakeFixtureLabel(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, type);
        label.selectorName.Set(name);
        label.description.Set(description);
        ASSERT_TRUE(mirror->StoreReceivedLabelInfo(labelId, &label, sizeof label));
    }
    void AddPartyLine(int labelId, int index, const char16_t* name, const char16_t* description = u"")
    {
        LabelInfo label = MakeFixtureLabel(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, index);
        label.selectorName.Set(name);
        label.description.Set(description);
        ASSERT_TRUE(mirror->StoreReceivedLabelInfo(labelId, &label, sizeof label));
    }
    /** A statistics reply of `count` records taken at server time `now`. */
    static std::vector<uint8_t> Reply(std::vector<ClientStatisticsEntry> records, int64_t now)
    {
        // Layout: a 4-byte count at offset 0, the 8-byte server time at offset 4, then the records
        // from the end of the head. A record's position is its client number.
        std::vector<uint8_t> reply(kClientStatisticsReplyHead + records.size() * sizeof(ClientStatisticsEntry));
        const uint32_t count = uint32_t(records.size());
        std::memcpy(reply.data(), &count, sizeof count);
        // Copied bytewise because offset 4 need not be aligned for a 64-bit value.
        std::memcpy(reply.data() + 4, &now, sizeof now);
        std::memcpy(reply.data() + kClientStatisticsReplyHead, records.data(), records.size() * sizeof records[0]);
        return reply;
    }

    std::unique_ptr<ConsoleConfiguration> mirror = std::make_unique<ConsoleConfiguration>();
};

// The newline at the end of a text closes its last line and does not open an empty one, so the
// number of lines equals the number of rows.
std::vector<std::string> Lines(const std::string& text)
{
    return ReportLines(text);
}

TEST(ReportTexts, DurationsAndDate)
{
    // Once a larger unit appears, the smaller ones follow even when zero, and seconds are dropped
    // from one hour up. So 90000 = 86400 + 3600 gives "1d, 1h, 0m", and the 59 seconds beyond
    // three days vanish.
    const struct {
        int64_t seconds;
        const char* text;
    } cases[] = {{0, "0s"}, {59, "59s"}, {61, "1m, 1s"}, {3600, "1h, 0m"}, {90000, "1d, 1h, 0m"}, {3 * 86400 + 59, "3d, 0h, 0m"}};
    for (const auto& c : cases)
        EXPECT_EQ(ReportDurationText(c.seconds), c.text) << c.seconds;
    setenv("TZ", "UTC", 1);
    tzset();
    EXPECT_EQ(ReportDateText(1589119387), "05/10/2020 14:03:07");
}

TEST_F(ReportMirror, ConnectionStatusRowsGoByDeviceClassThenNameAndCutTheirColumns)
{
    // Added out of order on purpose. Types 10, 50 and 100 are the panel, device interface and SIP
    // classes, so this "Alpha" comes last despite its name. The lower-case "bravo" must precede
    // "Zed", which a plain byte comparison would reverse.
    AddClient(10000, 0, 100, u"Alpha", u"a phone");
    AddClient(10001, 1, 10, u"Zed", u"desk");
    AddClient(10002, 2, 10, u"bravo");
    AddClient(10003, 3, 10, u"Alpha Panel With A Long Name");
    AddClient(10004, 4, 50, u"Wire");
    CSoftwareVersion version;
    version.m_major = 2;
    version.m_minor = 3;
    version.m_sub = 1;
    version.m_build = 7;
    version.m_platform = PLATFORM_LINUX;
    std::vector<ClientStatisticsEntry> records(5);
    records[0] = {};
    records[0].flags = 1;
    // Durations count from the server time in the reply, here 1000, not from the local clock: 1000
    // - 941 gives "59s".
    records[0].stateTime = 1000 - 59;
    // The address is in network byte order: on a little-endian machine the bytes lie in memory as
    // 0A C8 00 02, which reads 10.200.0.2.
    records[0].address = 0x0200C80A;
    // The SIP client gets a version as well, so its blank version column below is the report's
    // choice and not a lack of data.
    records[0].version = version.Pack();
    records[1].flags = 1;
    records[1].stateTime = 1000 - 3600;
    records[1].address = 0x0200C80A;
    records[1].version = version.Pack();
    // Client 4 is not in the reply: never connected.
    records.resize(4);

    const std::vector<std::string> rows = Lines(ConnectionStatusRows(*mirror, Reply(records, 1000)));
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[0].substr(7, 20), "Alpha Panel With A L") << "cut to 20";
    EXPECT_EQ(rows[1].substr(7, 5), "bravo");
    EXPECT_EQ(rows[2].substr(7, 3), "Zed");
    EXPECT_EQ(rows[3].substr(7, 4), "Wire") << "device interfaces after panels";
    EXPECT_EQ(rows[4].substr(7, 5), "Alpha") << "SIP devices after device interfaces";

    // Columns: type 5, client 20, description 50, state 8 (right), duration 13 (right), address 15, version 30.
    const std::string& zed = rows[2];
    // Two blanks separate the columns, so the offsets are running sums: 5 + 2 = 7, 7 + 20 + 2 =
    // 29, 29 + 50 + 2 = 81, then 91, 106 and 123.
    EXPECT_EQ(zed.substr(0, 5), "PLQ  ");
    EXPECT_EQ(zed.substr(29, 4), "desk");
    EXPECT_EQ(zed.substr(81, 8), " On-Line");
    // "1h, 0m" has 6 characters, so 7 blanks fill the 13-wide column on the left.
    EXPECT_EQ(zed.substr(91, 13), "       1h, 0m");
    EXPECT_EQ(zed.substr(106, 15), "10.200.0.2     ");
    EXPECT_EQ(zed.substr(123), "2.3.1-7 (Linux)               ");
    const std::string& phone = rows[4];
    EXPECT_EQ(phone.substr(0, 5), "SIP  ");
    EXPECT_EQ(phone.substr(91, 13), "          59s");
    EXPECT_EQ(phone.substr(123), std::string(30, ' ')) << "no version for SIP devices";
    const std::string& wire = rows[3];
    EXPECT_EQ(wire.substr(81, 8), "Off-Line");
    EXPECT_EQ(wire.substr(91, 13), std::string(13, ' ')) << "never connected";
    EXPECT_EQ(wire.substr(106, 15), std::string(15, ' '));
    EXPECT_EQ(ConnectionStatusHeader("D").find("CONNECTION STATUS REPORT as of D\n\nType   Client"), 0u);
}

TEST_F(ReportMirror, MembershipCountsEveryListeningEntryOfLocalPartyLinesOnly)
{
    AddClient(10000, 0, 10, u"Panel A", u"front");
    AddClient(10001, 1, 20, u"Panel B");
    AddPartyLine(10100, 0, u"PL One", u"the first");
    AddPartyLine(10101, 5, u"PL Six");
    AddPartyLine(10102, 7, u"PL Idle");
    // Shares index 0 with "PL One" but belongs to another system. It must get no section, although
    // client 0 listens to it below.
    LabelInfo remote = MakeFixtureLabel(10200, SYSTEM_TYPE_KELVO, 3, CATEGORY_PARTY_LINE, 0);
    remote.selectorName.Set(u"Remote PL");
    ASSERT_TRUE(mirror->StoreReceivedLabelInfo(10200, &remote, sizeof remote));

    // Modes 2 and 3 count as listening and mode 1 does not. Client 0 therefore counts twice for
    // 10100 and not at all for 10101, where client 1's mode 3 entry makes the one member. The -1
    // entry is passed over.
    const std::vector<ClientSelectorList> lists = {
        {0, {{10100, 2, 0, 0, 0, 0, {}}, {10100, 3, 0, 0, 0, 0, {}}, {10101, 1, 0, 0, 0, 0, {}}, {10200, 2, 0, 0, 0, 0, {}}}},
        {1, {{-1, 1, 0, 0, 0, 0, {}}, {10101, 3, 0, 0, 0, 0, {}}}},
    };
    // "PL Idle" has no listening entry and so no section. A party line without a description loses
    // the slash in its heading, whereas a member row keeps the blank column so that the types stay
    // aligned.
    EXPECT_EQ(PartyLineMembershipReport(*mirror, lists, "D"),
              "PARTY LINE MEMBERSHIP REPORT as of D\n"
              "\n'PL One' / the first ... 2 members\n\n"
              "      Panel A              / front                                              / PLQ: Windows Desktop\n"
              "      Panel A              / front                                              / PLQ: Windows Desktop\n"
              "\n'PL Six' ... 1 members\n\n"
              "      Panel B              /                                                    / "
                  + mirror->LabelTypeNameById(10001, false) + "\n");

    // More members than the table of one party line held: all are counted.
    std::vector<ClientSelectorList> many(1200);
    // The same client is repeated in 1200 separate lists; members are counted by entry, not by
    // distinct client.
    for (int i = 0; i < 1200; ++i)
        many[size_t(i)] = {0, {{10102, 2, 0, 0, 0, 0, {}}}};
    EXPECT_NE(PartyLineMembershipReport(*mirror, many, "D").find("'PL Idle' ... 1200 members"), std::string::npos);
}

TEST(ReportTexts, SavedReportIsUtf16WithByteOrderMarkAndCrLf)
{
    TempDir dir;
    const std::string path = dir.File("report.txt");
    ASSERT_TRUE(SaveReportText(path, ReportLines("A\n\nÄb\n")));
    // Binary mode keeps the carriage returns and zero bytes as they are on disk.
    std::ifstream in(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), {}};
    // The length is given because the text holds zero bytes: 2 for the mark, 6 for "A", 4 for the
    // empty line and 8 for "Äb", each with its line end. The literal is split after \xFE so that
    // the "A" is not read as another hex digit.
    EXPECT_EQ(bytes, std::string("\xFF\xFE" "A\0\r\0\n\0\r\0\n\0\xC4\0b\0\r\0\n\0", 20));
    EXPECT_FALSE(SaveReportText(dir.File("missing/report.txt"), {"x"}));
}

/** Records what the printer draws, on pages of a given geometry. */
class RecordingPrintDevice : public IPrintDevice {
public:
    // The page is stored with each text because y starts again at the top margin on every page.
    struct Drawn {
        int page, x, y;
        std::string text;
    };
    RecordingPrintDevice(int dpi, int width, int height, int lineHeight)
        : m_dpi(dpi), m_width(width), m_height(height), m_lineHeight(lineHeight)
    {
    }
    int DotsPerInchX() const override { return m_dpi; }
    int DotsPerInchY() const override { return m_dpi; }
    int PageWidth() const override { return m_width; }
    int PageHeight() const override { return m_height; }
    int LineHeight() const override { return m_lineHeight; }
    // Ten units per byte whatever the character, which lets the tests work out right-aligned
    // positions by hand.
    int TextWidth(const std::string& text) const override { return 10 * int(text.size()); }
    bool BeginDocument(const std::string&) override
    {
        // Beginning the document already opens page 1, so NewPage is needed just for the pages
        // after it.
        pages = 1;
        return true;
    }
    bool NewPage() override
    {
        // The page is counted even when the call is set to fail.
        ++pages;
        return !failNewPage;
    }
    bool EndDocument() override
    {
        ended = true;
        return true;
    }
    void DrawText(int x, int y, const std::string& text) override { texts.push_back({pages, x, y, text}); }
    void DrawLine(int x1, int y1, int x2, int y2, int width, uint32_t rgb) override
    {
        // The colour goes last, as an int, so that a whole rule can be compared with one array.
        rules.push_back({x1, y1, x2, y2, width, int(rgb)});
    }

    int pages = 0;
    bool ended = false;
    bool failNewPage = false;
    std::vector<Drawn> texts;
    std::vector<std::array<int, 6>> rules;

private:
    int m_dpi, m_width, m_height, m_lineHeight;
};

} // namespace

TEST(Printer, PagesHeadersAndGeometry)
{
    // 600 dpi, a page of 5100 x 6600 units, lines of 100: margins of 300, 61 lines a page.
    RecordingPrintDevice device(600, 5100, 6600, 100);
    // From the top margin at 300 to 6300, where the bottom margin begins, there are 60 steps of
    // 100. With the line at 300 itself that makes 61.
    const int perPage = CPrinter::LinesPerPage(6600, 300, 100);
    ASSERT_EQ(perPage, 61);
    std::vector<std::string> lines(size_t(perPage), "line");
    lines[1].clear();
    ASSERT_TRUE(PrintReportText(device, "pemberly", lines));
    EXPECT_EQ(device.pages, 1) << "exactly one page full";
    ASSERT_EQ(device.rules.size(), 1u);
    // The rule runs between the margins, from 300 to 5100 - 300 = 4800, half a line above the
    // first text line: 300 - 50 = 250.
    EXPECT_EQ(device.rules[0], (std::array<int, 6>{300, 250, 4800, 250, 6, 0xFF0000}));
    // Header: the name at the left margin and the number ending at the right one, 1.5 lines above the first line.
    EXPECT_EQ(device.texts[0].text, "pemberly");
    EXPECT_EQ(device.texts[0].x, 300);
    EXPECT_EQ(device.texts[0].y, 150);
    EXPECT_EQ(device.texts[1].text, "1");
    // The one-digit number is 10 units wide, so it starts at 4790 to end at the right margin.
    EXPECT_EQ(device.texts[1].x, 5100 - 10 - 300);
    // Entries 0 and 1 are the page header, so the report's own lines begin at entry 2.
    EXPECT_EQ(device.texts[2].y, 300);
    EXPECT_EQ(device.texts[3].y, 400) << "an empty line still takes its height";
    EXPECT_EQ(device.texts.back().y, 300 + 60 * 100);

    // A fresh device, so its page count and recorded texts start empty; the 62nd line then forces
    // a second page.
    RecordingPrintDevice next(600, 5100, 6600, 100);
    lines.push_back("the next page");
    ASSERT_TRUE(PrintReportText(next, "pemberly", lines));
    EXPECT_EQ(next.pages, 2);
    EXPECT_EQ(CPrinter::PageCount(int(lines.size()), 6600, 300, 100), 2);
    const auto& last = next.texts.back();
    EXPECT_EQ(last.page, 2);
    EXPECT_EQ(last.y, 300);
    // Page 2 draws the name, its number and then the single remaining line, which puts the number
    // next to last.
    EXPECT_EQ(next.texts[next.texts.size() - 2].text, "2") << "the second page's number";

    RecordingPrintDevice failing(600, 5100, 6600, 100);
    // The list still has 62 lines, so the job must ask for a second page and meets the failure
    // there. The document is ended all the same.
    failing.failNewPage = true;
    EXPECT_FALSE(PrintReportText(failing, "pemberly", lines)) << "a failed page fails the job";
    EXPECT_TRUE(failing.ended);
}
