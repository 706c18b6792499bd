// The monitors' models from recorded replies: statistics rows, texts, alarm levels and order; SIP
// registrations and the own-address filter; debug filter words and their edits; log chunks.

#include "monitorlabels.h"

#include "common/administrationmessages.h"
#include "pemberly/shell/activitylogdlg.h"
#include "pemberly/shell/clientstatisticsdlg.h"
#include "pemberly/shell/debugfilteredit.h"
#include "pemberly/shell/sipregistrationsdlg.h"
#include "platform/registrystore.h"
#include "support/scriptedprompts.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// Feeds hand-built byte replies to the monitor dialogs and compares the rows they make with
// expected texts, alarm levels and order. A statistics reply is put together by StatisticsReply
// and Put, goes through Refresh and is read back through Row or Rows. The fixture supplies what
// the dialogs share: a mirror of three clients, a profile in a temporary folder, a connection on
// which these tests never log in, and recorded prompts. Durations are counted against the time
// inside the reply, which is this constant, so the expected texts don't depend on the clock.
constexpr int64_t kNow = 1'900'000'000;

/** A statistics reply of `count` records, all zero. */
std::vector<uint8_t> StatisticsReply(uint32_t count)
{
    // A 12-byte header (count in bytes 0-3, time in bytes 4-11) comes before records of 80 bytes
    // each, so a count of 3 gives 252 bytes.
    std::vector<uint8_t> reply(12 + 80 * size_t(count), 0);
    std::memcpy(reply.data(), &count, 4);
    std::memcpy(reply.data() + 4, &kNow, 8);
    return reply;
}

// Callers name Value explicitly because its size decides how many bytes are written: a plain 1
// would be deduced as int and overwrite four bytes where the field has one.
template <typename Value>
void Put(std::vector<uint8_t>& reply, int client, size_t offset, Value value)
{
    // Client 1 at offset 4 lands at 12 + 80 + 4 = 96. Nothing checks the range, so the client must
    // lie below the count given to StatisticsReply. memcpy is used because such positions need not
    // be aligned for an eight-byte value.
    std::memcpy(reply.data() + 12 + 80 * size_t(client) + offset, &value, sizeof value);
}

/** Client 0 on-line since a minute with send counters (good, lost) and receive counters. */
std::vector<uint8_t> OnlineSample(uint32_t sendGood, uint32_t sendLost, uint32_t receiveGood, uint32_t receiveLost,
                                  uint32_t bytes)
{
    std::vector<uint8_t> reply = StatisticsReply(1);
    Put<uint8_t>(reply, 0, 0, 1);
    // For an on-line client this is the time it connected, for an off-line one the time it left;
    // the duration column is the reply's time minus this value.
    Put<int64_t>(reply, 0, 4, kNow - 60);
    Put<uint32_t>(reply, 0, 24, sendGood);
    Put<uint32_t>(reply, 0, 28, sendLost);
    Put<uint32_t>(reply, 0, 32, receiveGood);
    Put<uint32_t>(reply, 0, 36, receiveLost);
    // The same total goes into both byte counters, at 40 and 44, so a test can't tell from this
    // sample which of them a column reads.
    Put<uint32_t>(reply, 0, 40, bytes);
    Put<uint32_t>(reply, 0, 44, bytes);
    return reply;
}

class MonitorModelTest : public ::testing::Test {
protected:
    MonitorModelTest()
    {
        profile.SelectConsoleRegistryProfile("");
        AddMirrorClient(mirror, 0, 10, u"Desk");
        AddMirrorClient(mirror, 1, 60, u"Four Wire");
        AddMirrorClient(mirror, 2, 100, u"Phone");
    }

    // The pointer leads into the dialog's own list, so fetch it again after each Refresh. A null
    // result means the client has no row, which some tests expect.
    const StatisticsRow* Row(CClientStatisticsDlg& statistics, int client)
    {
        for (const StatisticsRow& row : statistics.Rows())
            if (row.client == client)
                return &row;
        return nullptr;
    }

    // The order of these members matters: the store needs the folder, the profile needs the store,
    // and the connection needs profile and mirror. Members are built from top to bottom and
    // destroyed in reverse.
    TempDir dir;
    CFileRegistryStore store{dir.File("profile")};
    CConsoleProfile profile{store};
    ConsoleConfiguration mirror;
    CServerConnection connection{profile, mirror};
    ScriptedPrompts prompts;
};

TEST_F(MonitorModelTest, LossFiguresAndAlarmLevelsFollowTheCountersOfTwoSamples)
{
    struct Case {
        const char* what;
        uint32_t sendGood, sendLost, receiveGood, receiveLost;
        const char* lastSecond;
        int alarm;
    };
    const Case cases[] = {
        {"no loss", 100, 0, 100, 0, "0.00", 1},
        {"3 lost of 100", 97, 3, 100, 0, "3.00", 2},
        {"100 lost of 100", 0, 100, 100, 0, "100.00", 2},
    };
    for (const Case& c : cases) {
        // Each case gets a new dialog because the last-second figures depend on the sample before;
        // a shared one would compare with the previous case.
        CClientStatisticsDlg statistics(connection, prompts, false);
        statistics.Refresh(OnlineSample(1000, 0, 1000, 0, 5000), mirror);
        // The counters are running totals, so the case's figures are added to those of the first
        // sample. With 97 good and 3 lost the dialog sees 1097 and 3; the difference is 3 of 100,
        // hence "3.00", while the totals would give only 3 of 1100, about 0.27.
        statistics.Refresh(OnlineSample(1000 + c.sendGood, c.sendLost, 1000 + c.receiveGood, c.receiveLost, 7000), mirror);
        const StatisticsRow* row = Row(statistics, 0);
        ASSERT_NE(row, nullptr) << c.what;
        EXPECT_EQ(row->columns[STAT_SAPLLS], c.lastSecond) << c.what;
        EXPECT_EQ(row->columns[STAT_STATE], "On-Line") << c.what;
        // The byte total grows from 5000 to 7000; 2000 bytes are 16,000 bits, shown as 16.000.
        EXPECT_EQ(row->columns[STAT_SARAE], "16.000") << c.what;
        EXPECT_EQ(row->alarm, c.alarm) << c.what;
    }
    EXPECT_EQ(AlarmColour(2), 0xFF8000u);

    // Receive loss since login of 0.10 % alone turns a row orange; the same on the send side does not.
    CClientStatisticsDlg receive(connection, prompts, false);
    // One sample has no predecessor, so only the totals since login can raise the alarm: 1 lost of
    // 999 + 1 is 0.10 %.
    receive.Refresh(OnlineSample(999, 1, 999, 1, 0), mirror);
    EXPECT_EQ(Row(receive, 0)->alarm, 2);
    CClientStatisticsDlg send(connection, prompts, false);
    // The send side loses the same 1 of 1000 as above, but nothing is lost on receive, so the row
    // stays at level 1.
    std::vector<uint8_t> sample = OnlineSample(999, 1, 1000, 0, 0);
    send.Refresh(sample, mirror);
    EXPECT_EQ(Row(send, 0)->alarm, 1);
}

TEST_F(MonitorModelTest, DisconnectedUnusedAndAbsentClientsAndTheirTexts)
{
    // Client 1 off-line 30 s after its second disconnect with 300 s accumulated; client 2 never
    // connected; the reply carries two records, so client 2 has none.
    std::vector<uint8_t> reply = StatisticsReply(2);
    Put<int64_t>(reply, 1, 4, kNow - 30);
    Put<int32_t>(reply, 1, 12, 2);
    Put<int64_t>(reply, 1, 16, 300);
    // The lowest byte is the first part of the address: 0A, 00, 00, 05 in memory on a
    // little-endian machine.
    Put<uint32_t>(reply, 1, 56, 0x0500000A);        // 10.0.0.5
    // The platform sits in bits 4 to 7. The number 9 has no name, so the version text must contain
    // "(Unknown)".
    Put<uint32_t>(reply, 1, 60, (5u << 28) | (6u << 24) | (1u << 20) | (7u << 8) | (9u << 4));  // platform 9
    // 90,000 s is 86,400 + 3,600, which is one day and one hour: "1d, 1h, 0m".
    Put<int64_t>(reply, 0, 4, kNow - 90000);
    Put<uint8_t>(reply, 0, 0, 1);
    // Byte 70 holds the battery percentage and byte 71 its state; 80 with state 2 reads "80%(+)".
    Put<uint8_t>(reply, 0, 70, 80);
    Put<uint8_t>(reply, 0, 71, 2);
    // Client 2's record would start at 12 + 160 = 172, exactly where these bytes lie. Were the
    // length trusted instead of the count, client 2 would show a row made of 0xEE values.
    reply.resize(reply.size() + 80, 0xEE);            // stale bytes beyond the count
    CClientStatisticsDlg statistics(connection, prompts, false);
    statistics.Refresh(reply, mirror);

    const StatisticsRow* away = Row(statistics, 1);
    ASSERT_NE(away, nullptr);
    EXPECT_EQ(away->columns[STAT_STATE], "Off-Line");
    EXPECT_EQ(away->columns[STAT_DEC], "2");
    EXPECT_EQ(away->columns[STAT_DSCD], "5m");
    EXPECT_EQ(away->columns[STAT_DURATION], "30s");
    EXPECT_EQ(away->columns[STAT_ADDRESS], "10.0.0.5");
    EXPECT_NE(away->columns[STAT_VERSION].find("(Unknown)"), std::string::npos) << away->columns[STAT_VERSION];
    EXPECT_EQ(away->columns[STAT_SARAE], "-");
    // A client that has been connected and is now off-line gets level 3, above the loss alarm's 2.
    EXPECT_EQ(away->alarm, 3);

    const StatisticsRow* desk = Row(statistics, 0);
    ASSERT_NE(desk, nullptr);
    EXPECT_EQ(desk->columns[STAT_DURATION], "1d, 1h, 0m");
    EXPECT_EQ(desk->columns[STAT_BATTERY], "80%(+)");
    EXPECT_EQ(statistics.BatteryColumnWidth(), 60);
    EXPECT_EQ(Row(statistics, 2), nullptr) << "never connected";

    // The switches are plain fields that take effect when the rows are built again, so the same
    // reply is passed to Refresh once more.
    statistics.showUnused = true;
    statistics.Refresh(reply, mirror);
    const StatisticsRow* unused = Row(statistics, 2);
    ASSERT_NE(unused, nullptr);
    EXPECT_EQ(unused->columns[STAT_STATE], "Off-Line");
    EXPECT_EQ(unused->columns[STAT_DEC], "-");
    EXPECT_EQ(unused->columns[STAT_DURATION], "");
    EXPECT_EQ(unused->columns[STAT_VERSION], "n/a");

    // Client 1, the four-wire one, loses its row although it has a record and was shown before.
    statistics.showDeviceInterfaces = false;
    statistics.Refresh(reply, mirror);
    EXPECT_EQ(Row(statistics, 1), nullptr);
}

TEST_F(MonitorModelTest, RowsSortByTheClickedColumnAndClickingAgainReverses)
{
    std::vector<uint8_t> reply = StatisticsReply(3);
    for (int client = 0; client < 3; ++client)
        Put<int64_t>(reply, client, 4, kNow - 10);
    CClientStatisticsDlg statistics(connection, prompts, false);
    statistics.Refresh(reply, mirror);
    // Reads the rows anew at each call, since every click may reorder them.
    auto order = [&] {
        std::vector<int> clients;
        for (const StatisticsRow& row : statistics.Rows())
            clients.push_back(row.client);
        return clients;
    };
    statistics.OnColumnClick(STAT_CLIENT);
    EXPECT_EQ(order(), (std::vector<int>{0, 1, 2})) << "Desk, Four Wire, Phone";
    // No record has a disconnect count, so all three rows tie and must keep their order on the
    // first click.
    statistics.OnColumnClick(STAT_DEC);
    EXPECT_EQ(order(), (std::vector<int>{0, 1, 2}));
    statistics.OnColumnClick(STAT_DEC);
    // Reversing turns the whole list round, tied rows included; a stable descending sort would
    // have left 0, 1, 2.
    EXPECT_EQ(order(), (std::vector<int>{2, 1, 0}));
}

TEST_F(MonitorModelTest, SipRegistrationsHideOnlyTheActiveServersOwnHost)
{
    auto record = [](const char* user, const char* contact) {
        // The strings lie at fixed offsets (user 0, address of record 61, contact 183) with the
        // expiry at 352. The zero fill ends each string and leaves unused bytes defined.
        std::vector<uint8_t> bytes(kSipRegistrationRecordBytes, 0);
        std::strcpy(reinterpret_cast<char*>(bytes.data()), user);
        std::strcpy(reinterpret_cast<char*>(bytes.data() + 61), (std::string(user) + "@example").c_str());
        std::strcpy(reinterpret_cast<char*>(bytes.data() + 183), contact);
        const int32_t expiry = 55;
        std::memcpy(bytes.data() + 352, &expiry, 4);
        return bytes;
    };
    std::vector<uint8_t> reply = {3, 0, 0, 0};
    for (const auto& r : {record("a", "sip:a@10.0.0.5:5060"), record("b", "sip:b@10.0.0.50:5060"),
                          record("c", "sip:c@110.0.0.5:5060;transport=udp")})
        reply.insert(reply.end(), r.begin(), r.end());
    const uint32_t primary = 0x0500000A, secondary = 0x3200000A; // 10.0.0.5, 10.0.0.50

    CSipRegistrationsDlg sip(connection);
    // The last argument is the failover status: with 3 the primary's address counts as the own
    // one, with 4 the secondary's.
    sip.Refresh(reply, primary, secondary, 3);
    ASSERT_EQ(sip.Rows().size(), 2u);
    EXPECT_EQ(sip.Rows()[0].user, "b");
    EXPECT_EQ(sip.Rows()[0].addressOfRecord, "b@example");
    EXPECT_EQ(sip.Rows()[0].expiry, "55s");
    EXPECT_EQ(sip.Rows()[1].contact, "sip:c@110.0.0.5:5060;transport=udp");

    sip.Refresh(reply, primary, secondary, 4);
    ASSERT_EQ(sip.Rows().size(), 2u) << "after a failover the secondary is the own address";
    EXPECT_EQ(sip.Rows()[0].user, "a");
    EXPECT_EQ(sip.Rows()[1].user, "c");

    sip.showOnlyExternal = false;
    sip.Refresh(reply, primary, secondary, 3);
    EXPECT_EQ(sip.Rows().size(), 3u);

    // A count beyond the records carried reads nothing more; count 0 empties the list.
    reply[0] = 50;
    sip.Refresh(reply, primary, secondary, 3);
    EXPECT_EQ(sip.Rows().size(), 3u);
    sip.Refresh({0, 0, 0, 0}, primary, secondary, 3);
    EXPECT_TRUE(sip.Rows().empty());
}

TEST_F(MonitorModelTest, FilterWordsAndTheirRows)
{
    EXPECT_EQ(DebugFilterWord({}), 0xFFFFFFFFu) << "the defaults pass every message";
    // The values all differ from the defaults, so a field lost or shifted in packing shows up when
    // the word is unpacked again.
    const DebugFilterFields fields{1, 2, 6, 12, 1};
    const DebugFilterFields back = DebugFilterFieldsOf(DebugFilterWord(fields));
    EXPECT_EQ(std::tie(back.level, back.target, back.category, back.subcategory, back.identifier),
              std::tie(fields.level, fields.target, fields.category, fields.subcategory, fields.identifier));

    CDebugFilterDlg filters(connection, prompts);
    const DebugFilterRow all = filters.RowOf(0xFFFFFFFF);
    EXPECT_EQ(std::vector<std::string>({all.type, all.target, all.category, all.subcategory, all.identifier}),
              std::vector<std::string>({"DETAIL", "All", "All", "ALL", "ALL"}));
    const DebugFilterRow some = filters.RowOf(DebugFilterWord(fields));
    EXPECT_EQ(std::vector<std::string>({some.type, some.target, some.category, some.subcategory, some.identifier}),
              std::vector<std::string>({"WARNING", "KYR", "System Admin Connection Handler", "12", "Four Wire"}));
    // Client 42 is not in the mirror, so its number stands where a name such as "Four Wire" would.
    EXPECT_EQ(filters.RowOf(DebugFilterWord({3, 7, 1023, 63, 42})).identifier, "42") << "a deleted client";
    EXPECT_FALSE(filters.OnOK()) << "nothing is sent before the server's list has loaded";
}

TEST_F(MonitorModelTest, TheEditDialogRefusesSubcategoriesBeyondSixBitsAndKeepsADeletedClient)
{
    // 63 is the subcategory that means all of them, and 42 is a client the mirror lacks. The
    // dialog adds an entry for it before "All", so that opening the filter doesn't change whom it
    // applies to.
    CDebugFilterEditDlg edit(mirror, prompts, {3, 7, 1023, 63, 42});
    std::vector<std::string> names;
    for (const ChoiceEntry& entry : edit.Identifiers())
        names.push_back(entry.text);
    EXPECT_EQ(names, (std::vector<std::string>{"Desk", "Four Wire", "Phone", "42", "All"}));
    // SelectedIdentifier is a position in the list, here 3, while the entry's data is the client
    // index.
    EXPECT_EQ(edit.Identifiers()[size_t(edit.SelectedIdentifier())].data, 42);
    EXPECT_EQ(edit.SubcategoryText(), "All");
    EXPECT_EQ(edit.Categories().size(), 26u);

    struct Case {
        const char* text;
        bool accepted;
        int subcategory;
    };
    // Numbers outside 0 to 63 are refused, but text that is no number, such as "abc", is accepted
    // and means all, 63.
    for (const Case& c : {Case{"64", false, 63}, Case{"-1", false, 63}, Case{"0", true, 0}, Case{"All", true, 63},
                          Case{"63", true, 63}, Case{"abc", true, 63}}) {
        prompts.informed.clear();
        // A dialog without given fields starts at subcategory 63, so 63 after a refusal shows that
        // the fields were left alone.
        CDebugFilterEditDlg one(mirror, prompts);
        EXPECT_EQ(one.OnOK(one.SelectedType(), one.SelectedTarget(), one.SelectedCategory(), c.text,
                           one.SelectedIdentifier()),
                  c.accepted)
            << c.text;
        EXPECT_EQ(one.Fields().subcategory, c.subcategory) << c.text;
        if (!c.accepted) {
            ASSERT_EQ(prompts.informed.size(), 1u);
            EXPECT_EQ(prompts.informed[0].text, "Subcategory must be between 0 and 63.");
        }
    }
}

TEST_F(MonitorModelTest, LogChunksAreNewerWhenTheyLieAfterTheOldestTextShown)
{
    auto chunk = [](int64_t position, const std::u16string& text) {
        // Eight bytes of position, the UTF-16 text and a two-byte terminator: "ab" makes 8 + 4 + 2
        // = 14 bytes.
        std::vector<uint8_t> payload(8 + 2 * text.size() + 2, 0);
        std::memcpy(payload.data(), &position, 8);
        std::memcpy(payload.data() + 8, text.data(), 2 * text.size());
        return payload;
    };
    // The largest value stands for "nothing shown yet": any first chunk lies before it, so it
    // isn't newer, and its position becomes the oldest one kept.
    int64_t kept = INT64_MAX;
    LogChunk first = CLogViewerDlg::DecodeChunk(chunk(5000, u"end\r\n"), kept);
    EXPECT_FALSE(first.newer);
    EXPECT_EQ(first.text, "end\n");
    EXPECT_EQ(kept, 5000);
    EXPECT_TRUE(CLogViewerDlg::DecodeChunk(chunk(9990, u"new"), kept).newer);
    // Position 10 lies before the kept 5000, so the chunk is older text and lowers the kept
    // position to 10.
    EXPECT_FALSE(CLogViewerDlg::DecodeChunk(chunk(10, u"old"), kept).newer);
    EXPECT_EQ(CLogViewerDlg::DecodeChunk(chunk(10, u"ab"), kept).text, "ab") << "short replies are shown";
    EXPECT_EQ(kept, 10);

    // The server's error form carries no position: all of it is text.
    const std::u16string error = u"Error accessing Activity Log file";
    // Here the first eight bytes are the letters "Erro", which must not be taken for a position
    // and cut from the text.
    std::vector<uint8_t> payload(2 * error.size() + 2, 0);
    std::memcpy(payload.data(), error.data(), 2 * error.size());
    EXPECT_EQ(CLogViewerDlg::DecodeChunk(payload, kept).text, "Error accessing Activity Log file");
}

} // namespace
