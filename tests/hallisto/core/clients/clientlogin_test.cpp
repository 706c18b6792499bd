// Client login over real TCP sessions: the acceptance sequences, the refusals, anonymous and
// domain logins, logout and a new login, and the end of every session when the server stops.

#include "common/applicationids.h"
#include "common/connectionthread.h"
#include "common/debugfilter.h"
#include "common/domainloginkey.h"
#include "common/messageframe.h"
#include "common/softwareversion.h"
#include "common/clientmessages.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "support/clientsessionserver.h"
#include "support/debugcapture.h"
#include "support/inprocessserver.h"
#include "support/panelkeepalive.h"
#include "support/testpanel.h"

#include <gtest/gtest.h>

#include "platform/clock.h"

#include <algorithm>
#include <memory>
#include <utility>

namespace {

// Each case starts a server of its own with a small set of clients, connects panels to it over
// loopback sockets and checks the exact messages, refusal codes and server state that a login
// leaves behind. The fixture builds the server from one shared configuration, and its helpers take
// a panel from connection to login outcome. Talk and listen sets, online clients and statistics
// are reached through global functions rather than the fixture, so cases that fill the talk sets
// empty them again. Before a case reuses a client or looks at what a logout left, it waits until
// the session count has dropped.
enum TestClients { ALICE = 0, BOB = 1, GATE = 2, DORA = 3, GUEST_4 = 4, GUEST_5 = 5, EVE = 6, NOBODY = 7, HIGH_GATE = 250 };
constexpr int kCrewLabel = 10500;

const uint32_t kLinuxCurrent = PackedVersion(5, 6, 1, 1, PLATFORM_LINUX);

/** A field of a packed record by value: such fields are never bound to references. */
template <typename T>
T Copy(T value)
{
    // The gtest macros take their operands by const reference, which a possibly misaligned packed
    // field does not allow; they get this returned temporary instead.
    return value;
}

/** Each message's ID, parameter and payload size, in order. */
using Shape = std::vector<std::tuple<uint16_t, uint16_t, size_t>>;

// Leaves out the payload bytes so that a whole sequence can be compared at once. Entry i describes
// message i, which lets a case find a message in the shape and then read its payload from the
// original list.
Shape ShapeOf(const std::vector<FramedMessage>& messages)
{
    Shape shape;
    for (const auto& message : messages)
        shape.emplace_back(message.id, message.parameter, message.payload.size());
    return shape;
}

// Reads a fixed-width, little-endian UTF-16 field up to its first zero unit, or whole if it has
// none. There is no bounds check: the payload must hold offset + 2 * units bytes, so offset 8 with
// 21 units needs at least 50.
std::u16string TextAt(const std::vector<uint8_t>& payload, size_t offset, size_t units)
{
    std::u16string text;
    for (size_t i = 0; i < units; ++i) {
        const char16_t unit = char16_t(ReadLe16(payload.data() + offset + 2 * i));
        if (unit == 0)
            break;
        text.push_back(unit);
    }
    return text;
}

// The clients differ in the one property a case needs: two share the password "guest" for
// anonymous logins, one is disabled, one uses domain authentication and one has index 250. The
// expected sizes and counts of the acceptance sequence follow from Alice's entries, so a selector
// or gain added here changes that case as well.
std::unique_ptr<CConfigurationData> MakeTestConfiguration()
{
    auto configuration = std::make_unique<CConfigurationData>();
    CConfigurationData& c = *configuration;
    AddTestClient(c, {ALICE, 19, u"Alice Panel", u"alice", u"secret"});
    AddTestClient(c, {BOB, 10, u"Bob Panel", u"bob", u"pw"});
    AddTestClient(c, {GATE, 50, u"Gate", u"gate", u"gpw"});
    AddTestClient(c, {DORA, 10, u"Dora", u"dora", u"d"});
    AddTestClient(c, {GUEST_4, 10, u"Guest 4", u"guest4", u"guest", LABEL_OPTION_ALLOW_ANONYMOUS_LOGIN});
    AddTestClient(c, {GUEST_5, 10, u"Guest 5", u"guest5", u"guest", LABEL_OPTION_ALLOW_ANONYMOUS_LOGIN});
    AddTestClient(c, {EVE, 10, u"Eve", u"Eve", u"", LABEL_OPTION_USE_DOMAIN_AUTHENTICATION});
    // An empty name and password on purpose: a login with empty credentials would find this label
    // if the server compared them like others, and must still be refused.
    AddTestClient(c, {NOBODY, 10, u"Nobody", u"", u""});
    AddTestClient(c, {HIGH_GATE, 50, u"High Gate", u"high", u"hpw"});
    // Dora's credentials stay valid, so a refusal of her login can come from the disabled label
    // alone.
    c.SetLabelDisabled(TestLabelId(DORA), true);
    AddTestPartyLine(c, kCrewLabel, 0, u"Crew");
    // These two selectors are why Alice's sequence carries label updates for Bob and the party
    // line besides her own.
    AddTestSelector(c, ALICE, TestLabelId(BOB), SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN);
    AddTestSelector(c, ALICE, kCrewLabel, SELECTOR_MODE_LISTEN);
    // The single gain set for Alice; her gains message therefore holds one entry.
    c.SetSelectorVolumeGain(ALICE, TestLabelId(BOB), 2);
    c.SetSystemName(SYSTEM_TYPE_KELVO, 0, u"Matrix A");
    // Talks and listens get opposite rules: Alice's talks come back at any reconnect, while her
    // listens depend on a restore time of 0 s. The restore cases rest on this difference.
    c.SetAlwaysRestoreTalksOnReconnect(ALICE, true);
    c.SetAlwaysRestoreListensOnReconnect(ALICE, false);
    c.SetRestoreListenTimeAfterDisconnect(ALICE, 0);
    return configuration;
}

// gtest creates a new fixture for each case, so configuration changes made through the server do
// not reach the next one. Panels are locals of the case bodies and are gone before the server
// member is destroyed.
class ClientLoginTest : public ::testing::Test {
protected:
    ClientSessionServer server{MakeTestConfiguration()};

    // A failed connection is recorded but does not stop the case; callers have to check the
    // outcome. No keep-alive is started, so this suits cases that finish with the session quickly.
    TestPanel::LoginOutcome LogIn(TestPanel& panel, uint32_t applicationId, uint32_t version, std::u16string name,
                                  std::u16string password)
    {
        EXPECT_TRUE(panel.Connect(server.Port()));
        return panel.LogIn(applicationId, version, {std::move(name), std::move(password)});
    }

    TestPanel::LoginOutcome LogInAlice(TestPanel& panel)
    {
        return LogIn(panel, APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent, u"alice", u"secret");
    }

    /**
     * A control panel logs in, keeping its session alive from its login request on, as panels do: a
     * busy machine may take longer over the login and what the case waits for than the session's
     * receive time-out. The keep-alive; null when the login was not accepted.
     */
    std::unique_ptr<PanelKeepAlive> LogInKeptAlive(TestPanel& panel, std::u16string name = u"alice",
                                                   std::u16string password = u"secret")
    {
        if (!panel.Connect(server.Port()))
            return nullptr;
        panel.SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent);
        panel.SendLogin({std::move(name), std::move(password)});
        // Started between sending the request and reading the answer, so that the wait for a slow
        // login is covered too. It works on the caller's panel: callers declare the result after
        // the panel, and reverse destruction then ends the keep-alive first.
        auto keepAlive = std::make_unique<PanelKeepAlive>(panel);
        // On a refusal the local keep-alive is destroyed on return, and the caller sees null just
        // as after a failed connection.
        return panel.ReadLogin(kKeptAnswerMs).accepted ? std::move(keepAlive) : nullptr;
    }

    /** The bound on an answer to a panel kept alive; reached only on failure. */
    static constexpr int kKeptAnswerMs = 60000;
};

// Compares the complete sequence, so a message added, dropped, moved or resized by the server
// fails the case.
TEST_F(ClientLoginTest, ControlPanelReceivesTheAcceptanceSequenceInOrder)
{
    TestPanel panel;
    const TestPanel::LoginOutcome login = LogInAlice(panel);
    ASSERT_TRUE(login.accepted);
    // The payload checks further down pick messages by their position here: 0 is the acceptance
    // and 9 the volume gains. An entry inserted before them shifts those indexes.
    const Shape expected = {
        {CLIENT_LOGIN_ACCEPTED, 0, 104},
        {CLIENT_AUDIO_CONFIGURATION, 0, 50},
        {CONFIGURATION_DATA_CLIENT_OPTIONS, 0, 250},
        {CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, 200},
        {CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, 200},
        {CONFIGURATION_DATA_LABEL_LIST_UPDATE, TestLabelId(ALICE), 300},
        {CONFIGURATION_DATA_LABEL_LIST_UPDATE, TestLabelId(BOB), 300},
        {CONFIGURATION_DATA_LABEL_LIST_UPDATE, kCrewLabel, 300},
        {CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, 0, 48},
        {CONFIGURATION_DATA_SELECTOR_VOLUME_GAINS, 0, 6},
        {ONLINE_LABELS_STATE, 0, 125},
        {CONNECTED_SYSTEMS_STATE, 0, 12},
        {CONFIGURATION_DATA_SYSTEM_LIST, 1, 100},
        {CLIENT_LOGIN_COMPLETE, 0, 0},
    };
    EXPECT_EQ(ShapeOf(login.messages), expected);

    const std::vector<uint8_t>& accepted = login.messages[0].payload;
    // Layout checked in the 104 bytes: version in bytes 0 to 3, client index in 4 and 5, label
    // type in 6 and 7, the name from byte 8 in 21 units, and zeros in the last 12 bytes from 92
    // on.
    EXPECT_EQ(ReadLe32(accepted.data()), ServerSoftwareVersion().Pack());
    EXPECT_EQ(ReadLe16(accepted.data() + 4), ALICE);
    EXPECT_EQ(ReadLe16(accepted.data() + 6), 19);
    EXPECT_EQ(TextAt(accepted, 8, 21), u"Alice Panel");
    EXPECT_EQ(std::vector<uint8_t>(accepted.begin() + 92, accepted.end()), std::vector<uint8_t>(12, 0));
    // The selector list goes as stored; the gains go in their own message to this version.
    const std::vector<uint8_t>& gains = login.messages[9].payload;
    // One count, then a label ID and a gain for each entry: 2 + 1 * 4 = 6 bytes, the size expected
    // above.
    EXPECT_EQ(ReadLe16(gains.data()), 1);
    EXPECT_EQ(ReadLe16(gains.data() + 2), TestLabelId(BOB));
    EXPECT_EQ(ReadLe16(gains.data() + 4), 2);
}

/** The label bit of a test client's label in the label sets. */
uint16_t LabelBit(int client)
{
    // Sets count labels from the first label ID, so label 10500 would be bit 500. The inverse,
    // first label ID plus bit, is what restored talks are checked against.
    return uint16_t(TestLabelId(client) - 10000);
}

// The same stored talk is restored in two ways. The current version gets a message with the 2-byte
// label ID; version 4.0.6 gets the whole set as a bitmap of 2500 bytes, room for 20000 labels.
TEST_F(ClientLoginTest, PublishedTalksAreRestoredInTheFormOfTheClientVersion)
{
    const struct {
        uint32_t version;
        uint16_t id, parameter;
        size_t size;
    } cases[] = {
        {kLinuxCurrent, TALK_LABEL_INDICATION, 0, 2},
        {PackedVersion(4, 0, 6, 0, PLATFORM_LINUX), TALK_LABEL_STATE, ALICE, 2500},
    };
    for (const auto& c : cases) {
        // Set before the login, as if left by an earlier session; the server reads the set while
        // it builds the acceptance sequence.
        GetActiveTalkLabels().Assign(ALICE, LabelBit(BOB), true);
        TestPanel panel;
        const auto login = LogIn(panel, APP_ID_CONTROL_PANEL_FOR_JAVA, c.version, u"alice", u"secret");
        ASSERT_TRUE(login.accepted);
        const Shape shape = ShapeOf(login.messages);
        const auto restore = std::find(shape.begin(), shape.end(), std::make_tuple(c.id, c.parameter, c.size));
        ASSERT_NE(restore, shape.end());
        // The restored talks come right after the connected systems, ahead of the system list and
        // the completion message.
        EXPECT_EQ(std::get<0>(*(restore - 1)), CONNECTED_SYSTEMS_STATE);
        const std::vector<uint8_t>& payload = login.messages[size_t(restore - shape.begin())].payload;
        // In the bitmap a label sits in byte bit / 8 under the mask 1 << (bit % 8): bit 11 would
        // be byte 1, value 8. Comparing the whole byte also shows that none of the seven
        // neighbouring labels is set.
        if (c.id == TALK_LABEL_INDICATION)
            EXPECT_EQ(ReadLe16(payload.data()), TestLabelId(BOB));
        else
            EXPECT_EQ(payload[LabelBit(BOB) / 8], 1 << (LabelBit(BOB) % 8));
        // Alice must be released before the next pass, or its login would be refused as already
        // logged on.
        panel.Close();
        ASSERT_TRUE(server.WaitSessions(0));
    }
    // The set outlives the session and the server's configuration; a talk left here would add a
    // message to Alice's sequence in a later case.
    GetActiveTalkLabels().Empty(ALICE);
}

TEST_F(ClientLoginTest, SequenceLongerThanTheClientQueueArrivesWholeAndInOrder)
{
    // 1300 talks to restore: the sequence is longer than the client's 1150-entry queue.
    constexpr uint16_t kFirstBit = 100, kTalks = 1300;
    // Fills bits 100 to 1399, one indication each, so that the sequence cannot fit into the queue
    // at once and has to be sent while the queue drains.
    for (uint16_t bit = kFirstBit; bit < kFirstBit + kTalks; ++bit)
        GetActiveTalkLabels().Assign(ALICE, bit, true);
    TestPanel panel;
    ASSERT_TRUE(panel.Connect(server.Port()));
    const auto login = panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent, {u"alice", u"secret"}, 10000);
    // Emptied before the first assertion on the outcome, since a failing ASSERT leaves the case
    // and would pass the 1300 talks on to the next one.
    GetActiveTalkLabels().Empty(ALICE);
    ASSERT_TRUE(login.accepted);
    std::vector<uint16_t> restored;
    for (const auto& message : login.messages)
        if (message.id == TALK_LABEL_INDICATION)
            restored.push_back(ReadLe16(message.payload.data()));
    ASSERT_EQ(restored.size(), kTalks);
    // Consecutive IDs prove order and completeness together: the first is the first label ID plus
    // 100, the last plus 1399, and a lost or swapped message shows at its index.
    for (uint16_t i = 0; i < kTalks; ++i)
        ASSERT_EQ(restored[i], kFirstLabelId + kFirstBit + i);
    // The messages queued after the long run must arrive too, and in their usual places at the
    // end.
    EXPECT_EQ(login.messages.back().id, CLIENT_LOGIN_COMPLETE);
    EXPECT_EQ(login.messages[login.messages.size() - 2].id, CONFIGURATION_DATA_SYSTEM_LIST);
}

// Works with listens, whose restore rule for Alice depends on time. The first login falls within
// that time and leaves the set filled; the second comes too late.
TEST_F(ClientLoginTest, TalksOutsideTheRestoreTimeAreForgotten)
{
    GetActiveListenLabels().Assign(ALICE, LabelBit(BOB), true);
    {
        TestPanel panel;
        ASSERT_TRUE(LogInAlice(panel).accepted);
    }
    ASSERT_TRUE(server.WaitSessions(0));
    // Alice's listens are not always restored, and their restore time of 0 s has passed after 600 ms.
    EXPECT_FALSE(GetActiveListenLabels().IsEmpty(ALICE));
    SleepMs(600);
    TestPanel panel;
    const auto login = LogInAlice(panel);
    ASSERT_TRUE(login.accepted);
    for (const auto& message : login.messages)
        EXPECT_NE(message.id, LISTEN_LABEL_INDICATION);
    // The late login clears the stored set itself and does not merely leave the indications out,
    // so a third login could not bring them back.
    EXPECT_TRUE(GetActiveListenLabels().IsEmpty(ALICE));
}

TEST_F(ClientLoginTest, PanelsThatTalkedToAClientAtItsLogoutSeeItBack)
{
    TestPanel bob;
    const auto keepAlive = LogInKeptAlive(bob, u"bob", u"pw");
    ASSERT_NE(keepAlive, nullptr);
    // Assigned after Bob's own login, so the talk is no part of his acceptance sequence, and
    // before Alice logs out, since the talks held at that moment decide who is told of her return.
    GetActiveTalkLabels().Assign(BOB, LabelBit(ALICE), true);
    {
        TestPanel alice;
        ASSERT_TRUE(LogInAlice(alice).accepted);
    }
    // One session remains, Bob's. Waiting for the count ensures that Alice's logout is complete
    // before she logs in again.
    ASSERT_TRUE(server.WaitSessions(1));
    TestPanel alice;
    ASSERT_TRUE(LogInAlice(alice).accepted);
    // Nothing else may reach Bob first: the next message he reads has to be the indication, with
    // Alice's label ID in little-endian order.
    const FramedMessage indication = bob.Read(kKeptAnswerMs);
    EXPECT_EQ(indication.id, TALK_LABEL_INDICATION);
    EXPECT_EQ(indication.payload, std::vector<uint8_t>({uint8_t(TestLabelId(ALICE)), uint8_t(TestLabelId(ALICE) >> 8)}));
    GetActiveTalkLabels().Empty(BOB);
}

// A device interface gets no labels, selectors or online states, and at this version 100 bytes of
// client options instead of a current panel's 250. Builds 78 and 79 stand on either side of the
// limit from which the debug filter is sent.
TEST_F(ClientLoginTest, DeviceInterfaceGetsTheShortSequenceAndWindowsClientsTheDebugFilter)
{
    const DebugFilterWords filters = GetDebugFilter().GetFilters();
    // The filter's length is whatever the process has set, so the expected size is computed: 4
    // bytes a word, with the word count as the message parameter.
    const size_t filterBytes = size_t(filters.count) * 4;
    const struct {
        uint16_t build;
        Shape expected;
    } cases[] = {
        {79, {{CLIENT_LOGIN_ACCEPTED, 0, 104}, {CLIENT_DEBUG_FILTER, uint16_t(filters.count), filterBytes},
              {CLIENT_AUDIO_CONFIGURATION, 0, 50}, {CONFIGURATION_DATA_CLIENT_OPTIONS, 0, 100},
              {CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, 200}, {CLIENT_LOGIN_COMPLETE, 0, 0}}},
        {78, {{CLIENT_LOGIN_ACCEPTED, 0, 104}, {CLIENT_AUDIO_CONFIGURATION, 0, 50},
              {CONFIGURATION_DATA_CLIENT_OPTIONS, 0, 100}, {CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, 200},
              {CLIENT_LOGIN_COMPLETE, 0, 0}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.build);
        TestPanel panel;
        const auto login =
            LogIn(panel, APP_ID_DEVICE_INTERFACE, PackedVersion(3, 0, 0, c.build, PLATFORM_WINDOWS_X86), u"gate", u"gpw");
        EXPECT_TRUE(login.accepted);
        EXPECT_EQ(ShapeOf(login.messages), c.expected);
        panel.Close();
        ASSERT_TRUE(server.WaitSessions(0));
    }
}

TEST_F(ClientLoginTest, RefusalsGiveTheirOneByteReason)
{
    // Reasons are written as numbers to pin the values on the wire: 1 for credentials, 3 for the
    // version, 4 for a disabled label, 5 for an application that does not fit the label's type.
    // None of the rows uses the password "guest", which could end on an anonymous label. Version
    // 3.0.0 is accepted for the device at index 2 in the case above, so in the row for index 250
    // the index makes the difference.
    const struct {
        const char* what;
        uint32_t applicationId;
        uint32_t version;
        std::u16string name, password;
        int reason;
    } cases[] = {
        {"wrong password", APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent, u"alice", u"wrong", 1},
        {"unknown name", APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent, u"mallory", u"secret", 1},
        {"empty credentials match no label", APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent, u"", u"", 1},
        {"incompatible version", APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(3, 9, 0, 0, PLATFORM_LINUX), u"alice", u"secret", 3},
        {"disabled label", APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent, u"dora", u"d", 4},
        {"version 3 client on index 250", APP_ID_DEVICE_INTERFACE, PackedVersion(3, 0, 0, 90, PLATFORM_LINUX), u"high", u"hpw", 3},
        {"panel application on a device interface", APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent, u"gate", u"gpw", 5},
        {"device application on a panel", APP_ID_DEVICE_INTERFACE, PackedVersion(4, 0, 0, 0, PLATFORM_LINUX), u"alice", u"secret", 5},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TestPanel panel;
        const auto login = LogIn(panel, c.applicationId, c.version, c.name, c.password);
        EXPECT_FALSE(login.accepted);
        EXPECT_EQ(login.refusal, c.reason);
        // The reason is the sole message: no part of the acceptance sequence may go out before the
        // login is decided. The ASSERT also guards the access to the first message.
        ASSERT_EQ(login.messages.size(), 1u);
        EXPECT_EQ(login.messages[0].payload.size(), 1u);
    }
}

TEST_F(ClientLoginTest, PanelLabelTakesTheTypeOfThePlatformItRunsOn)
{
    // The order of the rows matters. Windows gives type 12 whether or not the panel asks for it,
    // iOS 16 and Android 17; the last row asks for 14 on Linux and still finds the 17 left by the
    // Android login.
    const struct {
        uint32_t applicationId;
        uint32_t version;
        uint8_t requested;
        uint16_t type;
    } cases[] = {
        {APP_ID_CONTROL_PANEL_FOR_WINDOWS, PackedVersion(5, 6, 1, 1, PLATFORM_WINDOWS_X86), 12, 12},
        {APP_ID_CONTROL_PANEL_FOR_WINDOWS, PackedVersion(5, 6, 1, 1, PLATFORM_WINDOWS_X86), 0, 12},
        {APP_ID_IOS_CLIENT, PackedVersion(5, 6, 1, 1, PLATFORM_IOS), 0, 16},
        {APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_ANDROID), 0, 17},
        {APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent, 14, 17},
    };
    // Each login keeps the type the previous one left when its platform names none.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.type);
        TestPanel panel;
        ASSERT_TRUE(panel.Connect(server.Port()));
        panel.SendApplicationId(c.applicationId, c.version);
        TestPanel::Login request(u"bob", u"pw");
        // The version field of the login request carries the type the panel asks for; the software
        // version went out with the application ID.
        request.version = c.requested;
        const auto login = panel.LogIn(request);
        ASSERT_TRUE(login.accepted);
        EXPECT_EQ(ReadLe16(login.messages[0].payload.data() + 6), c.type);
        panel.Close();
        ASSERT_TRUE(server.WaitSessions(0));
    }
}

TEST_F(ClientLoginTest, SecondConcurrentLoginIsRefusedAndAFailedOneLeavesTheSessionOpen)
{
    // Stays in scope to the end, so its session holds Alice while the second panel tries.
    TestPanel first;
    ASSERT_TRUE(LogInAlice(first).accepted);
    TestPanel second;
    EXPECT_EQ(LogInAlice(second).refusal, LOGIN_REFUSED_ALREADY_LOGGED_ON);
    // The refused session may try again, here as another client.
    EXPECT_TRUE(second.LogIn({u"bob", u"pw"}).accepted);
}

// Six refusals on one connection, three for each of two reasons, must give one log line per
// reason: repeats are suppressed, but a change of reason is still logged.
TEST_F(ClientLoginTest, AlreadyLoggedOnAndSuspensionAreLoggedOncePerBurst)
{
    TestPanel first;
    const auto keepAlive = LogInKeptAlive(first);
    ASSERT_NE(keepAlive, nullptr);
    // Created after the first login, so the lines counted belong to the second panel's attempts.
    DebugCapture capture;
    TestPanel second;
    ASSERT_TRUE(second.Connect(server.Port()));
    second.SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(second.LogIn({u"alice", u"secret"}).refusal, LOGIN_REFUSED_ALREADY_LOGGED_ON);
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(second.LogIn({u"dora", u"d"}).refusal, LOGIN_REFUSED_DISABLED);
    EXPECT_EQ(capture.Count("Client login rejected due to client already being logged on"), 1u);
    EXPECT_EQ(capture.Count("Client login rejected due to suspension of login priveleges"), 1u);
}

// Neither name belongs to a label, so the password alone selects among the anonymous ones. They
// are taken in index order: Carol gets 4, and Dave gets 5 because 4 is in use.
TEST_F(ClientLoginTest, AnonymousLoginShowsTheLoginNameUntilLogout)
{
    TestPanel carol;
    const auto first = LogIn(carol, APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent, u"Carol", u"guest");
    ASSERT_TRUE(first.accepted);
    EXPECT_EQ(first.clientIndex, GUEST_4);
    EXPECT_EQ(TextAt(first.messages[0].payload, 8, 21), u"Carol");
    // A second login with the same password takes the next free anonymous label.
    TestPanel dave;
    const auto second = LogIn(dave, APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent, u"Dave", u"guest");
    ASSERT_TRUE(second.accepted);
    EXPECT_EQ(second.clientIndex, GUEST_5);

    carol.Close();
    dave.Close();
    // The label's own name returns when the session ends, not when the panel closes its socket, so
    // the names are read after both sessions are gone.
    ASSERT_TRUE(server.WaitSessions(0));
    EXPECT_EQ(server.Configuration().LabelDisplayName(GUEST_4, 0, true), u"Guest 4");
    EXPECT_EQ(server.Configuration().LabelDisplayName(GUEST_5, 0, true), u"Guest 5");
}

// Alice's label exists, but its password is "secret". The mismatch does not end the search:
// "guest" fits an anonymous label, and the login becomes that client instead of Alice.
TEST_F(ClientLoginTest, WrongPasswordForANameGoesOnToAFreeAnonymousLabel)
{
    TestPanel panel;
    const auto login = LogIn(panel, APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent, u"alice", u"guest");
    ASSERT_TRUE(login.accepted);
    EXPECT_EQ(login.clientIndex, GUEST_4);
}

TEST_F(ClientLoginTest, DomainLoginCarriesTheNameEncryptedForTheConnectionPort)
{
    TestPanel panel;
    ASSERT_TRUE(panel.Connect(server.Port()));
    panel.SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent);
    TestPanel::Login request(u"EVE", u"");
    // Encrypted for a neighbouring port, the field must be refused, which shows that a field made
    // for one connection does not work on another. The cast wraps 65535 + 1 to 0, still a
    // different port.
    const auto forOtherPort = EncryptDomainLoginField(u"EVE", uint16_t(panel.LocalPort() + 1));
    request.passwordField.assign(forOtherPort.begin(), forOtherPort.end());
    EXPECT_EQ(panel.LogIn(request).refusal, LOGIN_REFUSED_INVALID_CREDENTIALS);
    // The refusal left the connection open, so its local port is unchanged and the right field can
    // be tried on the same session. The name differs from the configured "Eve" in case and is
    // accepted nevertheless.
    const auto field = EncryptDomainLoginField(u"EVE", panel.LocalPort());
    request.passwordField.assign(field.begin(), field.end());
    const auto login = panel.LogIn(request);
    EXPECT_TRUE(login.accepted);
    EXPECT_EQ(login.clientIndex, EVE);
}

TEST_F(ClientLoginTest, LogoutReleasesTheClientAndANewLoginWorks)
{
    // The count is compared with its value before the login, not with zero.
    const uint16_t connected = GetConnectedClientCount();
    {
        TestPanel panel;
        ASSERT_TRUE(LogInAlice(panel).accepted);
        // The answer to a report shows that the session has finished the login and handles
        // messages, so the online state can be read without a race.
        panel.SendStatusReport(std::vector<uint8_t>(16, 0));
        ASSERT_EQ(panel.Read().id, CLIENT_STATUS_REPORT_RESPONSE);
        EXPECT_TRUE(GetOnlineClients().Test(ALICE));
        EXPECT_EQ(GetConnectedClientCount(), connected + 1);
        EXPECT_EQ(GetClientStatistics().GetRecord(ALICE).flags & kClientStatisticsConnected, kClientStatisticsConnected);
    }
    // The release runs on the server after the socket closes; the checks below hold once the
    // session is gone.
    ASSERT_TRUE(server.WaitSessions(0));
    EXPECT_FALSE(GetOnlineClients().Test(ALICE));
    EXPECT_EQ(GetConnectedClientCount(), connected);
    const ClientStatisticsRecord record = GetClientStatistics().GetRecord(ALICE);
    EXPECT_EQ(record.flags & kClientStatisticsConnected, 0);
    EXPECT_EQ(Copy(record.disconnectCount), 1u);
    EXPECT_NE(server.Configuration().GetLastConnectTime(ALICE), 0);
    // The port must hold neither a session nor a codec, so that the next login starts from a free
    // client.
    EXPECT_EQ(GetClientPort(ALICE)->GetSessionCount(), 0);
    EXPECT_EQ(GetClientPort(ALICE)->GetCodec(), nullptr);

    TestPanel again;
    EXPECT_TRUE(LogInAlice(again).accepted);
}

TEST_F(ClientLoginTest, StatusReportsOfEveryKnownSizeAreAnswered)
{
    TestPanel panel;
    const auto keepAlive = LogInKeptAlive(panel);
    ASSERT_NE(keepAlive, nullptr);
    for (size_t size : {16, 18, 20, 24, 40, 48}) {
        SCOPED_TRACE(size);
        panel.SendStatusReport(std::vector<uint8_t>(size, 0));
        const FramedMessage answer = panel.Read(kKeptAnswerMs);
        EXPECT_EQ(answer.id, CLIENT_STATUS_REPORT_RESPONSE);
        EXPECT_EQ(answer.payload.size(), 16u);
    }
    // Any other size is taken as a sign of life only: the answer to the next request comes first.
    panel.SendStatusReport(std::vector<uint8_t>(36, 0xAA));
    // Proves the missing answer without waiting for a time-out: requests are answered in order, so
    // a reply to the 36-byte report would show up before the end of this label list.
    panel.Send(CONFIGURATION_DATA_LABEL_LIST_FILTERED_REQUEST, 0, {SYSTEM_TYPE_KELVO, 0, 0});
    const std::vector<FramedMessage> next = panel.ReadUntil(CONFIGURATION_DATA_LABEL_LIST_FILTERED_END, kKeptAnswerMs);
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(next.back().id, CONFIGURATION_DATA_LABEL_LIST_FILTERED_END);
    for (const FramedMessage& message : next)
        EXPECT_NE(message.id, CLIENT_STATUS_REPORT_RESPONSE);
}

TEST_F(ClientLoginTest, StatusReportFillsTheStatisticsRecord)
{
    TestPanel panel;
    const auto keepAlive = LogInKeptAlive(panel);
    ASSERT_NE(keepAlive, nullptr);
    // Four 32-bit words and 8 more bytes make 24, one of the known sizes. In the tail, byte 16 is
    // the CPU load 35, bytes 18 and 19 the jitter 30, bytes 20 and 21 the buffer size 60, and byte
    // 22 the battery level 80.
    std::vector<uint8_t> report = Concat({Le32(100), Le32(7), Le32(5000), Le32(6000)});
    report.insert(report.end(), {35, 12, 30, 0, 60, 0, 80, 2});
    panel.SendStatusReport(report);
    // The answer is awaited first because the record is filled on the session's thread while it
    // handles the report.
    ASSERT_EQ(panel.Read(kKeptAnswerMs).id, CLIENT_STATUS_REPORT_RESPONSE);
    const ClientStatisticsRecord record = GetClientStatistics().GetRecord(ALICE);
    EXPECT_EQ(Copy(record.clientPacketsReceived), 100u);
    EXPECT_EQ(Copy(record.clientPacketsLost), 7u);
    EXPECT_EQ(Copy(record.clientSendBytes), 6000u);
    EXPECT_EQ(record.systemCpu, 35);
    EXPECT_EQ(Copy(record.clientJitter), 30);
    EXPECT_EQ(Copy(record.clientJitterBufferSize), 60);
    EXPECT_EQ(record.batteryLevel, 80);
    EXPECT_EQ(GetClientPort(ALICE)->GetLastBatteryLevel(), 80);
}

TEST_F(ClientLoginTest, MessagesBeforeLoginAreDroppedAndOnlyTheRequestOf108BytesCounts)
{
    TestPanel panel;
    ASSERT_TRUE(panel.Connect(server.Port()));
    panel.SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent);
    panel.SendStatusReport(std::vector<uint8_t>(16, 0));
    // Correct credentials in a request of 104 bytes: the length alone makes the server drop it,
    // without a refusal. The full-size request on the same connection then succeeds.
    panel.SendLogin({u"alice", u"secret"}, 104);
    EXPECT_TRUE(panel.IsQuiet(300));
    EXPECT_TRUE(panel.LogIn({u"alice", u"secret"}).accepted);
}

TEST_F(ClientLoginTest, StoppingTheServerClosesEverySession)
{
    TestPanel bound;
    ASSERT_TRUE(LogInAlice(bound).accepted);
    TestPanel unbound;
    ASSERT_TRUE(unbound.Connect(server.Port()));
    unbound.SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent);
    // A connection that has sent just its application ID counts as a session too, so the shutdown
    // has to find both kinds.
    ASSERT_TRUE(server.WaitSessions(2));

    EXPECT_TRUE(server.ShutDownSessions());
    EXPECT_TRUE(bound.WaitClosed());
    EXPECT_TRUE(unbound.WaitClosed());
    // New sessions are refused until the services start again.
    TestPanel late;
    // The connection itself still succeeds; the refusal shows as the server closing it.
    ASSERT_TRUE(late.Connect(server.Port()));
    late.SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent);
    EXPECT_TRUE(late.WaitClosed());
}

// Runs the complete server instead of the fixture's session server, to show that its data port
// 1000 leads to the same login handling.
TEST(RunningServerLoginTest, DataPortServesClientSessionsUntilTheServerStops)
{
    InProcessServer server;
    server.Start();
    ASSERT_TRUE(server.WaitUntilRunning());
    TestPanel panel;
    ASSERT_TRUE(panel.Connect(1000));
    // The default configuration has no clients.
    EXPECT_EQ(panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinuxCurrent, {u"alice", u"secret"}).refusal,
              LOGIN_REFUSED_INVALID_CREDENTIALS);
    server.Stop();
    EXPECT_TRUE(panel.WaitClosed());
}

#if !defined(__SANITIZE_THREAD__)
// The configuration is written without a lock while sessions read it, which the thread
// sanitizer reports; the rule is tested in the plain build.
TEST_F(ClientLoginTest, SessionOfALabelDisabledWhileConnectedIsClosed)
{
    TestPanel panel;
    ASSERT_TRUE(LogInAlice(panel).accepted);
    // The panel sends nothing after this change; the session has to notice it and close by itself.
    server.Configuration().SetLabelDisabled(TestLabelId(ALICE), true);
    EXPECT_TRUE(panel.WaitClosed());
}

// A logged-in session with nothing due sleeps until the keep-alive; what other threads change
// for it wakes it before then.
TEST_F(ClientLoginTest, ChangesOfOtherThreadsReachASleepingSessionAtOnce)
{
    TestPanel panel;
    const TestPanel::LoginOutcome login = LogInAlice(panel);
    ASSERT_TRUE(login.accepted);
    // Lets the session go to sleep with nothing unread on the panel, so the next message can only
    // come from the change below.
    ASSERT_TRUE(panel.IsQuiet(100));
    // Taken before the change, so the measured time includes all of the wake-up. Staying under the
    // keep-alive interval shows that the session was woken and did not find the change at its next
    // regular turn.
    uint64_t changed = MonotonicMs64();
    server.Configuration().SetClientResendFlag(RESEND_AUDIO_SETTINGS, login.clientIndex);
    EXPECT_EQ(panel.Read().id, CLIENT_AUDIO_CONFIGURATION);
    EXPECT_LT(MonotonicMs64() - changed, CConnectionThread::kKeepAliveIntervalMs);

    // The resent settings woke the session; it has to be asleep again before the second change is
    // timed.
    ASSERT_TRUE(panel.IsQuiet(100));
    changed = MonotonicMs64();
    server.Configuration().SetLabelDisabled(TestLabelId(ALICE), true);
    EXPECT_TRUE(panel.WaitClosed());
    EXPECT_LT(MonotonicMs64() - changed, CConnectionThread::kKeepAliveIntervalMs);
}
#endif

} // namespace
