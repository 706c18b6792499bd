// The tally client's messages byte by byte, the version that gets descriptions, and the phone-line
// rules: which labels are lines, their names, and the level turn's choice of lines.

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "common/debugfilter.h"
#include "common/messageframe.h"
#include "common/sessionadmission.h"
#include "hallisto/trunking/quorvaneconnectionhandler.h"
#include "hallisto/trunking/quorvanemessages.h"
#include "hallisto/trunking/quorvanephonelines.h"
#include "hallisto/trunking/tallylabelchanges.h"
#include "hallisto/trunking/tallylevelreadings.h"
#include "support/debugcapture.h"
#include "support/fakeclock.h"
#include "support/clientsessionserver.h"
#include "support/testpanel.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <mutex>

namespace {

// Puts the bits together from the low byte up, so the result does not depend on the host's byte
// order. The casts come before the shifts because a byte promoted to int could overflow when
// shifted by 24. The caller must have checked that four bytes exist at the offset.
float FloatAt(const std::vector<uint8_t>& bytes, size_t offset)
{
    uint32_t bits = uint32_t(bytes[offset]) | uint32_t(bytes[offset + 1]) << 8 | uint32_t(bytes[offset + 2]) << 16 |
                    uint32_t(bytes[offset + 3]) << 24;
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
}

// Reads a fixed number of UTF-16 units, low byte first, and does not stop at a zero, so
// terminators and padding can be compared too. The range is not checked here; callers assert the
// message size first.
std::u16string TextAt(const std::vector<uint8_t>& bytes, size_t offset, size_t chars)
{
    std::u16string text;
    for (size_t i = 0; i < chars; ++i)
        text.push_back(char16_t(bytes[offset + 2 * i] | bytes[offset + 2 * i + 1] << 8));
    return text;
}

TEST(QuorvaneMessages, LevelsAreACountAndTwentyBytesPerLineWithLittleEndianFloats)
{
    // An entry is the line number, two zero bytes and four floats, 20 bytes in all. The second
    // entry therefore starts at 4 + 20 = 24 and its floats at 28. Different values in neighbouring
    // fields reveal a swapped pair.
    const auto bytes = BuildPhoneLineAudioSignalLevels({{3, -6.5f, -1.0f, -100.0f, -100.0f}, {150, -20.25f, -3.0f, -40.0f, -12.5f}});
    ASSERT_EQ(bytes.size(), 4u + 2 * 20);
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 8), (std::vector<uint8_t>{2, 0, 0, 0, 3, 0, 0, 0}));
    // -6.5f is 0xC0D00000.
    EXPECT_EQ(std::vector<uint8_t>(bytes.begin() + 8, bytes.begin() + 12), (std::vector<uint8_t>{0x00, 0x00, 0xD0, 0xC0}));
    EXPECT_EQ(FloatAt(bytes, 12), -1.0f);
    EXPECT_EQ(FloatAt(bytes, 16), -100.0f);
    EXPECT_EQ(FloatAt(bytes, 20), -100.0f);
    EXPECT_EQ(bytes[24] | bytes[25] << 8, 150);
    EXPECT_EQ(bytes[26] | bytes[27] << 8, 0);
    EXPECT_EQ(FloatAt(bytes, 28), -20.25f);
    EXPECT_EQ(FloatAt(bytes, 32), -3.0f);
    EXPECT_EQ(FloatAt(bytes, 36), -40.0f);
    EXPECT_EQ(FloatAt(bytes, 40), -12.5f);
    // An empty list is still a message: a four-byte count of 0.
    EXPECT_EQ(BuildPhoneLineAudioSignalLevels({}), (std::vector<uint8_t>{0, 0, 0, 0}));
}

TEST(QuorvaneMessages, ListsLongerThanAHundredAreCutToTheFirstHundred)
{
    // The line number equals the list position, so the last entry kept shows which hundred
    // survived: 99 at byte 4 + 99 * 20 = 1984 for levels and 2 + 99 * 86 = 8516 for descriptions.
    // The count field must say 100, not 130, or a reader would run past the end.
    std::vector<PhoneLineLevels> levels(130);
    std::vector<PhoneLineDescription> descriptions(130);
    for (size_t i = 0; i < 130; ++i)
        levels[i].phoneLine = descriptions[i].phoneLine = uint16_t(i);
    const auto levelBytes = BuildPhoneLineAudioSignalLevels(levels);
    ASSERT_EQ(levelBytes.size(), 4u + 100 * 20);
    EXPECT_EQ(levelBytes[0], 100);
    EXPECT_EQ(levelBytes[4 + 99 * 20], 99);
    const auto descriptionBytes = BuildPhoneLineDescriptions(descriptions);
    ASSERT_EQ(descriptionBytes.size(), 2u + 100 * 86);
    EXPECT_EQ(descriptionBytes[0], 100);
    EXPECT_EQ(descriptionBytes[2 + 99 * 86], 99);
}

TEST(QuorvaneMessages, StatesAreAHundredBytesOfOnesAndZeros)
{
    // Sets the first, the last and one middle client, so an offset slipped by one shows at either
    // end.
    std::array<bool, kQuorvaneStateClients> connected{};
    connected[0] = connected[42] = connected[99] = true;
    const auto bytes = BuildPhoneLineConnectionStates(connected);
    ASSERT_EQ(bytes.size(), 100u);
    for (size_t i = 0; i < bytes.size(); ++i)
        EXPECT_EQ(bytes[i], i == 0 || i == 42 || i == 99 ? 1 : 0) << i;
}

TEST(QuorvaneMessages, DescriptionsAreTwentyOneCharacterFieldsCutAndTerminated)
{
    const std::u16string longName = u"A name of exactly twenty-five";
    // An entry is a two-byte line number and two fields of 21 units: 2 + 42 + 42 = 86 bytes. The
    // first name is at 4 and its number at 46; the second entry starts at 88, with its fields at
    // 90 and 132.
    const auto bytes = BuildPhoneLineDescriptions({{7, u"Studio", u"+41 44 123"}, {150, longName, u""}});
    ASSERT_EQ(bytes.size(), 2u + 2 * 86);
    EXPECT_EQ(bytes[0] | bytes[1] << 8, 2);
    EXPECT_EQ(bytes[2] | bytes[3] << 8, 7);
    // The explicit length 7 keeps the terminator in the expected text; without it the string would
    // end before the \0.
    EXPECT_EQ(TextAt(bytes, 4, 7), std::u16string(u"Studio\0", 7));
    EXPECT_EQ(TextAt(bytes, 46, 11), std::u16string(u"+41 44 123\0", 11));
    EXPECT_EQ(bytes[88] | bytes[89] << 8, 150);
    // A long name keeps 20 characters, as the 21st unit is reserved for the terminator.
    EXPECT_EQ(TextAt(bytes, 90, 21), longName.substr(0, 20) + u'\0');
    EXPECT_EQ(TextAt(bytes, 132, 21), std::u16string(21, u'\0'));
}

TEST(QuorvaneMessages, PeersNewerThan400GetDescriptionsWhateverTheirBuild)
{
    // Build 900 of 4.0.0 is refused while build 0 of 4.0.1 is accepted, so the build number must
    // stay out of the comparison.
    const struct {
        uint32_t packed;
        bool descriptions;
    } cases[] = {
        {PackedVersion(4, 0, 0, 900, 6), false},
        {PackedVersion(4, 0, 0, 0, 0), false},
        {PackedVersion(3, 9, 9, 4000, 6), false},
        {PackedVersion(4, 0, 1, 0, 6), true},
        {PackedVersion(4, 1, 0, 0, 6), true},
        {PackedVersion(5, 0, 0, 0, 5), true},
        {0x04000384, true},  // the older byte layout: 4.0.3 build 132
        {0x04000084, false}, // and 4.0.0 build 132
        {0x03000000, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsQuorvaneDescriptionPeer(c.packed), c.descriptions) << std::hex << c.packed;
}

// Gives each case a fresh configuration, installed as the current one, with client ports made from
// it. The clients cover what decides whether a label is a phone line, and where its name comes
// from.
class QuorvanePhoneLines : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetConfigurationData(m_configuration.get());
        // Held for the whole setup. The mutex is recursive, so a helper that takes it again on
        // this thread does not deadlock.
        std::lock_guard<std::recursive_mutex> lock(m_configuration->GetExchangeLock());
        CConfigurationData& c = *m_configuration;
        AddTestClient(c, {9, 19, u"Four-wire", u"fw", u"pw"});
        AddTestClient(c, {2, 101, u"", u"plain", u"pw"});         // a line without a selector name
        AddTestClient(c, {3, 104, u"Line Three", u"three", u"pw"}); // alpha function and long name
        AddTestClient(c, {4, 105, u"Line Four", u"four", u"pw"});   // alpha function, no long name
        AddTestClient(c, {5, 105, u"Lone", u"lone", u"pw"});        // no four-wire client
        AddTestClient(c, {6, 19, u"Panel", u"panel", u"pw"});       // not a SIP device
        AddTestClient(c, {150, 101, u"High line", u"high", u"pw"});
        // Client 5 is left out on purpose, while 6 gets a four-wire client, so that only its type
        // keeps 6 from being a line.
        for (int line : {2, 3, 4, 6, 150})
            c.SetAssociatedFourWire(TestLabelId(line), int16_t(TestLabelId(9)));
        c.SetLabelExternalNameLong(TestLabelId(2), u"Ext two");
        c.SetLabelExternalNameLong(TestLabelId(3), u"Function three");
        for (int line : {3, 4}) {
            c.SetLabelAlphaFunctionType(TestLabelId(line), 1);
            c.SetLabelAlphaFunctionIndex(TestLabelId(line), 12);
        }
        c.SetLabelDescription(TestLabelId(3), u"555 0103");
        CreateClientPorts(c);
    }
    void TearDown() override
    {
        // Undoes SetUp in reverse: the ports go while their configuration is still the current
        // one, and the fixture frees the configuration afterwards.
        DeleteClientPorts();
        SetConfigurationData(nullptr);
    }

    std::unique_ptr<CConfigurationData> m_configuration = std::make_unique<CConfigurationData>();
};

TEST_F(QuorvanePhoneLines, LinesAreSipDevicesWithAFourWireClientAtAnyIndexAndNamedByTheirAlphaFunction)
{
    std::vector<std::string> seen;
    ForEachQuorvanePhoneLine(*m_configuration, [&](const LabelInfo& label) {
        const PhoneLineDescription d = DescribeQuorvanePhoneLine(*m_configuration, label);
        seen.push_back(std::to_string(d.phoneLine) + " " + Utf16ToUtf8(d.name) + " / " + Utf16ToUtf8(d.number));
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"2 Ext two / ", "3 Function three / 555 0103", "4 Line Four / ",
                                              "150 High line / "}));
}

// Indexed by client and cleared before each turn, so it tells which clients that turn read. It is
// global because the reader is a plain function with no object to record into.
bool g_readerCalls[1000];

// Stands in for the mixer. The average is the negated client number, so a result shows whose level
// it is: -3 came from client 3. Client 2 returns false and leaves the outputs untouched, like a
// history that has only been armed.
bool FixedLevels(int client, uint32_t periodMs, float& averageDb, float& peakDb)
{
    g_readerCalls[client] = true;
    if (periodMs != 100 || client == 2)
        return false; // armed only
    averageDb = -float(client);
    peakDb = -1.0f;
    return true;
}

TEST_F(QuorvanePhoneLines, LevelTurnReadsConnectedSidesOfEnabledLinesOnly)
{
    m_configuration->SetLabelDisabled(TestLabelId(4), true);
    for (int client : {2, 3, 4, 150})
        GetClientPort(client)->OnConnect();
    std::vector<PhoneLineLevels> lines;
    std::fill(std::begin(g_readerCalls), std::end(g_readerCalls), false);
    // Four-wire client 9 is not connected: every line gives -100 on that side.
    EXPECT_EQ(CollectQuorvanePhoneLineLevels(*m_configuration, 100, 100, lines, FixedLevels), 4u);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].phoneLine, 3);
    EXPECT_EQ(lines[0].lineAverageDb, -3.0f);
    EXPECT_EQ(lines[0].fourWireAverageDb, -100.0f);
    EXPECT_EQ(lines[0].fourWirePeakDb, -100.0f);
    EXPECT_EQ(lines[1].phoneLine, 150);
    EXPECT_TRUE(g_readerCalls[2]) << "an armed history is read again next turn";
    EXPECT_FALSE(g_readerCalls[4]) << "a disabled line is skipped";
    EXPECT_FALSE(g_readerCalls[9]) << "a client that is not connected is not read";

    // With the four-wire client connected, every enabled line has a fresh side; the limit keeps the
    // first lines in client-index order and reads no other.
    GetClientPort(9)->OnConnect();
    lines.clear();
    std::fill(std::begin(g_readerCalls), std::end(g_readerCalls), false);
    EXPECT_EQ(CollectQuorvanePhoneLineLevels(*m_configuration, 100, 1, lines, FixedLevels), 4u);
    EXPECT_FALSE(g_readerCalls[3]);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].phoneLine, 2);
    EXPECT_EQ(lines[0].lineAverageDb, -100.0f);
    EXPECT_EQ(lines[0].fourWireAverageDb, -9.0f);
}

// Counts real reads of the history, so the test can tell a shared reading from a new one. It
// outlives a test and has to be reset at the start.
int g_mixerReads = 0;

/** The mixer's history: each read takes the period's entries; the first read only arms. */
bool CountedLevels(int, uint32_t, float& averageDb, float& peakDb)
{
    if (g_mixerReads++ == 0)
        return false;
    // The average carries the number of the read: the second gives -2, the third -3.
    averageDb = -float(g_mixerReads);
    peakDb = -1.0f;
    return true;
}

TEST(TallyLevelReadings, SessionsShareAReadingForOnePeriodSoNoneTakesTheOthersEntries)
{
    FakeClock clock;
    g_mixerReads = 0;
    // Reads reach the mixer at 0, 100 and 200 ms; those at 40 and 199 ms fall within a period and
    // repeat the previous result, including the initial false.
    CTallyLevelReadings readings(CountedLevels);
    float average = 0, peak = 0;
    EXPECT_FALSE(readings.Read(3, 100, average, peak)); // arms
    clock.Advance(40);
    EXPECT_FALSE(readings.Read(3, 100, average, peak)) << "a second session within the period: the same reading";
    clock.Advance(60);
    EXPECT_TRUE(readings.Read(3, 100, average, peak));
    EXPECT_EQ(average, -2.0f);
    clock.Advance(99);
    // Cleared so that the -2 below must have been written by this call, not left over from the
    // last one.
    average = 0;
    EXPECT_TRUE(readings.Read(3, 100, average, peak));
    EXPECT_EQ(average, -2.0f);
    EXPECT_EQ(g_mixerReads, 2);
    clock.Advance(1);
    EXPECT_TRUE(readings.Read(3, 100, average, peak));
    EXPECT_EQ(average, -3.0f);
    // Client numbers out of range are refused before the reader is called, so the count stays at
    // 3.
    EXPECT_FALSE(readings.Read(1000, 100, average, peak));
    EXPECT_FALSE(readings.Read(-1, 100, average, peak));
    EXPECT_EQ(g_mixerReads, 3);
}

/** A session as its connection thread has connected it, with what it queued taken apart. */
class ConnectedSession : public CQuorvaneConnectionHandler {
public:
    ConnectedSession(CSessionAdmission& admission, CTallyLabelChanges& changes, uint32_t version)
        : CQuorvaneConnectionHandler(admission, changes)
    {
        // Set before OnConnect(), so that the session is connected as a peer of that version.
        m_applicationVersion = version;
        OnConnect();
    }
    // Pairs with the constructor's OnConnect(); it runs here while the session is still a whole
    // object.
    ~ConnectedSession() override { OnDisconnect(); }

    /** Payloads of the queued messages of that ID, in order; the queue is emptied. */
    std::vector<std::vector<uint8_t>> Take(uint16_t id)
    {
        std::vector<std::vector<uint8_t>> payloads;
        // Large enough for the longest message used here: 100 descriptions take 2 + 8600 bytes,
        // plus 20 bytes of framing.
        std::vector<uint8_t> frame(20000);
        // Runs until nothing is left to serialise, so messages with other IDs are discarded too.
        // In a frame the ID is at byte 12 and the payload starts at 16; the last four bytes are
        // the end marker and are cut off.
        while (int32_t n = GetOutputQueue()->SerializeFront(0, frame.data(), int32_t(frame.size())))
            if (ReadLe16(frame.data() + 12) == id)
                payloads.emplace_back(frame.begin() + 16, frame.begin() + n - 4);
        return payloads;
    }
};

TEST(QuorvaneSessionLimits, MoreThanAHundredLinesGiveTheFirstHundredInClientIndexOrderAndOneWarning)
{
    auto configuration = std::make_unique<CConfigurationData>();
    SetConfigurationData(configuration.get());
    {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        AddTestClient(*configuration, {300, 19, u"Four-wire", u"fw", u"pw"});
        // The bound is inclusive: clients 0 to 100 are 101 lines, one more than a message carries.
        for (int client = 0; client <= 100; ++client) {
            AddTestClient(*configuration, {client, 101, u"Line", u"line" + std::u16string(1, char16_t(u'A' + client % 26)), u"pw"});
            configuration->SetAssociatedFourWire(TestLabelId(client), int16_t(TestLabelId(300)));
        }
    }
    DebugCapture debug;
    const uint32_t everything = 0x7FFFFFFF;
    // Opened before the session starts, so that the warning counted at the end is not filtered
    // out.
    GetDebugFilter().SetFilters(1, &everything, false);
    {
        // Admission and changes are declared before the session that refers to them, so they are
        // destroyed after it. The block ends all three before the configuration is withdrawn.
        CSessionAdmission admission;
        CTallyLabelChanges changes(CHANGE_SLOT_TALLY);
        ConnectedSession session(admission, changes, PackedVersion(4, 0, 1, 0, 6));
        EXPECT_EQ(session.GetSessionName(), "TIF Tally");
        EXPECT_EQ(admission.GetSessionCount(SessionKind::Tally), 1);

        session.OnIdle(); // the first idle turn: every description
        auto all = session.Take(QV_PHONE_LINE_DESCRIPTIONS);
        ASSERT_EQ(all.size(), 1u);
        ASSERT_EQ(all[0].size(), 2u + 100 * 86);
        EXPECT_EQ(ReadLe16(all[0].data() + 2 + 99 * 86), 99);

        // A change of line 100 is not sent; one of line 5 is.
        for (int client : {100, 5})
            configuration->MarkLabelChanged(TestLabelId(client));
        session.SendChangedDescriptions();
        auto changed = session.Take(QV_PHONE_LINE_DESCRIPTIONS);
        ASSERT_EQ(changed.size(), 1u);
        EXPECT_EQ(changed[0].size(), 2u + 86);
        EXPECT_EQ(ReadLe16(changed[0].data() + 2), 5);
        configuration->MarkLabelChanged(TestLabelId(100));
        session.SendChangedDescriptions();
        // When the only change lies beyond the first hundred, no message is queued, not even one
        // with a count of 0.
        EXPECT_TRUE(session.Take(QV_PHONE_LINE_DESCRIPTIONS).empty());
        // Three rounds of descriptions have run by now, yet the warning was written once.
        EXPECT_EQ(debug.Count("101 phone lines: the tally messages carry the first 100 in client-index order"), 1u);
    }
    SetConfigurationData(nullptr);
}

} // namespace
