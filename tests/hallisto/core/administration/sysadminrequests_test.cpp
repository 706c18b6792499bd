// The console's requests beyond configuration records: status, log views, memberships, listen
// sets, statistics, SIP registrations, failover, debug filter, file lists and uploads.

#include "adminsessionfixture.h"

#include "common/debugfilter.h"
#include "hallisto/core/administration/logfilereader.h"

#include <filesystem>
#include <utility>

namespace {

using RequestsTest = AdminSessionTest;

/** Offset and text length of a chunk reply; -1 offset for an error reply. */
std::pair<int64_t, size_t> ChunkOf(const std::vector<uint8_t>& reply)
{
    // A chunk is an 8-byte offset, the text and two zero bytes, so 10 bytes is the shortest, with
    // no text at all. The size is tested first because the two index expressions would wrap around
    // on an empty reply.
    if (reply.size() < 10 || reply[reply.size() - 1] != 0 || reply[reply.size() - 2] != 0)
        return {-1, 0};
    int64_t offset;
    // Copied rather than read through a cast pointer, as the bytes carry no alignment promise for
    // a 64-bit value.
    std::memcpy(&offset, reply.data(), sizeof offset);
    return {offset, reply.size() - 10};
}

// Reads the reply as 16-bit characters and cuts it at the first zero. An odd last byte is dropped,
// and a text without a zero is returned whole.
std::u16string ErrorTextOf(const std::vector<uint8_t>& reply)
{
    std::u16string text(reply.size() / 2, u'\0');
    std::memcpy(text.data(), reply.data(), text.size() * 2);
    return text.substr(0, text.find(u'\0'));
}

TEST(LogFileReaderTest, ChunksComeNewestFirstThenOlderDownToTheStart)
{
    // A file size and the offset and length that each successive read of one reader must give.
    struct Case {
        size_t fileBytes;
        std::vector<std::pair<int64_t, size_t>> chunks;
    };
    // A chunk holds at most 4990 bytes and never starts below offset 2. For 20000 bytes the first
    // starts at 20000 - 4990 = 15010, then come 10020, 5030 and 40; the remainder from 2 to 40 is
    // 38 bytes. From then on each read gives an empty chunk at 2. The sizes 4990 and 4991 would
    // start at 0 and 1, so both are moved up to 2 and shortened.
    const Case cases[] = {
        {1000, {{2, 998}, {2, 0}}},
        {4990, {{2, 4988}, {2, 0}}},
        {4991, {{2, 4989}, {2, 0}}},
        {20000, {{15010, 4990}, {10020, 4990}, {5030, 4990}, {40, 4990}, {2, 38}, {2, 0}, {2, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fileBytes);
        TempDir dir;
        WriteWholeFile(dir.File("log.txt"), std::string(c.fileBytes, 'a'));
        // One reader serves the whole row because it remembers how far back it has read. The
        // directory is new for each row, so no row sees another's file.
        CLogFileReader reader("Activity Log");
        for (const auto& expected : c.chunks)
            EXPECT_EQ(ChunkOf(reader.ReadNextChunk(dir.File("log.txt"))), expected);
    }
}

TEST(LogFileReaderTest, AppendedTextComesBeforeOlderChunks)
{
    TempDir dir;
    WriteWholeFile(dir.File("log.txt"), std::string(10000, 'a'));
    CLogFileReader reader("Debug Log");
    EXPECT_EQ(ChunkOf(reader.ReadNextChunk(dir.File("log.txt"))), std::make_pair(int64_t(5010), size_t(4990)));
    // The file is written anew, but its first 10000 bytes are unchanged, so to the reader it has
    // grown by 6000.
    WriteWholeFile(dir.File("log.txt"), std::string(10000, 'a') + std::string(6000, 'b'));
    const std::vector<uint8_t> appended = reader.ReadNextChunk(dir.File("log.txt"));
    // Appended text is read forward from the old end: 4990 bytes from 10000, then the remaining
    // 1010 from 14990 to 16000. Only then does the reader go back to the older text, at 5010 -
    // 4990 = 20.
    EXPECT_EQ(ChunkOf(appended), std::make_pair(int64_t(10000), size_t(4990)));
    // Index 8 is the first byte of text, just after the offset. A 'b' shows that the chunk starts
    // exactly at the appended part.
    EXPECT_EQ(appended[8], 'b');
    EXPECT_EQ(ChunkOf(reader.ReadNextChunk(dir.File("log.txt"))), std::make_pair(int64_t(14990), size_t(1010)));
    EXPECT_EQ(ChunkOf(reader.ReadNextChunk(dir.File("log.txt"))), std::make_pair(int64_t(20), size_t(4990)));
}

TEST(LogFileReaderTest, AMissingFileGivesTheErrorTextAndIsTriedAgain)
{
    TempDir dir;
    CLogFileReader reader("Activity Log");
    EXPECT_EQ(ErrorTextOf(reader.ReadNextChunk(dir.File("log.txt"))), u"Error accessing Activity Log file");
    // The failed attempt leaves no file open, so the same reader finds the file once it exists:
    // 100 bytes less the first two give 98.
    EXPECT_FALSE(reader.IsOpen());
    WriteWholeFile(dir.File("log.txt"), std::string(100, 'a'));
    EXPECT_EQ(ChunkOf(reader.ReadNextChunk(dir.File("log.txt"))), std::make_pair(int64_t(2), size_t(98)));
}

TEST_F(RequestsTest, StatusCarriesTheServerState)
{
    const int64_t started = int64_t(time(nullptr)) - 100;
    // The values are set under the services' lock and before the console connects, so the status
    // request finds all of them in place.
    services.Locked([&] {
        services.loggedIn = {0, 1, 2};
        services.audioReceiving = 2;
        services.audioSending = 1;
        services.startTime = started;
    });
    TestConsole& console = StandardConsole();
    console.Send(ADMIN_SYSTEM_STATUS_REQUEST, 0);
    const FramedMessage reply = console.Read();
    ASSERT_EQ(reply.id, ADMIN_SYSTEM_STATUS_RESPONSE);
    ASSERT_EQ(reply.payload.size(), 48u);
    const AdminSystemStatus status = RecordOf<AdminSystemStatus>(reply);
    // The up time as of some moment between the start time's setting and the reply, however long
    // a busy machine took over them.
    EXPECT_GE(int64_t(Copy(status.upTime)), 100);
    EXPECT_LE(int64_t(Copy(status.upTime)), int64_t(time(nullptr)) - started);
    EXPECT_EQ(Copy(status.connectedClients), 3);
    // The two directions swap sides: what the server receives is what clients send. The 2
    // receiving streams are reported as 2 clients sending, and the 1 sending stream as 1 client
    // receiving.
    EXPECT_EQ(Copy(status.clientsSendingAudio), 2);
    EXPECT_EQ(Copy(status.clientsReceivingAudio), 1);
    EXPECT_EQ(status.failoverStatus, 3);
    // Six single bytes, at offsets 19 to 24, are compared in the raw payload, which pins their
    // place in the message as well as their values.
    EXPECT_EQ(std::vector<uint8_t>(reply.payload.begin() + 19, reply.payload.begin() + 25),
              (std::vector<uint8_t>{3, 4, 5, 2, 1, 7}));
}

TEST_F(RequestsTest, TheActivityLogIsReadInChunksAndClosedOnRequest)
{
    const std::string log = dir.File("Activity_Log.txt");
    // The two leading bytes are the UTF-16 little-endian byte order mark. With 998 more the file
    // has 1000 bytes, and the chunk starts after the mark: offset 2, length 998.
    WriteWholeFile(log, "\xFF\xFE" + std::string(998, 'x'));
    services.Locked([&] { services.activityLog = log; });
    TestConsole& console = StandardConsole();
    console.Send(ADMIN_ACTIVITY_LOG_REQUEST, 0, Le16(0));
    FramedMessage reply = console.Read();
    EXPECT_EQ(reply.id, ADMIN_ACTIVITY_LOG_RESPONSE);
    EXPECT_EQ(ChunkOf(reply.payload), std::make_pair(int64_t(2), size_t(998)));
    // The value 0 asks for a chunk and 1 closes the log, which gets no answer. The debug log
    // request that follows is answered under its own id.
    console.Send(ADMIN_ACTIVITY_LOG_REQUEST, 0, Le16(1));
    EXPECT_TRUE(console.IsQuiet());
    console.Send(ADMIN_DEBUG_LOG_REQUEST, 0, Le16(0));
    reply = console.Read();
    EXPECT_EQ(reply.id, ADMIN_DEBUG_LOG_RESPONSE);
    EXPECT_EQ(ErrorTextOf(reply.payload), u"Error accessing Debug Log file") << "no debug-log file is open";
}

TEST_F(RequestsTest, RestartAndForcedFailoverArePassedOnForTheMaster)
{
    TestConsole& console = MasterConsole();
    console.Send(ADMIN_SYSTEM_RESTART_REQUEST, 0, {0});
    console.Send(ADMIN_FORCE_FAILOVER, 0, {0});
    // Neither request is answered directly, so the round trip makes sure both have been handled
    // before their effects are counted.
    RoundTrip(console);
    services.Locked([&] {
        EXPECT_EQ(services.restarts, std::vector<uint16_t>{0});
        EXPECT_EQ(services.forcedFailovers, 1);
    });
    EXPECT_EQ(services.CountLogLines("[admin]: System Restart requested."), 1u);
}

TEST_F(RequestsTest, PartyLineMembershipIsReadAndChanged)
{
    int position = -1;
    Config()->InsertSelector(kNoPrivileges, position, kPartyLine, SELECTOR_MODE_LISTEN);
    // The position is handed over as a variable that the call may change, so it is set back to -1
    // before the next insertion.
    position = -1;
    Config()->InsertSelector(kStandardAdmin, position, kPartyLine, SELECTOR_MODE_TALK);   // a panel: never a member
    TestConsole& console = MasterConsole();
    console.Send(ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST, kPartyLine);
    const FramedMessage reply = console.Read();
    ASSERT_EQ(reply.id, ADMIN_PARTY_LINE_MEMBERSHIP_RESPONSE);
    // A 4-byte head and one entry of 10 bytes. The count is at offset 2, and the entry starts at 4
    // with the client, followed by the mode at 6.
    ASSERT_EQ(reply.payload.size(), 14u);
    EXPECT_EQ(reply.payload[2], 1);
    EXPECT_EQ(reply.payload[4], kNoPrivileges);
    EXPECT_EQ(reply.payload[6], SELECTOR_MODE_LISTEN);

    // Listen becomes talk; the update is compared with the list of the request.
    std::vector<uint8_t> update = reply.payload;
    update[6] = SELECTOR_MODE_TALK;
    // The same update is sent twice on purpose. The first turns listen into talk; the second must
    // find nothing left to change.
    console.Send(ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE, kPartyLine, update);
    console.Send(ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE, kPartyLine, update);
    RoundTrip(console);
    EXPECT_EQ(Config()->FindSelector(kNoPrivileges, kPartyLine, SELECTOR_MODE_LISTEN), -1);
    position = -1;
    uint8_t mode = 0;
    EXPECT_GE(Config()->FindNextSelector(kNoPrivileges, position, kPartyLine, mode), 0);
    EXPECT_EQ(mode, SELECTOR_MODE_TALK);
    // The search goes on from the position of the first hit, so a negative result means there is
    // no second selector. The mode is set back to 0 within the call because the first search
    // filled it in.
    EXPECT_LT(Config()->FindNextSelector(kNoPrivileges, position, kPartyLine, mode = 0), 0) << "added once only";
}

TEST_F(RequestsTest, JoiningAPartyLineLeavesEveryOtherOne)
{
    // Three selectors for three other party lines are in place before the console acts, so the
    // client starts as a member of all of them.
    const int otherLines[] = {11101, 11102, 11103};
    for (int i = 0; i < 3; ++i) {
        LabelInfo line = MakeLabelRecord(otherLines[i], 0, 0, CATEGORY_PARTY_LINE, i + 1, 0);
        Config()->StoreLabelInfo(otherLines[i], &line, sizeof line);
        int position = -1;
        Config()->InsertSelector(kNoPrivileges, position, otherLines[i], SELECTOR_MODE_TALK);
    }
    TestConsole& console = MasterConsole();
    // The update is judged against the list that this request returns. The client isn't on this
    // line yet, so its entry in the update counts as a new member.
    console.Send(ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST, kPartyLine);
    console.Read();
    PartyLineMembershipHead head{uint16_t(kPartyLine), 1};
    PartyLineMembershipEntry entry{};
    entry.client = kNoPrivileges;
    entry.mode = SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN;
    // The update is built by hand as a head with a count of 1, followed by the bytes of one entry.
    // The fields not set here stay zero.
    std::vector<uint8_t> update = BytesOf(head);
    const std::vector<uint8_t> entryBytes = BytesOf(entry);
    update.insert(update.end(), entryBytes.begin(), entryBytes.end());
    console.Send(ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE, kPartyLine, update);
    RoundTrip(console);
    // Three selectors before, one after: the new line was added and the other three were removed,
    // not merely supplemented.
    EXPECT_EQ(Config()->GetSelectorCount(kNoPrivileges), 1);
    EXPECT_EQ(Config()->GetSelectorLabel(kNoPrivileges, 0), kPartyLine);
}

TEST_F(RequestsTest, RepeatedUpdatesAddAMemberOfSeveralPartyLinesOnce)
{
    // A member allowed on several party lines keeps its other lines, so only the list that the
    // previous update left tells that it has already been added.
    LabelInfo radio = *Config()->GetLabelInfo(LabelOf(kNoPrivileges));
    // The flag is stored before the console logs in. Without it, joining would remove the client's
    // other lines, and a second addition could hide behind that removal.
    radio.optionFlags |= LABEL_OPTION_ALLOW_MEMBER_ASSIGNMENT_TO_MULTIPLE_PARTY_LINES;
    Config()->StoreLabelInfo(LabelOf(kNoPrivileges), &radio, sizeof radio);
    TestConsole& console = MasterConsole();
    console.Send(ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST, kPartyLine);
    console.Read();
    PartyLineMembershipHead head{uint16_t(kPartyLine), 1};
    PartyLineMembershipEntry entry{};
    entry.client = kNoPrivileges;
    entry.mode = SELECTOR_MODE_LISTEN;
    std::vector<uint8_t> update = BytesOf(head);
    const std::vector<uint8_t> entryBytes = BytesOf(entry);
    update.insert(update.end(), entryBytes.begin(), entryBytes.end());
    console.Send(ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE, kPartyLine, update);
    console.Send(ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE, kPartyLine, update);
    RoundTrip(console);
    // A second comparison with the empty list of the request would add the member again and give
    // 2.
    EXPECT_EQ(Config()->GetSelectorCount(kNoPrivileges), 1);
}

TEST_F(RequestsTest, FixedGroupsAndListenSetsTravelAsBitSets)
{
    TestConsole& console = MasterConsole();
    // 125 bytes hold one bit for each of 1000 clients. Client n is bit n % 8 of byte n / 8, so
    // 0x05 in byte 0 sets clients 0 and 2.
    std::vector<uint8_t> members(125, 0);
    members[0] = 0x05;   // clients 0 and 2
    console.Send(ADMIN_FIXED_GROUP_MEMBERSHIP_UPDATE, 7, members);
    console.Send(ADMIN_FIXED_GROUP_MEMBERSHIP_REQUEST, 7);
    FramedMessage reply = console.Read();
    EXPECT_EQ(reply.id, ADMIN_FIXED_GROUP_MEMBERSHIP_RESPONSE);
    EXPECT_EQ(reply.parameter, 7);
    EXPECT_EQ(reply.payload, members);

    std::vector<uint8_t> blocked(125, 0);
    // 999 / 8 is 124 with 7 left over, so the highest source is the top bit of the last byte. This
    // checks the far end of the set.
    blocked[124] = 0x80;   // source 999
    console.Send(ADMIN_BLOCKED_LISTEN_UPDATE, kNoPrivileges, blocked);
    console.Send(ADMIN_CLIENT_BLOCKING_SETTINGS_REQUEST, kNoPrivileges);
    reply = console.Read();
    EXPECT_EQ(reply.id, ADMIN_BLOCKED_LISTEN_RESPONSE);
    EXPECT_EQ(reply.payload, blocked);
    EXPECT_TRUE(Config()->GetBlockedListens(kNoPrivileges)->Test(999));
    // One update causes one refresh, for the client concerned. The list is copied while the lock
    // is held and compared afterwards.
    EXPECT_EQ(services.Locked([&] { return services.listenRefreshes; }), std::vector<int>{kNoPrivileges});
    EXPECT_TRUE(Config()->IsSavePending());

    // A payload shorter than the set is accepted: one byte is sent, and the answer still has the
    // full 125.
    console.Send(ADMIN_FORCED_LISTEN_UPDATE, kNoPrivileges, {0x02});   // source 1; the rest cleared
    console.Send(ADMIN_FORCED_LISTEN_REQUEST, kNoPrivileges);
    reply = console.Read();
    EXPECT_EQ(reply.id, ADMIN_FORCED_LISTEN_RESPONSE);
    ASSERT_EQ(reply.payload.size(), 125u);
    EXPECT_EQ(reply.payload[0], 0x02);
}

TEST_F(RequestsTest, StatisticsAreSentForTheClientsInUseAndReset)
{
    TestConsole& console = StandardConsole();
    console.Send(ADMIN_CLIENT_STATISTICS_REQUEST, 0, Le16(0));
    const FramedMessage reply = console.Read();
    ASSERT_EQ(reply.id, ADMIN_CLIENT_STATISTICS_RESPONSE);
    // A 12-byte head and 80 bytes for each client from 0 to kSipLine, the last one in use, hence
    // the count of kSipLine + 1.
    ASSERT_EQ(reply.payload.size(), 12u + 80u * (kSipLine + 1));
    EXPECT_EQ(reply.payload[0], kSipLine + 1);
    // The last entry starts at 12 + 80 * kSipLine. Its byte 3 holds the client's number counted
    // from one.
    EXPECT_EQ(reply.payload[12 + 80 * kSipLine + 3], kSipLine + 1);

    console.Send(ADMIN_CLIENT_STATISTICS_RESET, 0, Le16(0xFFFF));
    console.Send(ADMIN_CLIENT_STATISTICS_RESET, 0, Le16(kSipLine));
    RoundTrip(console);
    services.Locked([&] {
        // 0xFFFF resets every client from 0 to 999, which makes 1000 calls, and the single reset
        // adds one more. Index 999 therefore holds the last client of the full reset, and index
        // 1000 holds kSipLine.
        ASSERT_EQ(services.statisticsResets.size(), 1001u);
        EXPECT_EQ(services.statisticsResets[999], 999);
        EXPECT_EQ(services.statisticsResets[1000], kSipLine);
    });
}

TEST_F(RequestsTest, SipRegistrationsAndTheDebugFilter)
{
    TestConsole& console = StandardConsole();
    console.Send(ADMIN_SIP_REGISTRATIONS_REQUEST, 0, Le16(0));
    FramedMessage reply = console.Read();
    EXPECT_EQ(reply.id, ADMIN_SIP_REGISTRATIONS_RESPONSE);
    EXPECT_EQ(reply.payload.size(), 4u + 356u);

    // Any console reads the filter; the master sets it.
    const DebugFilterWords saved = GetDebugFilter().GetFilters();
    MasterConsole().Send(ADMIN_DEBUG_FILTER_UPDATE, 2, Concat({Le32(0x11111111), Le32(0xBFFFFFFF)}));
    // The filter is set over one connection and read over another, and nothing orders the two.
    // Without this wait the read could overtake the update.
    EXPECT_TRUE(WaitFor([&] { return services.Locked([&] { return services.debugFilterDistributions; }) == 1; }));
    console.Send(ADMIN_DEBUG_FILTER_REQUEST, 0, Le16(0));
    reply = console.Read();
    EXPECT_EQ(reply.id, ADMIN_GET_DEBUG_FILTER_RESPONSE);
    EXPECT_EQ(reply.parameter, 2);
    EXPECT_EQ(reply.payload, Concat({Le32(0x11111111), Le32(0xBFFFFFFF)}));
    // Still 1 after the read: asking for the filter doesn't distribute it again.
    EXPECT_EQ(services.Locked([&] { return services.debugFilterDistributions; }), 1);
    // The filter is shared by the whole process, so the saved words are put back for the tests
    // that run after this one.
    GetDebugFilter().SetFilters(saved.count, saved.words.data(), false);
}

TEST_F(RequestsTest, UploadsLandInTheirFolderAndOnlyThere)
{
    // Builds an upload from a head and the file's bytes. The announced byte count is a separate
    // argument, so a test can make it disagree with what is really sent.
    auto upload = [](std::u16string_view name, const std::string& bytes, uint32_t count) {
        AdminFileUploadHead head{};
        // Copies at most the field's size less one character. The head was zeroed, so even a name
        // that is too long ends with a zero.
        std::memcpy(head.fileName, name.data(), std::min(name.size() * 2, sizeof head.fileName - 2));
        head.byteCount = count;
        std::vector<uint8_t> message(sizeof head + bytes.size());
        std::memcpy(message.data(), &head, sizeof head);
        std::memcpy(message.data() + sizeof head, bytes.data(), bytes.size());
        return message;
    };
    TestConsole& console = StandardConsole();
    console.Send(ADMIN_GRAPHICS_FILE_UPLOAD, 0, upload(u"logo.png", "picture", 7));
    console.Send(ADMIN_SOUND_FILE_UPLOAD, 0, upload(u"chime.wav", "sound", 5));
    // Taken literally, this name would lead out of the sound folder into the test directory, which
    // is where the check below looks for it.
    console.Send(ADMIN_SOUND_FILE_UPLOAD, 0, upload(u"../escape.wav", "sound", 5));
    // Announces 500 bytes but brings 5. A partly received file must not be left in the folder.
    console.Send(ADMIN_SOUND_FILE_UPLOAD, 0, upload(u"short.wav", "sound", 500));
    console.Send(ADMIN_SOUND_FILE_UPLOAD, 0, upload(u"empty.wav", "", 0));
    // Uploads get no reply that is read here, so the round trip must finish before the folders are
    // examined.
    RoundTrip(console);
    EXPECT_EQ(ReadWholeFile(dir.File("Graphics Files/logo.png")), "picture");
    EXPECT_EQ(ReadWholeFile(dir.File("Sound Files/chime.wav")), "sound");
    EXPECT_FALSE(std::filesystem::exists(dir.File("escape.wav")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("Sound Files/short.wav")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("Sound Files/empty.wav")));
    EXPECT_EQ(capture.Count("refused: the file name is not a plain name"), 2u);
}

TEST_F(RequestsTest, FileListsNamePlainFilesButNotTheEventSounds)
{
    // A directory inside the sound folder, which the list must leave out. Creating it also creates
    // the sound folder itself.
    std::filesystem::create_directories(dir.File("Sound Files/folder"));
    WriteWholeFile(dir.File("Sound Files/chime.wav"), "x");
    WriteWholeFile(dir.File("Sound Files/SelectorTalkOn.wav"), "x");
    // An entry has 42 bytes, room for 20 characters and a closing zero. This name has 29 and is
    // left out of the list rather than cut short.
    WriteWholeFile(dir.File("Sound Files/a name longer than twenty.wav"), "x");
    std::filesystem::create_directories(dir.File("Graphics Files"));
    for (int i = 0; i < 60; ++i)
        WriteWholeFile(dir.File("Graphics Files/p" + std::to_string(i) + ".png"), "x");

    TestConsole& console = StandardConsole();
    console.Send(ADMIN_SOUND_FILE_LIST_REQUEST, 0xFFFF);
    FramedMessage reply = console.Read();
    EXPECT_EQ(reply.id, ADMIN_SOUND_FILE_LIST_RESPONSE);
    // Of the four things in the folder only chime.wav is listed: the others are a directory, an
    // event sound and a name that doesn't fit.
    ASSERT_EQ(reply.parameter, 1);
    ASSERT_EQ(reply.payload.size(), 2u + 42u);
    // The entries start after 2 bytes, so this is the first letter of chime.wav.
    EXPECT_EQ(reply.payload[2], 'c');

    console.Send(ADMIN_GRAPHICS_FILE_LIST_REQUEST, 0);
    reply = console.Read();
    EXPECT_EQ(reply.id, ADMIN_GRAPHICS_FILE_LIST_RESPONSE);
    // One reply lists at most 50 files, so 10 of the 60 are left out and the payload is 2 + 42 *
    // 50 = 2102 bytes.
    EXPECT_EQ(reply.parameter, 50);
    EXPECT_EQ(reply.payload.size(), 2u + 42u * 50);
}

} // namespace
