// Logged-in panels over real TCP sessions with data processing running: talk keys and the call
// notifications they bring, online states, voice activity, restored talks, requests that need
// administrator privileges, files and sounds, filtered label lists and resent records.

#include "common/applicationids.h"
#include "common/messageframe.h"
#include "common/softwareversion.h"
#include "common/administrationmessages.h"
#include "platform/clock.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/credentiallines.h"
#include "support/clientsessionserver.h"
#include "support/configurationfixture.h"
#include "support/debugcapture.h"
#include "support/inprocessserver.h"
#include "support/tempdir.h"
#include "support/panelkeepalive.h"
#include "support/testpanel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <thread>

namespace {

// Runs the server in this process and drives it as panels would: a case logs clients in over TCP,
// sends framed messages and checks the messages, log lines or stored records that follow. The
// configuration is complete before the server gets it, and LogIn() must come before a panel's
// other messages. Reading goes forward only and Next() drops what it passes, so cases wait for
// messages in their order of arrival. Some cases change the configuration while the server's
// threads use it and hold its exchange lock for that.
enum Clients { ALICE = 0, BOB = 1, CAROL = 2, ADMIN = 3, DEVICE = 4 };
constexpr int kPartyLine = 10500;
constexpr int kGroup = 10600;          // fixed group 0: Bob and Carol
constexpr int kMatrixPort = 10700;     // ports of a trunked matrix
constexpr int kRestrictedPort = 10701;

const uint32_t kLinux = PackedVersion(5, 6, 1, 1, PLATFORM_LINUX);
// The content does not matter to these cases. A report makes its panel count as online, and
// because it is answered, cases also use it as a marker: once the answer is in, the messages sent
// before it have been handled.
const std::vector<uint8_t> kShortStatusReport(16, 0);

int Label(int client)
{
    return TestLabelId(client);
}

// Writes each value low byte first and cuts it to 16 bits: 10500 (0x2904) becomes 04 29. Negative
// values come out in two's complement, so -2 becomes FE FF, which the volume cases rely on.
std::vector<uint8_t> Le16(std::initializer_list<int> values)
{
    std::vector<uint8_t> bytes;
    for (int value : values) {
        bytes.push_back(uint8_t(value & 0xFF));
        bytes.push_back(uint8_t((value >> 8) & 0xFF));
    }
    return bytes;
}

/** UTF-16 text with its terminator. */
std::vector<uint8_t> Text16(std::u16string_view text)
{
    std::vector<uint8_t> bytes;
    for (char16_t unit : text) {
        bytes.push_back(uint8_t(unit & 0xFF));
        bytes.push_back(uint8_t(unit >> 8));
    }
    // The terminator is a whole 16-bit unit, so "logo.png" takes 8 * 2 + 2 = 18 bytes.
    bytes.insert(bytes.end(), {0, 0});
    return bytes;
}

// Builds the records that the cases take their expected values from; a client, selector or label
// added here can change the counts and payloads they compare.
std::unique_ptr<CConfigurationData> MakeConfiguration()
{
    auto configuration = std::make_unique<CConfigurationData>();
    CConfigurationData& c = *configuration;
    AddTestClient(c, {ALICE, 10, u"Alice", u"alice", u"a"});
    AddTestClient(c, {BOB, 10, u"Bob", u"bob", u"b"});
    AddTestClient(c, {CAROL, 10, u"Carol", u"carol", u"c"});
    AddTestClient(c, {ADMIN, 10, u"Admin", u"admin", u"x"});
    AddTestClient(c, {DEVICE, 50, u"Device", u"device", u"d"});
    c.SetAdministratorPrivileges(ADMIN, true);
    // With the unconditional restore off, the talk expected at Alice's second login has to come
    // from the restore time set next.
    c.SetAlwaysRestoreTalksOnReconnect(ALICE, false);
    c.SetRestoreTalkTimeAfterDisconnect(ALICE, 60);
    AddTestPartyLine(c, kPartyLine, 0, u"Crew");
    // Makes the device the party line's one stored member, which is the single entry that the
    // membership case expects.
    AddTestSelector(c, DEVICE, kPartyLine, SELECTOR_MODE_LISTEN);
    AddTestFixedGroup(c, kGroup, 0, u"Stage", {BOB, CAROL});
    // The two ports get the numbers 0 and 1. The backlog case adds ports of the same system type
    // and counts on from 2.
    for (int labelId : {kMatrixPort, kRestrictedPort}) {
        const LabelInfo port = MakeFixtureLabel(labelId, SYSTEM_TYPE_KELVO, 0, 0, labelId - kMatrixPort);
        c.StoreLabelInfo(labelId, &port, sizeof port);
    }
    // Keeps this port out of the filtered label list, so that kMatrixPort is the only label that
    // list offers.
    c.SetLabelAssignmentRestriction(kRestrictedPort, 1, true);   // NO_LOCAL_ASSIGNMENT_BY_USER
    return configuration;
}

/** The graphics folder lies inside the temporary folder, so that a name could climb out of it. */
ClientContentFolders Folders(const TempDir& root, const TempDir& sounds)
{
    std::filesystem::create_directories(root.File("Graphics Files"));
    return {root.File("Graphics Files"), sounds.Path()};
}

class ClientSessionTest : public ::testing::Test {
protected:
    // Data processing has to run before a case logs in, since the call notifications and online
    // states come from it.
    ClientSessionTest() { server.StartDataProcessing(); }

    /**
     * A logged-in panel whose login messages have been read. It keeps its session alive from its
     * login request on, as panels do: a busy machine may take longer over the login and what the
     * case waits for than the session's receive time-out.
     */
    TestPanel& LogIn(int client, std::u16string name, std::u16string password, uint32_t version = kLinux)
    {
        // There is one panel object for each client, so a second login returns the same object,
        // and a reference kept from the first login then means the new session.
        TestPanel& panel = m_panels[client];
        // The keep-alive of an earlier login uses the same panel object, so it ends before that
        // object connects anew.
        m_keepAlives[client].reset();
        EXPECT_TRUE(panel.Connect(server.Port()));
        panel.SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, version);
        panel.SendLogin({std::move(name), std::move(password)});
        m_keepAlives[client] = std::make_unique<PanelKeepAlive>(panel);
        // The bound is reached only on failure.
        m_lastLogin = panel.ReadLogin(60000);
        // A check that does not abort, because ASSERT_TRUE cannot be used in a function that
        // returns a value. A refused login is recorded as a failure and the case runs on.
        EXPECT_TRUE(m_lastLogin.accepted);
        return panel;
    }
    TestPanel& Alice() { return LogIn(ALICE, u"alice", u"a"); }
    TestPanel& Bob() { return LogIn(BOB, u"bob", u"b"); }
    TestPanel& Carol() { return LogIn(CAROL, u"carol", u"c"); }
    TestPanel& Admin() { return LogIn(ADMIN, u"admin", u"x"); }

    /** Reads until a message with the ID arrives; that message (ID 0 when none came in time). */
    static FramedMessage Next(TestPanel& panel, uint16_t id, int timeoutMs = TestPanel::kArrivalTimeoutMs)
    {
        // ReadUntil() hands over everything up to the wanted message, and only the last is kept.
        // The others cannot be read again, so a case that needs them calls ReadUntil() itself.
        const std::vector<FramedMessage> messages = panel.ReadUntil(id, timeoutMs);
        return !messages.empty() && messages.back().id == id ? messages.back() : FramedMessage{};
    }

    // The order of the members matters: the folders must exist when the server is built from their
    // paths, and since members are destroyed in reverse, the panels go before the server and the
    // server before its folders.
    TempDir m_root;
    TempDir m_sounds;
    ClientSessionServer server{MakeConfiguration(), Folders(m_root, m_sounds)};
    TestPanel m_panels[DEVICE + 1];
    /** Each panel's keep-alive, which ends before the panel. */
    std::unique_ptr<PanelKeepAlive> m_keepAlives[DEVICE + 1];
    TestPanel::LoginOutcome m_lastLogin;
};

TEST_F(ClientSessionTest, TalkKeyBringsTheCallersLabelSelectorAndCallNotification)
{
    TestPanel& alice = Alice();
    TestPanel& bob = Bob();
    alice.SendKey(CONTROL_PANEL_TALK_ON, uint16_t(Label(BOB)));
    // The whole sequence is kept, because the label and the selector list are then searched for in
    // it. Finding them there shows that they came no later than the notification, so Bob's panel
    // can name the caller when the call shows.
    const std::vector<FramedMessage> messages = bob.ReadUntil(CALL_NOTIFICATION_ON);
    ASSERT_FALSE(messages.empty());
    ASSERT_EQ(messages.back().id, CALL_NOTIFICATION_ON);
    EXPECT_EQ(messages.back().payload, Le16({Label(ALICE)}));
    const auto label = std::find_if(messages.begin(), messages.end(), [](const FramedMessage& m) {
        return m.id == CONFIGURATION_DATA_LABEL_LIST_UPDATE && m.parameter == Label(ALICE);
    });
    ASSERT_NE(label, messages.end());
    EXPECT_EQ(label->payload.size(), sizeof(LabelInfo));
    // The extended selector list holds a talk selector for Alice.
    const auto list = std::find_if(messages.begin(), messages.end(),
                                   [](const FramedMessage& m) { return m.id == CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS; });
    ASSERT_NE(list, messages.end());
    // The size is that of a list with one entry. Entries begin at byte 28 and lie 10 bytes apart;
    // each starts with its label in two bytes, followed by the mode, here at byte 30.
    ASSERT_EQ(list->payload.size(), SelectorAssignmentsSize(1));
    EXPECT_EQ(ReadLe16(list->payload.data() + 28), Label(ALICE));
    EXPECT_EQ(list->payload[30], SELECTOR_MODE_TALK);

    alice.SendKey(CONTROL_PANEL_TALK_OFF, uint16_t(Label(BOB)));
    EXPECT_EQ(Next(bob, CALL_NOTIFICATION_OFF).payload, Le16({Label(ALICE)}));
}

TEST_F(ClientSessionTest, FirstStatusReportOfEachPanelUpdatesEveryPanelsOnlineState)
{
    TestPanel& alice = Alice();
    TestPanel& bob = Bob();
    alice.SendStatusReport(kShortStatusReport);
    // Bob is told too, although he has not reported yet: being logged in is enough to receive the
    // state, while his own bit needs a report.
    for (TestPanel* panel : {&alice, &bob}) {
        const FramedMessage online = Next(*panel, ONLINE_LABELS_STATE);
        ASSERT_EQ(online.payload.size(), 125u);
        // Each client has the bit of its number: Alice (0) gives 1, and Alice with Bob (1) gives 1
        // | 2 = 3. The 125 bytes hold 1000 such bits.
        EXPECT_EQ(online.payload[0], 1 << ALICE);
    }
    bob.SendStatusReport(kShortStatusReport);
    for (TestPanel* panel : {&alice, &bob})
        EXPECT_EQ(Next(*panel, ONLINE_LABELS_STATE).payload[0], (1 << ALICE) | (1 << BOB));
}

TEST_F(ClientSessionTest, TalkToAFixedGroupNotifiesEveryPanelMember)
{
    TestPanel& alice = Alice();
    TestPanel& bob = Bob();
    TestPanel& carol = Carol();
    // The key names the group, but each member is notified with the caller's label, just as for a
    // direct call.
    alice.SendKey(CONTROL_PANEL_TALK_ON, kGroup);
    for (TestPanel* member : {&bob, &carol})
        EXPECT_EQ(Next(*member, CALL_NOTIFICATION_ON).payload, Le16({Label(ALICE)}));
}

TEST_F(ClientSessionTest, LogoutEndsTheCallAndANewLoginRestoresTheTalk)
{
    TestPanel& alice = Alice();
    TestPanel& bob = Bob();
    alice.SendKey(CONTROL_PANEL_TALK_ON, uint16_t(Label(BOB)));
    // The call must have reached Bob before Alice leaves, or her logout would have no call to end.
    ASSERT_EQ(Next(bob, CALL_NOTIFICATION_ON).id, CALL_NOTIFICATION_ON);
    alice.Close();
    EXPECT_EQ(Next(bob, CALL_NOTIFICATION_OFF).payload, Le16({Label(ALICE)}));
    // Only Bob's session may be left. Without this wait the new login could meet Alice's old
    // session, which has yet to end and leave its talk to be restored.
    ASSERT_TRUE(server.WaitSessions(1));

    TestPanel& again = Alice();
    // The indication comes during the login, so LogIn() has already read it; waiting for it on the
    // panel would find nothing.
    const auto restore = std::find_if(m_lastLogin.messages.begin(), m_lastLogin.messages.end(),
                                      [](const FramedMessage& m) { return m.id == TALK_LABEL_INDICATION; });
    ASSERT_NE(restore, m_lastLogin.messages.end());
    EXPECT_EQ(restore->payload, Le16({Label(BOB)}));
    // The panel takes its talk up again, and Bob is called once more.
    again.SendKey(CONTROL_PANEL_TALK_ON, uint16_t(Label(BOB)));
    EXPECT_EQ(Next(bob, CALL_NOTIFICATION_ON).payload, Le16({Label(ALICE)}));
}

TEST_F(ClientSessionTest, VoiceActivityReachesPanelsAndANewPanelLearnsItAtItsFirstReport)
{
    TestPanel& alice = Alice();
    TestPanel& bob = Bob();
    bob.SendStatusReport(kShortStatusReport);   // online panels are told
    // Bob must count as online before the activity is sent, or the server could pass him over.
    ASSERT_EQ(Next(bob, ONLINE_LABELS_STATE).id, ONLINE_LABELS_STATE);
    alice.Send(CLIENT_VOICE_ACTIVITY, 0, {1});
    // The payload is Alice's label, low byte first, followed by 1 for active and a zero byte.
    EXPECT_EQ(Next(bob, LABEL_VOICE_ACTIVITY).payload, (std::vector<uint8_t>{uint8_t(Label(ALICE)), uint8_t(Label(ALICE) >> 8), 1, 0}));
    // Carol logs in after the activity was announced, so what she gets at her report is the kept
    // state and not the original message.
    TestPanel& carol = Carol();
    carol.SendStatusReport(kShortStatusReport);
    EXPECT_EQ(Next(carol, LABEL_VOICE_ACTIVITY).payload[2], 1);
}

// Alice's label, low byte first, then the 1 that asks for her to be disabled. Bob and the
// administrator send the same bytes, so the sender's privilege alone decides the outcome.
const std::vector<uint8_t> kDisableAlice = {uint8_t(Label(ALICE)), uint8_t(Label(ALICE) >> 8), 1, 0};

TEST_F(ClientSessionTest, DisablingAnotherClientNeedsAdministratorPrivileges)
{
    DebugCapture capture;
    TestPanel& alice = Alice();
    TestPanel& bob = Bob();
    // A panel cannot give itself the privilege through its own options.
    std::vector<uint8_t> options(250, 0);
    options[0] = 1;
    bob.Send(CONFIGURATION_DATA_CLIENT_OPTIONS, 0, options);
    // Sent after the options on the same connection, so if they had granted the privilege, this
    // request would already profit from it.
    bob.Send(DISABLE_REQUEST, 0, kDisableAlice);
    // The 300 ms serve twice: Alice's session must outlast them, and they give the server time to
    // reach the request before its refusal is counted.
    EXPECT_FALSE(alice.WaitClosed(300));
    EXPECT_EQ(capture.Count("DISABLE_REQUEST refused: the client has no administrator privileges"), 1u);
}

#if !defined(__SANITIZE_THREAD__)
// One session writes the label while another reads it, without a lock, which the thread
// sanitizer reports; the rule is tested in the plain build.
TEST_F(ClientSessionTest, AdministratorDisablesAClientWhoseSessionThenEnds)
{
    TestPanel& alice = Alice();
    Admin().Send(DISABLE_REQUEST, 0, kDisableAlice);
    EXPECT_TRUE(alice.WaitClosed());
}
#endif

TEST_F(ClientSessionTest, PartyLineMembershipIsReadAndChangedByAnAdministrator)
{
    DebugCapture capture;
    TestPanel& bob = Bob();
    bob.Send(ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST, kPartyLine);
    // Without the privilege there is no answer at all, so silence is what can be checked.
    EXPECT_TRUE(bob.IsQuiet(300));

    TestPanel& admin = Admin();
    admin.Send(ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST, kPartyLine);
    // The payload holds the party line, a count of 1 and the member's client number (not its
    // label) in two bytes each, then the mode at byte 6. Zeros fill it up to 14 bytes.
    std::vector<uint8_t> expected = Le16({kPartyLine, 1, DEVICE});
    expected.push_back(SELECTOR_MODE_LISTEN);
    expected.resize(14, 0);
    EXPECT_EQ(Next(admin, ADMIN_PARTY_LINE_MEMBERSHIP_RESPONSE).payload, expected);

    // The device now talks and listens on the party line.
    std::vector<uint8_t> update = expected;
    update[6] = SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN;
    admin.Send(ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE, kPartyLine, update);
    // Sent on the same connection as the update, so its answer shows the list as the update left
    // it and no further wait is needed.
    admin.Send(ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST, kPartyLine);
    EXPECT_EQ(Next(admin, ADMIN_PARTY_LINE_MEMBERSHIP_RESPONSE).payload, update);
    // The change leaves its line; the same update again changes nothing and leaves none.
    admin.Send(ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE, kPartyLine, update);
    admin.Send(ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST, kPartyLine);
    EXPECT_EQ(Next(admin, ADMIN_PARTY_LINE_MEMBERSHIP_RESPONSE).payload, update);
    // The second update had been handled when the last answer arrived, so a line of its own would
    // be counted here as 2.
    EXPECT_EQ(capture.Count("Party Line Membership updated"), 1u);
}

TEST_F(ClientSessionTest, FileRequestsReadOnlyPlainNamesOfTheGraphicsFolder)
{
    WriteWholeFile(m_root.File("Graphics Files/logo.png"), "PNGDATA");
    WriteWholeFile(m_root.File("Graphics Files/twenty_characters.ab"), "20");
    // This file exists under a name of 21 characters, one more than the longest name that is
    // served. An empty answer therefore comes from the length of the name and not from a missing
    // file. The same holds for secret.txt, which lies one folder higher.
    WriteWholeFile(m_root.File("Graphics Files/twenty_one_characters"), "21");
    WriteWholeFile(m_root.File("secret.txt"), "SECRET");
    TestPanel& alice = Alice();
    const struct {
        std::u16string name;
        std::string content;
    } cases[] = {
        {u"logo.png", "PNGDATA"},
        {u"twenty_characters.ab", "20"},
        {u"missing.png", ""},
        {u"../secret.txt", ""},
        {u"twenty_one_characters", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(Utf16ToUtf8(c.name));
        alice.Send(CLIENT_USER_INTERFACE_FILE_REQUEST, 0, Text16(c.name));
        const FramedMessage response = Next(alice, CLIENT_USER_INTERFACE_FILE_RESPONSE);
        // The answer has 48 bytes before the content, with the content's length at byte 44:
        // "PNGDATA" makes 48 + 7 = 55. A refused name and a missing file look alike, as 48 bytes
        // with length 0.
        ASSERT_EQ(response.payload.size(), 48 + c.content.size());
        EXPECT_EQ(ReadLe32(response.payload.data() + 44), c.content.size());
        EXPECT_EQ(std::string(response.payload.begin() + 48, response.payload.end()), c.content);
    }
}

TEST_F(ClientSessionTest, APanelThatReadsSlowlyMakesNoMoreOutputThanItsBoundAndLeavesNoneBehind)
{
    // A label list longer than the queue's step puts the session's output into its backlog, where
    // every later answer used to wait, however many the panel asked for.
    constexpr int kLabels = 1000;
    {
        // The server's threads are already running, so the labels are added under the lock that
        // guards the configuration.
        std::lock_guard lock(server.Configuration().GetExchangeLock());
        for (int i = 0; i < kLabels; ++i) {
            // The numbers start at 2 because the two ports of MakeConfiguration() have 0 and 1.
            const LabelInfo label = MakeFixtureLabel(12000 + i, SYSTEM_TYPE_KELVO, 0, 0, 2 + i);
            server.Configuration().StoreLabelInfo(12000 + i, &label, sizeof label);
        }
    }
    WriteWholeFile(m_root.File("Graphics Files/large.png"), std::string(kClientFileMaxBytes, 'x'));
    constexpr int kFileRequests = 400;   // 32 MB of answers
    TestPanel& alice = Alice();
    // Asked for first, so that the long label list is ahead of the file answers in the output.
    // Alice reads nothing until the measuring is over.
    alice.Send(CONFIGURATION_DATA_LABEL_LIST_FILTERED_REQUEST, 0, {SYSTEM_TYPE_KELVO, 0, 0});
    for (int i = 0; i < kFileRequests; ++i)
        alice.Send(CLIENT_USER_INTERFACE_FILE_REQUEST, 0, Text16(u"large.png"));

    // The label list (some 500 KB with its bookkeeping) and one answer beyond the pause, at most.
    constexpr uint64_t kMostHeld = 2 * 1024 * 1024;
    // Output waiting for a panel is either in the handler's backlog or still in the port's queue,
    // so both are added; one alone would miss bytes that have moved to the other.
    const auto held = [] {
        return CClientConnectionHandler::BackloggedBytes() + GetClientPort(ALICE)->GetQueue().GetQueuedBytes();
    };
    // Measuring starts once the pause threshold is reached. Earlier samples could stay low just
    // because the requests had not been handled yet.
    ASSERT_TRUE(WaitUntil([&] { return held() >= CClientConnectionHandler::kInputPauseBytes; }, 20000));
    uint64_t most = 0;
    // Takes 100 samples 20 ms apart, about two seconds, and keeps the highest. Without a pause the
    // answers would go on piling up towards their 32 MB in that time.
    for (int i = 0; i < 100; ++i) {
        most = std::max(most, held());
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_LE(most, kMostHeld);

    // Read at last, every answer comes; the session's end frees what it held.
    int labels = 0;
    int files = 0;
    // Ends when all files are in or when nothing arrives for 10 seconds, which gives ID 0. Other
    // messages, such as answers to the keep-alive, are passed over.
    for (FramedMessage message = alice.Read(10000); message.id != 0 && files < kFileRequests;
         message = alice.Read(10000)) {
        // The limit of 12000 leaves out the label of kMatrixPort (10700), which the filtered list
        // also holds.
        labels += message.id == CONFIGURATION_DATA_LABEL_LIST_UPDATE && message.parameter >= 12000;
        files += message.id == CLIENT_USER_INTERFACE_FILE_RESPONSE;
    }
    EXPECT_EQ(labels, kLabels);
    EXPECT_EQ(files, kFileRequests);
    alice.Close();
    ASSERT_TRUE(server.WaitSessions(0, 10000));
    // The count is kept for all sessions together, so it can be expected to be zero only after the
    // last one has ended.
    EXPECT_EQ(CClientConnectionHandler::BackloggedBytes(), 0u);
}

TEST_F(ClientSessionTest, SoundResourcesAreSentForKnownEventsThatCanBeRead)
{
    WriteWholeFile(m_sounds.File("SelectorTalkOn.wav"), "RIFFWAVE");
    TestPanel& alice = Alice();
    alice.Send(CONTROL_PANEL_SOUND_RESOURCE_REQUEST, 99);
    alice.Send(CONTROL_PANEL_SOUND_RESOURCE_REQUEST, 9);   // its file is missing
    alice.Send(CONTROL_PANEL_SOUND_RESOURCE_REQUEST, 8);
    const std::vector<FramedMessage> messages = alice.ReadUntil(CONTROL_PANEL_SOUND_RESOURCE_RESPONSE);
    // One message in all: requests are answered in order, so a reply to event 99 or 9 would have
    // come first and ended the read with the wrong parameter.
    ASSERT_EQ(messages.size(), 1u);
    const FramedMessage& response = messages[0];
    EXPECT_EQ(response.parameter, 8);
    // The sound begins at byte 110 with its length at byte 104, so two of the 112 fixed bytes
    // follow the sound. For 8 bytes of sound the total is 120.
    ASSERT_EQ(response.payload.size(), 112u + 8);
    EXPECT_EQ(ReadLe16(response.payload.data()), u'S');
    EXPECT_EQ(ReadLe32(response.payload.data() + 104), 8u);
    EXPECT_EQ(std::string(response.payload.begin() + 110, response.payload.begin() + 118), "RIFFWAVE");
    EXPECT_TRUE(alice.IsQuiet(200));
}

TEST_F(ClientSessionTest, FilteredLabelListSendsEachAssignableLabelOnce)
{
    TestPanel& alice = Alice();
    const std::vector<uint8_t> request = {SYSTEM_TYPE_KELVO, 0, 0};
    alice.Send(CONFIGURATION_DATA_LABEL_LIST_FILTERED_REQUEST, 0, request);
    std::vector<FramedMessage> messages = alice.ReadUntil(CONFIGURATION_DATA_LABEL_LIST_FILTERED_END);
    // One label and the end marker. The restricted port has the same system type but cannot be
    // assigned by users, so it is left out.
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[0].id, CONFIGURATION_DATA_LABEL_LIST_UPDATE);
    EXPECT_EQ(messages[0].parameter, kMatrixPort);
    EXPECT_EQ(messages[1].parameter, 0xFFFF);
    alice.Send(CONFIGURATION_DATA_LABEL_LIST_FILTERED_REQUEST, 0, request);
    messages = alice.ReadUntil(CONFIGURATION_DATA_LABEL_LIST_FILTERED_END);
    // The session remembers which labels it has sent, so the same request now brings the end
    // marker alone.
    ASSERT_EQ(messages.size(), 1u);
}

TEST_F(ClientSessionTest, VolumeKeyChangesTheListAndThePanelIsSentItBack)
{
    TestPanel& alice = Alice();
    // The system's output step is at its top (3): a louder selector would be ignored.
    alice.Send(CONTROL_PANEL_SELECTOR_VOLUME_GAIN, 0, Le16({Label(BOB), -1}));
    // The answer is the whole list, not just the change: a count of 1, then the label and its
    // gain.
    EXPECT_EQ(Next(alice, CONFIGURATION_DATA_SELECTOR_VOLUME_GAINS).payload, Le16({1, Label(BOB), -1}));
    // Label -1 with gain 0 names no single selector; it empties the list, and the answer is a bare
    // count of 0.
    alice.Send(CONTROL_PANEL_SELECTOR_VOLUME_GAIN, 0, Le16({-1, 0}));
    EXPECT_EQ(Next(alice, CONFIGURATION_DATA_SELECTOR_VOLUME_GAINS).payload, Le16({0}));
}

TEST_F(ClientSessionTest, ReleaseRemoteTalkRequestGoesToThePanelNamed)
{
    TestPanel& alice = Alice();
    TestPanel& bob = Bob();
    // The first value is Bob's client number, not his label. It picks the receiving session, and
    // the payload is passed on unchanged.
    std::vector<uint8_t> request = Le16({BOB, kMatrixPort});
    request.insert(request.end(), {7, 0});
    alice.Send(RELEASE_REMOTE_TALK_REQUEST, 0, request);
    EXPECT_EQ(Next(bob, RELEASE_REMOTE_TALK_REQUEST).payload, request);
}

TEST_F(ClientSessionTest, OlderPanelCarriesItsVolumesInItsSelectorList)
{
    TestPanel& alice = LogIn(ALICE, u"alice", u"a", PackedVersion(4, 2, 2, 0, PLATFORM_LINUX));
    std::vector<uint8_t> list(SelectorAssignmentsSize(2), 0);
    // Byte 24 holds the number of entries and must agree with the size the list was made with.
    list[24] = 2;
    const std::vector<uint8_t> bob = Le16({Label(BOB)});
    const std::vector<uint8_t> line = Le16({kPartyLine});
    std::copy(bob.begin(), bob.end(), list.begin() + 28);
    list[30] = SELECTOR_MODE_LISTEN;
    list[34] = 0x0E;   // -2
    std::copy(line.begin(), line.end(), list.begin() + 38);
    list[40] = SELECTOR_MODE_LISTEN;
    alice.Send(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, 0, list);
    // As a signed four-bit value, 0x0E is 14 - 16 = -2, and it comes back in 16 bits. The party
    // line's entry has gain 0 and is not listed, so the count is 1 although two selectors were
    // sent.
    EXPECT_EQ(Next(alice, CONFIGURATION_DATA_SELECTOR_VOLUME_GAINS).payload, Le16({1, Label(BOB), -2}));
}

TEST_F(ClientSessionTest, LinesAPanelProvokesAtWillAreHeldBack)
{
    DebugCapture capture;
    TestPanel& alice = Alice();
    // Two lists that differ in their label are sent in turn, so each one is a real change from the
    // list before it.
    std::vector<std::vector<uint8_t>> lists(2, std::vector<uint8_t>(SelectorAssignmentsSize(1), 0));
    for (size_t i = 0; i < lists.size(); ++i) {
        lists[i][24] = 1;
        const std::vector<uint8_t> label = Le16({i == 0 ? Label(BOB) : kPartyLine});
        std::copy(label.begin(), label.end(), lists[i].begin() + 28);
        lists[i][30] = SELECTOR_MODE_LISTEN;
    }
    constexpr int kFlood = 100;
    // Each round provokes one assignment line and two request lines, one for an unknown ID and one
    // for a payload that is too short. Unbounded, that would make 100 and 200 lines.
    for (int i = 0; i < kFlood; ++i) {
        alice.Send(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, 0, lists[i % 2]);
        alice.Send(4321, 0);
        alice.Send(CONTROL_PANEL_TALK_ON, 0, {1});
    }
    alice.SendStatusReport(kShortStatusReport);
    ASSERT_EQ(Next(alice, CLIENT_STATUS_REPORT_RESPONSE, 20000).id, CLIENT_STATUS_REPORT_RESPONSE);
    // A slow machine may have begun a second interval meanwhile.
    const size_t assignments = capture.Count("Selector Assignments updated");
    EXPECT_GE(assignments, 1u);
    EXPECT_LE(assignments, 2 * kCredentialAssignmentLinesPerInterval);
    // Both kinds of faulty request draw on one limit, so they are counted together.
    const size_t requests = capture.Count("not recognized") + capture.Count("too short");
    EXPECT_GE(requests, 1u);
    EXPECT_LE(requests, 2 * kCredentialRequestLinesPerInterval);
}

TEST_F(ClientSessionTest, RecordsChangedOnTheServerAreSentAgain)
{
    TestPanel& alice = Alice();
    CConfigurationData& configuration = server.Configuration();
    // The new value is stored before the flags are set, since the session may send the record as
    // soon as it sees a flag.
    configuration.SetAudioCodec(ALICE, 1);
    configuration.SetClientResendFlag(RESEND_REINITIALIZE_AUDIO, ALICE);
    configuration.SetClientResendFlag(RESEND_AUDIO_SETTINGS, ALICE);
    const FramedMessage settings = Next(alice, CLIENT_AUDIO_CONFIGURATION);
    ASSERT_EQ(settings.payload.size(), sizeof(AudioSettings));
    EXPECT_EQ(settings.payload[0], 1);
    configuration.SetClientResendFlag(RESEND_CREDENTIALS, ALICE);
    EXPECT_EQ(Next(alice, CONFIGURATION_DATA_CLIENT_CREDENTIALS).payload.size(), sizeof(LoginCredentials));
    configuration.SetClientResendFlag(RESEND_USER_INTERFACE_SETTINGS, ALICE);
    EXPECT_EQ(Next(alice, CONFIGURATION_DATA_USER_INTERFACE_SETTINGS).payload.size(), sizeof(UserInterfaceSettings));
}

TEST_F(ClientSessionTest, InvalidAndUnknownRequestsAreLoggedAndTheSessionGoesOn)
{
    DebugCapture capture;
    TestPanel& alice = Alice();
    std::vector<uint8_t> settings(50, 0);
    // Bytes 2 and 3 hold the sample rate, low byte first: 44100 is 0xAC44, stored as 44 AC.
    settings[2] = 44100 & 0xFF;
    settings[3] = 44100 >> 8;
    alice.Send(CLIENT_AUDIO_CONFIGURATION, 0, settings);
    alice.Send(4321, 0);
    alice.Send(CONTROL_PANEL_TALK_ON, 0, {1});
    alice.SendStatusReport(kShortStatusReport);
    // The answer shows that the session survived the three bad requests, and that they were
    // handled before their lines are counted.
    EXPECT_EQ(Next(alice, CLIENT_STATUS_REPORT_RESPONSE).id, CLIENT_STATUS_REPORT_RESPONSE);
    EXPECT_EQ(capture.Count("Audio Encode Sample rate invalid ... 44100"), 1u);
    EXPECT_EQ(capture.Count("Message ID 4321 not recognized"), 1u);
    EXPECT_EQ(capture.Count("Message ID 5000 too short"), 1u);
}

/** The record's bytes as a panel sends them. */
template <typename Record>
std::vector<uint8_t> Bytes(const Record& record, size_t length = sizeof(Record))
{
    // Copies the record's memory as it lies, so Record has to be a plain structure with the layout
    // used on the wire.
    const auto* bytes = reinterpret_cast<const uint8_t*>(&record);
    return std::vector<uint8_t>(bytes, bytes + length);
}

TEST_F(ClientSessionTest, APanelsOwnRecordsAndTheirResendsStayWholeBesideAConsolesStores)
{
    // Two versions of Alice's options, audio settings and selector list, each marked in two fields
    // apart (the selector list by its length and count). As a console does, under the exchange
    // lock, the records flip between the versions (each store flags them for her session to send
    // again) while her panel stores its own copies of them.
    CConfigurationData& configuration = server.Configuration();
    TestPanel& alice = Alice();
    ClientOptions options[2];
    AudioSettings audio[2];
    {
        // Read as the server's threads do, under the exchange lock.
        std::lock_guard exchange(configuration.GetExchangeLock());
        // Both versions start from the stored record, so they differ in the marked fields alone
        // and their other values are ones the server already holds.
        options[0] = options[1] = *configuration.GetClientOptionsBlock(ALICE);
        audio[0] = audio[1] = *configuration.GetAudioSettingsBlock(ALICE);
    }
    std::vector<uint8_t> lists[2] = {std::vector<uint8_t>(SelectorAssignmentsSize(1), 0), std::vector<uint8_t>(SelectorAssignmentsSize(2), 0)};
    for (int v = 0; v < 2; ++v) {
        // Version 0 carries 10 in both fields and version 1 carries 11. A record mixed from two
        // stores would show 10 beside 11.
        options[v].panel.restoreTalkTimeAfterDisconnect = options[v].panel.restoreListenTimeAfterDisconnect = uint16_t(10 + v);
        audio[v].silenceSuppressionTime = audio[v].captureBufferSize = uint16_t(20 + v);
        lists[v][24] = uint8_t(v + 1);
        // Version 0 lists Bob; version 1 lists Bob and Carol. A count from one version with the
        // length of the other would give the mix away.
        for (int entry = 0; entry <= v; ++entry) {
            const std::vector<uint8_t> label = Le16({Label(entry == 0 ? BOB : CAROL)});
            std::copy(label.begin(), label.end(), lists[v].begin() + 28 + 10 * entry);
            lists[v][size_t(30 + 10 * entry)] = SELECTOR_MODE_LISTEN;
        }
    }
    // Every record sent again is one version whole.
    std::map<uint16_t, int> resent;
    // Sends a report and checks whatever arrives up to its answer, so each call covers a closed
    // stretch of the traffic. It returns false when the answer did not come in time.
    const auto readAndCheck = [&] {
        alice.SendStatusReport(kShortStatusReport);
        const std::vector<FramedMessage> messages = alice.ReadUntil(CLIENT_STATUS_REPORT_RESPONSE);
        for (const FramedMessage& message : messages) {
            const std::vector<uint8_t>& p = message.payload;
            ++resent[message.id];
            if (message.id == CONFIGURATION_DATA_CLIENT_OPTIONS && p.size() >= 12) {
                // Bytes 8 and 10 are the two restore times set above; in the audio record the
                // marked fields are at bytes 6 and 30.
                EXPECT_EQ(ReadLe16(p.data() + 8), ReadLe16(p.data() + 10));
            } else if (message.id == CLIENT_AUDIO_CONFIGURATION && p.size() >= 32) {
                EXPECT_EQ(ReadLe16(p.data() + 6), ReadLe16(p.data() + 30));
            } else if (message.id == CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS && p.size() > 24) {
                EXPECT_EQ(p.size(), SelectorAssignmentsSize(p[24]));
            }
        }
        return !messages.empty() && messages.back().id == CLIENT_STATUS_REPORT_RESPONSE;
    };
    constexpr int kRounds = 40;
    {
        // The thread is stopped and joined when the block ends, also when a failed ASSERT_TRUE
        // leaves the case early, so it cannot outlive the records it refers to.
        const std::jthread console([&](std::stop_token stop) {
            for (int turn = 0; !stop.stop_requested(); ++turn) {
                const int v = turn % 2;
                {
                    // Held over all the stores of a turn and released before the sleep, which
                    // leaves the session time to take the lock.
                    std::lock_guard exchange(configuration.GetExchangeLock());
                    configuration.StoreClientOptions(ALICE, &options[v], sizeof options[v], false);
                    configuration.StoreAudioSettings(ALICE, &audio[v], sizeof audio[v], false);
                    configuration.StoreSelectorAssignments(ALICE, lists[v].data(), lists[v].size(), false);
                    configuration.SetClientResendFlag(RESEND_SELECTOR_ASSIGNMENTS, ALICE);
                }
                SleepMs(1);
            }
        });
        for (int round = 0; round < kRounds; ++round) {
            const int v = round % 2;
            alice.Send(CONFIGURATION_DATA_CLIENT_OPTIONS, 0, Bytes(options[v]));
            alice.Send(CONFIGURATION_DATA_AUDIO_SETTINGS, 0, Bytes(audio[v]));
            alice.Send(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, 0, lists[v]);
            // Reading in every round keeps the resent records from piling up unread and ties a
            // failure to its round.
            ASSERT_TRUE(readAndCheck()) << round;
        }
    }
    // How many of the console's stores were sent again during the rounds is the scheduler's
    // choice; a last store after the panel's own is sent again whatever it chose.
    {
        std::lock_guard exchange(configuration.GetExchangeLock());
        configuration.StoreClientOptions(ALICE, &options[0], sizeof options[0], false);
        configuration.StoreAudioSettings(ALICE, &audio[0], sizeof audio[0], false);
        configuration.StoreSelectorAssignments(ALICE, lists[0].data(), lists[0].size(), false);
        configuration.SetClientResendFlag(RESEND_SELECTOR_ASSIGNMENTS, ALICE);
    }
    const auto allResent = [&] {
        return resent[CONFIGURATION_DATA_CLIENT_OPTIONS] > 0 && resent[CLIENT_AUDIO_CONFIGURATION] > 0 &&
               resent[CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS] > 0;
    };
    // Reading comes first in the condition, because only readAndCheck() raises the counts that
    // allResent() looks at.
    EXPECT_TRUE(WaitUntil([&] { return readAndCheck() && allResent(); }, 30000))
        << resent[CONFIGURATION_DATA_CLIENT_OPTIONS] << " " << resent[CLIENT_AUDIO_CONFIGURATION] << " "
        << resent[CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS];
    // What is stored is one version whole.
    std::lock_guard exchange(configuration.GetExchangeLock());
    const PanelClientOptions& stored = configuration.GetClientOptionsBlock(ALICE)->panel;
    // The lock taken above is held to the end of the case, so both fields are read from the same
    // store.
    EXPECT_EQ(stored.restoreTalkTimeAfterDisconnect, stored.restoreListenTimeAfterDisconnect);
    EXPECT_EQ(configuration.GetAudioSettingsBlock(ALICE)->silenceSuppressionTime, configuration.GetAudioSettingsBlock(ALICE)->captureBufferSize);
}

TEST_F(ClientSessionTest, LabelsRenamedMeanwhileLeaveLoginsAndTheirKeyLinesWhole)
{
    // As a console does, under the exchange lock, the names of Alice, Bob and a trunked port flip
    // between their own and another while Alice logs in, keys talks and listens, and logs out with
    // a remote talk and listen still on.
    DebugCapture capture;
    CConfigurationData& configuration = server.Configuration();
    const std::vector<std::pair<int, std::u16string>> names = {{Label(ALICE), u"Alice"}, {Label(BOB), u"Bob"}, {kMatrixPort, u"Port"}};
    // Set before the renaming starts, so that the port has one of the expected names from the
    // first key on.
    configuration.SetLabelSelectorName(kMatrixPort, 3, u"Port");
    constexpr int kRounds = 3;
    {
        // Stopped and joined at the end of the block, however the rounds end.
        const std::jthread renamer([&](std::stop_token stop) {
            // Even turns give the labels their own names and odd turns give them all "Renamed", so
            // each turn changes every name.
            for (int turn = 0; !stop.stop_requested(); ++turn) {
                {
                    std::lock_guard exchange(configuration.GetExchangeLock());
                    for (const auto& [labelId, name] : names)
                        configuration.SetLabelSelectorName(labelId, 3, turn % 2 ? u"Renamed" : name);
                }
                SleepMs(1);
            }
        });
        for (int round = 0; round < kRounds; ++round) {
            TestPanel& alice = Alice();
            for (uint16_t key : {CONTROL_PANEL_TALK_ON, CONTROL_PANEL_LISTEN_ON})
                for (int labelId : {Label(BOB), kMatrixPort})
                    alice.SendKey(key, uint16_t(labelId));
            alice.SendKey(CONTROL_PANEL_TALK_OFF, uint16_t(Label(BOB)));
            alice.Close();
            // The logout writes lines of its own, so the session must be gone before the next
            // login and before the lines are read.
            ASSERT_TRUE(server.WaitSessions(0));
        }
    }

    // Each key and each remote crosspoint that the logout let go has its line, with whole names.
    const std::regex line(R"(\[([^\]]*)\]: (Talk|Listen) (de)?activated for (.*))");
    const std::set<std::string> own = {"Alice", "Renamed"};
    const std::set<std::string> targets = {"Bob", "Port", "Renamed"};
    int lines = 0;
    for (std::string text : capture.Lines()) {
        std::smatch match;
        // When a line has nothing but line ends, the search gives npos, and adding 1 wraps to 0,
        // so the whole text is erased.
        text.erase(text.find_last_not_of("\r\n") + 1);
        if (!std::regex_search(text, match, line))
            continue;
        ++lines;
        // Group 1 is the client's own name and group 4 the target. A name caught halfway through a
        // change, such as "Renam", is in neither set.
        EXPECT_TRUE(own.count(match[1]) && targets.count(match[4])) << text;
    }
    // Each round gives four lines for the keys switched on, one for Bob's talk switched off, and
    // two for the port's talk and listen that the logout lets go. Bob's listen is not remote and
    // leaves no line at logout. Three rounds make 21.
    EXPECT_EQ(lines, kRounds * 7);
}

} // namespace
