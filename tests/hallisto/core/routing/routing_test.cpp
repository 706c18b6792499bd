// Crosspoints and their resolution, driven through data-processing turns: who hears whom, with
// which gains, who is notified of a call or asked to activate, the automatic crosspoints of
// devices and the volume keys of panels.

#include "common/softwareversion.h"
#include "common/clientmessages.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/routing/controlmutex.h"
#include "support/clientportfixture.h"
#include "support/clientsessionserver.h"
#include "support/configurationfixture.h"
#include "support/debugcapture.h"
#include "support/fakeclock.h"
#include "support/testpanel.h"

#include <functional>

namespace {

// Client indices, running from 0 without gaps because LogInAll() loops from ALICE to KYR. A client
// added after KYR would not be logged in unless the loops are changed too.
enum Clients {
    ALICE = 0,
    BOB = 1,
    CAROL = 2,   // an IFB destination
    DAVE = 3,
    LINE = 4,    // SIP device
    GATE = 5,    // device interface
    RADIO = 6,   // two-way radio interface
    TRUNK = 7,   // trunk port
    LOOP = 8,    // SIP device working as a party line
    DEVICE = 9,  // device interface with automatic crosspoints
    KYR = 10,    // trunk of the maker's matrices
};
constexpr int kPartyLine = 10500;
constexpr int kGroup = 10600;       // fixed group 0: Alice, Bob, Carol
constexpr int kMatrixPort = 10700;  // a port of a trunked matrix

const uint32_t kLinux = PackedVersion(5, 6, 1, 1, PLATFORM_LINUX);

int Label(int client)
{
    return TestLabelId(client);
}

// Configures one client of each kind that routing treats differently. The number after the index
// sets the kind: 10 for panels, 50 and 52 for device and radio interfaces, 53 and 54 for trunks,
// 100 for SIP devices. Tests press keys with Talk() and Listen(), which take effect on the sources
// in Resolve().
class RoutingTest : public ClientPortFixture {
public:
    RoutingTest()
    {
        AddTestClient(configuration, {ALICE, 10, u"Alice", u"alice", u"a"});
        AddTestClient(configuration, {BOB, 10, u"Bob", u"bob", u"b"});
        AddTestClient(configuration, {CAROL, 10, u"Carol", u"carol", u"c", LABEL_OPTION_IFB_DESTINATION});
        AddTestClient(configuration, {DAVE, 10, u"Dave", u"dave", u"d"});
        AddTestClient(configuration, {LINE, 100, u"Line", u"line", u"l"});
        AddTestClient(configuration, {GATE, 50, u"Gate", u"gate", u"g"});
        AddTestClient(configuration, {RADIO, 52, u"Radio", u"radio", u"r"});
        AddTestClient(configuration, {TRUNK, 54, u"Trunk", u"trunk", u"t"});
        AddTestClient(configuration, {LOOP, 100, u"Loop", u"loop", u"o", LABEL_OPTION_PARTY_LINE_OPERATION});
        AddTestClient(configuration, {DEVICE, 50, u"Device", u"device", u"v"});
        AddTestClient(configuration, {KYR, 53, u"Kyr", u"kyr", u"k"});
        AddTestPartyLine(configuration, kPartyLine, 0, u"Crew");
        AddTestFixedGroup(configuration, kGroup, 0, u"Stage", {ALICE, BOB, CAROL});
        // This label belongs to a matrix port and not to a client of the server, so tests can talk
        // to something that has no client port.
        const LabelInfo port = MakeFixtureLabel(kMatrixPort, SYSTEM_TYPE_KELVO, 0, 0, 5);
        configuration.StoreLabelInfo(kMatrixPort, &port, sizeof port);
        CreatePorts();
    }

    void LogInAll()
    {
        for (int client = ALICE; client <= KYR; ++client)
            LogIn(client, kLinux);
    }

    /** Everyone logged in and resolved, with the online states they were sent taken out. */
    void LogInAllAndSettle()
    {
        LogInAll();
        Resolve();
        // With the queues empty, a test can compare the complete list of messages that its own
        // action causes.
        for (int client = ALICE; client <= KYR; ++client)
            Drain(Port(client).GetQueue());
    }

    std::vector<int> SourcesOf(int client) { return Members(Port(client).GetSources()); }
};

// Who hears whom.

struct SourceCase {
    // Also used as the test's name, so it must be unique and made of letters, digits and
    // underscores.
    const char* name;
    std::function<void(RoutingTest&)> act;
    int listener;
    // Client indices in ascending order, whatever the order in which the case presses its keys.
    std::vector<int> sources;
};

void PrintTo(const SourceCase& c, std::ostream* os)
{
    *os << c.name;
}

class SourcesTest : public RoutingTest, public ::testing::WithParamInterface<SourceCase> {};

TEST_P(SourcesTest, ListenerHearsExactlyItsSources)
{
    LogInAll();
    // Runs with everyone logged in and before the turns, so a case sets keys and configuration in
    // one go unless it calls Resolve() itself.
    GetParam().act(*this);
    Resolve();
    EXPECT_EQ(SourcesOf(GetParam().listener), GetParam().sources);
    // Data processing has handed the resolved set to the mixer.
    EXPECT_EQ(Members(Port(GetParam().listener).GetMixerSources()), GetParam().sources);
}

const SourceCase kSourceCases[] = {
    {"TalkReachesTheClientTalkedTo", [](RoutingTest& t) { t.Talk(ALICE, Label(BOB)); }, BOB, {ALICE}},
    {"TalkerDoesNotHearItself", [](RoutingTest& t) { t.Talk(ALICE, Label(BOB)); }, ALICE, {}},
    {"ListenHearsTheClient", [](RoutingTest& t) { t.Listen(ALICE, Label(BOB)); }, ALICE, {BOB}},
    {"ClientIndexStandsForItsLabel", [](RoutingTest& t) { t.Listen(ALICE, BOB); }, ALICE, {BOB}},
    {"TalkToOwnLabelHearsItself", [](RoutingTest& t) { t.Talk(ALICE, Label(ALICE)); }, ALICE, {ALICE}},
    {"ForcedListen", [](RoutingTest& t) { t.configuration.SetForcedListen(ALICE, BOB, true); }, ALICE, {BOB}},
    {"ForcedListenOfItself", [](RoutingTest& t) { t.configuration.SetForcedListen(ALICE, ALICE, true); }, ALICE, {ALICE}},
    {"BlockedListenWins",
     [](RoutingTest& t) {
         // A block on the listener's side beats both ways of listening: Bob is selected by key and
         // Dave is forced, and neither is heard.
         t.Listen(ALICE, Label(BOB));
         t.configuration.SetForcedListen(ALICE, DAVE, true);
         t.configuration.SetBlockedListen(ALICE, BOB, true);
         t.configuration.SetBlockedListen(ALICE, DAVE, true);
     },
     ALICE, {}},
    {"BlockedTalkerIsNotHeard",
     [](RoutingTest& t) {
         // Here the other side opens the crosspoint. Alice's block holds against Bob's talk as
         // well.
         t.Talk(BOB, Label(ALICE));
         t.configuration.SetBlockedListen(ALICE, BOB, true);
     },
     ALICE, {}},
    {"IfbHearsOnlyItsTalkers",
     [](RoutingTest& t) {
         // Carol is an IFB destination, so Alice's talk replaces both the listen to Dave and the
         // forced listen to Bob.
         t.Listen(CAROL, Label(DAVE));
         t.configuration.SetForcedListen(CAROL, BOB, true);
         t.Talk(ALICE, Label(CAROL));
     },
     CAROL, {ALICE}},
    {"IfbWithoutTalkersHearsItsListens",
     [](RoutingTest& t) {
         // The same listens as in the case before but with no talker, so both count again: Bob is
         // forced and Dave is on a key.
         t.Listen(CAROL, Label(DAVE));
         t.configuration.SetForcedListen(CAROL, BOB, true);
     },
     CAROL, {BOB, DAVE}},
    {"IfbStillLosesBlockedTalkers",
     [](RoutingTest& t) {
         // The blocked list applies to an IFB's talkers too. Alice is removed and Dave remains.
         t.Talk(ALICE, Label(CAROL));
         t.Talk(DAVE, Label(CAROL));
         t.configuration.SetBlockedListen(CAROL, ALICE, true);
     },
     CAROL, {DAVE}},
    {"PartyLineJoinsTalkersAndListeners",
     [](RoutingTest& t) {
         // Neither client selects the other. The talk and the listen meet on the party line's
         // label.
         t.Talk(ALICE, kPartyLine);
         t.Listen(BOB, kPartyLine);
     },
     BOB, {ALICE}},
    {"PartyLineMemberHearsTheOthersOnly",
     [](RoutingTest& t) {
         // Alice's own talk is on the party line she listens to, yet she hears Bob alone.
         t.Talk(ALICE, kPartyLine);
         t.Listen(ALICE, kPartyLine);
         t.Talk(BOB, kPartyLine);
     },
     ALICE, {BOB}},
    {"ClientLabelWorkingAsPartyLine",
     [](RoutingTest& t) {
         // With the party line option, listening to Loop's label gives Bob those who talk to it,
         // not Loop itself.
         t.Talk(ALICE, Label(LOOP));
         t.Listen(BOB, Label(LOOP));
     },
     BOB, {ALICE}},
    {"TalkToFixedGroupReachesEveryMember", [](RoutingTest& t) { t.Talk(DAVE, kGroup); }, CAROL, {DAVE}},
    {"MemberTalkingToItsGroupDoesNotHearItself", [](RoutingTest& t) { t.Talk(ALICE, kGroup); }, ALICE, {}},
    {"ListenToFixedGroupHearsTheOtherMembers", [](RoutingTest& t) { t.Listen(ALICE, kGroup); }, ALICE, {BOB, CAROL}},
    {"ReleasedTalkIsNoLongerHeard",
     [](RoutingTest& t) {
         t.Talk(ALICE, Label(BOB));
         // Lets the talk take effect first. Without this the key would go down and up between two
         // turns, and the release of an active talk would not be tested.
         t.Resolve();
         t.Talk(ALICE, Label(BOB), false);
     },
     BOB, {}},
    {"PartyLineTalkerLeaving",
     [](RoutingTest& t) {
         // Alice and Dave are both heard before the last step, so the case shows that one talker
         // leaves without taking the other along.
         t.Talk(ALICE, kPartyLine);
         t.Talk(DAVE, kPartyLine);
         t.Listen(BOB, kPartyLine);
         t.Resolve();
         t.Talk(ALICE, kPartyLine, false);
     },
     BOB, {DAVE}},
};

INSTANTIATE_TEST_SUITE_P(Routing, SourcesTest, ::testing::ValuesIn(kSourceCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Gains.

struct GainCase {
    // The case's name is the test's name as well, under the same rules as in SourceCase.
    const char* name;
    std::function<void(RoutingTest&)> act;
    int listener;
    int source;
    // The gain step expected for the source, or CClientPort::kNoGain if the listener does not hear
    // it. Step 0 is a valid gain for a source that is heard.
    int gain;
};

void PrintTo(const GainCase& c, std::ostream* os)
{
    *os << c.name;
}

class GainsTest : public RoutingTest, public ::testing::WithParamInterface<GainCase> {};

TEST_P(GainsTest, ListenerTakesTheSourceAtItsStep)
{
    LogInAll();
    GetParam().act(*this);
    Resolve();
    EXPECT_EQ(Port(GetParam().listener).GetTalkerGain(GetParam().source), GetParam().gain);
}

const GainCase kGainCases[] = {
    {"NotASourceHasNoGain", [](RoutingTest&) {}, ALICE, BOB, CClientPort::kNoGain},
    {"ListenWithoutVolumeIsStepZero", [](RoutingTest& t) { t.Listen(ALICE, Label(BOB)); }, ALICE, BOB, 0},
    {"ListenTakesTheSelectorVolume",
     [](RoutingTest& t) {
         // Volumes are kept for each client and label: this one is Alice's step for Bob and does
         // not affect how others hear him.
         t.configuration.SetSelectorVolumeGain(ALICE, Label(BOB), 2);
         t.Listen(ALICE, Label(BOB));
     },
     ALICE, BOB, 2},
    {"PartyLineTakesItsOwnStepNotTheTalkers",
     [](RoutingTest& t) {
         // Bob hears Alice through the party line alone, so the step he set for the party line, 1,
         // applies and not the 3 he set for Alice's own label.
         t.configuration.SetSelectorVolumeGain(BOB, kPartyLine, 1);
         t.configuration.SetSelectorVolumeGain(BOB, Label(ALICE), 3);
         t.Talk(ALICE, kPartyLine);
         t.Listen(BOB, kPartyLine);
     },
     BOB, ALICE, 1},
    {"TalkerTakesItsOwnStep",
     [](RoutingTest& t) {
         // A direct talk reaches Bob without any listen of his, and the step is the one he set for
         // the talker's label.
         t.configuration.SetSelectorVolumeGain(BOB, Label(ALICE), -2);
         t.Talk(ALICE, Label(BOB));
     },
     BOB, ALICE, -2},
    {"TalkerHeardTwiceTakesTheLargerStep",
     [](RoutingTest& t) {
         // Alice reaches Bob on two ways, directly at -1 and through the party line at 2. She is
         // one source with one gain, and the larger step, 2, is taken.
         t.configuration.SetSelectorVolumeGain(BOB, kPartyLine, 2);
         t.configuration.SetSelectorVolumeGain(BOB, Label(ALICE), -1);
         t.Talk(ALICE, Label(BOB));
         t.Talk(ALICE, kPartyLine);
         t.Listen(BOB, kPartyLine);
     },
     BOB, ALICE, 2},
};

INSTANTIATE_TEST_SUITE_P(Routing, GainsTest, ::testing::ValuesIn(kGainCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(RoutingTest, InputAndOutputStepsComeFromTheAudioSettings)
{
    // The output step is the sum of the system's step and the client's: -1 + 2 = 1. The input step
    // is the client's own, 1.
    configuration.SetSystemAudioOutputLevelGainStep(-1);
    configuration.SetAudioOutputLevelGainStep(ALICE, 2);
    configuration.SetAudioInputLevelGainStep(ALICE, 1);
    LogIn(ALICE, kLinux);
    Resolve();
    EXPECT_EQ(Port(ALICE).GetInputGainStep(), 1);
    EXPECT_EQ(Port(ALICE).GetOutputGainStep(), 1);
}

// Volume keys.

struct VolumeCase {
    // The output step in effect for the client, system setting included. The test splits it into
    // the two settings.
    int clientOutputStep;
    int current;
    int delta;
    int stored;   // the gain stored afterwards, 0 when none
};

void PrintTo(const VolumeCase& c, std::ostream* os)
{
    *os << "output " << c.clientOutputStep << ", current " << c.current << ", delta " << c.delta;
}

class VolumeKeyTest : public RoutingTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumeKeyTest, StepIsTakenWithinTheOutputRange)
{
    const VolumeCase& c = GetParam();
    configuration.SetSystemAudioOutputLevelGainStep(-1);
    // The extra 1 cancels the system's -1, so the port ends up with the case's step: for 2 the
    // client setting is 3, and -1 + 3 = 2.
    configuration.SetAudioOutputLevelGainStep(ALICE, static_cast<int8_t>(c.clientOutputStep + 1));
    configuration.SetSelectorVolumeGain(ALICE, Label(BOB), c.current);
    LogIn(ALICE, kLinux).ChangeSelectorVolume(Label(BOB), c.delta);
    const SelectorVolumeGains* gains = configuration.GetSelectorVolumeGains(ALICE);
    // Bob's label is the only one with a volume here, so the first entry is his. A gain of 0 may
    // leave no entry at all, and an empty list is read as 0.
    EXPECT_EQ(gains->count > 0 ? gains->gains[0].gain : 0, c.stored);
}

// The output step plus the volume stays within -3 to 3. With output 2 and volume 1 the sum is
// already 3, so a further step up changes nothing. With output 1 and a delta of 12 the volume
// stops at 2.
INSTANTIATE_TEST_SUITE_P(Routing, VolumeKeyTest,
                         ::testing::Values(VolumeCase{0, 0, 1, 1}, VolumeCase{0, 2, 1, 3}, VolumeCase{0, 3, 1, 3},
                                           VolumeCase{2, 1, 1, 1}, VolumeCase{0, -2, -1, -3}, VolumeCase{0, -3, -1, -3},
                                           VolumeCase{-1, -1, -1, -2}, VolumeCase{-1, -2, -1, -2}, VolumeCase{0, 1, -1, 0},
                                           // A large delta stops at the edge of the range.
                                           VolumeCase{0, 0, 12, 3}, VolumeCase{1, 0, 12, 2}, VolumeCase{0, 1, -12, -3}),
                         [](const auto& info) {
                             const VolumeCase& c = info.param;
                             // A minus sign is not allowed in a test name, so -12 is written as
                             // Minus12.
                             const auto n = [](int v) { return (v < 0 ? "Minus" : "") + std::to_string(std::abs(v)); };
                             return "Output" + n(c.clientOutputStep) + "Current" + n(c.current) + "Delta" + n(c.delta);
                         });

TEST_F(RoutingTest, VolumeResetEmptiesTheListAndAnEmptyListIsLeftAlone)
{
    configuration.SetSelectorVolumeGain(ALICE, Label(BOB), 2);
    CClientPort& alice = LogIn(ALICE, kLinux);
    Listen(ALICE, Label(BOB));
    Resolve();
    ASSERT_EQ(alice.GetTalkerGain(BOB), 2);
    // Label -1 stands for all selectors: the call clears Alice's whole volume list, and the next
    // resolve puts Bob back at step 0.
    alice.ChangeSelectorVolume(-1, 0);
    Resolve();
    EXPECT_EQ(configuration.GetSelectorVolumeGains(ALICE)->count, 0);
    EXPECT_EQ(alice.GetTalkerGain(BOB), 0);
    // The first reset asked for the list to be resent. Clearing that flag here makes the last
    // check show whether the second reset, on an empty list, sets it again.
    configuration.TestAndClearClientResendFlag(RESEND_SELECTOR_VOLUME_GAINS, ALICE);
    alice.ChangeSelectorVolume(-1, 0);
    EXPECT_FALSE(configuration.TestAndClearClientResendFlag(RESEND_SELECTOR_VOLUME_GAINS, ALICE));
}

// Call notification and activation requests.

TEST_F(RoutingTest, TalkToAPanelNotifiesItAndTheReleaseEndsTheNotification)
{
    // Needed for the exact comparison of message ids below: online states left in Bob's queue
    // would make it fail.
    LogInAllAndSettle();
    Talk(ALICE, Label(BOB));
    Resolve();
    std::vector<FramedMessage> messages = Drain(Port(BOB).GetQueue());
    // The order matters to the panel. It gets Alice's label and the selector for her before the
    // notification that refers to that label.
    ASSERT_EQ(IdsOf(messages),
              (std::vector<uint16_t>{CONFIGURATION_DATA_LABEL_LIST_UPDATE, CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, CALL_NOTIFICATION_ON}));
    EXPECT_EQ(messages[0].parameter, Label(ALICE));
    EXPECT_EQ(ReadLe16(messages[2].payload.data()), Label(ALICE));
    // Alice's talk selector has been added to Bob's list.
    EXPECT_GE(configuration.FindSelector(BOB, Label(ALICE), SELECTOR_MODE_TALK), 0);

    Talk(ALICE, Label(BOB), false);
    Resolve();
    messages = Drain(Port(BOB).GetQueue());
    // The release sends the end of the notification and nothing else: neither the label nor the
    // selector list goes out again.
    ASSERT_EQ(IdsOf(messages), std::vector<uint16_t>{CALL_NOTIFICATION_OFF});
    EXPECT_EQ(ReadLe16(messages[0].payload.data()), Label(ALICE));
}

TEST_F(RoutingTest, TalkToAFixedGroupNotifiesEveryPanelMemberButTheTalker)
{
    LogInAllAndSettle();
    Talk(ALICE, kGroup);
    Resolve();
    for (int member : {BOB, CAROL}) {
        const std::vector<uint16_t> ids = IdsOf(Drain(Port(member).GetQueue()));
        // The notification is counted instead of comparing the whole queue, because label and
        // selector messages may come with it.
        EXPECT_EQ(std::count(ids.begin(), ids.end(), CALL_NOTIFICATION_ON), 1) << member;
    }
    // Alice belongs to the group but is the talker, and Dave is not a member.
    for (int other : {ALICE, DAVE}) {
        const std::vector<uint16_t> ids = IdsOf(Drain(Port(other).GetQueue()));
        EXPECT_EQ(std::count(ids.begin(), ids.end(), CALL_NOTIFICATION_ON), 0) << other;
    }
}

TEST_F(RoutingTest, DevicesAreAskedToActivateAndTrunkPortsAskNoOne)
{
    LogInAllAndSettle();
    Talk(ALICE, Label(LINE));
    Talk(ALICE, Label(GATE));
    Talk(ALICE, Label(RADIO));
    // The trunk port talks to Bob, a panel that would be notified if another panel called him. The
    // checks below show that he hears the trunk without being told of a call.
    Talk(TRUNK, Label(BOB));
    Talk(TRUNK, Label(GATE));
    Resolve();
    // A SIP device keeps the request for its line; a radio interface is told.
    EXPECT_TRUE(Port(LINE).IsInterfaceActivationRequested());
    // Requestors are kept as a set of labels counted from 10000, which is why 10000 is subtracted
    // from the label id.
    EXPECT_EQ(Members(Port(LINE).GetActivationRequestors()), std::vector<int>{Label(ALICE) - 10000});
    EXPECT_TRUE(Port(RADIO).IsInterfaceActivationRequested());
    std::vector<FramedMessage> radio = Drain(Port(RADIO).GetQueue());
    ASSERT_EQ(IdsOf(radio), std::vector<uint16_t>{CALL_NOTIFICATION_ON});
    EXPECT_EQ(ReadLe16(radio[0].payload.data()), Label(ALICE));
    // Other device interfaces are neither notified nor asked; nor is anyone a trunk port talks to.
    EXPECT_FALSE(Port(GATE).IsInterfaceActivationRequested());
    EXPECT_TRUE(Drain(Port(GATE).GetQueue()).empty());
    EXPECT_TRUE(Drain(Port(BOB).GetQueue()).empty());
    EXPECT_EQ(SourcesOf(BOB), std::vector<int>{TRUNK});

    // Alice is the line's only requestor, so her release must end the request at the next resolve.
    Talk(ALICE, Label(LINE), false);
    Resolve();
    EXPECT_FALSE(Port(LINE).IsInterfaceActivationRequested());
}

TEST_F(RoutingTest, PartyLineTalkAsksTheDevicesListeningToActivate)
{
    LogInAll();
    // The line is reached through its listen on the party line. Alice talks to the party line and
    // never to the line's own label.
    Listen(LINE, kPartyLine);
    Resolve();
    Talk(ALICE, kPartyLine);
    Resolve();
    EXPECT_TRUE(Port(LINE).IsInterfaceActivationRequested());
}

TEST_F(RoutingTest, TalkersOwnAudioIsTakenOnlyWhileItTalks)
{
    LogInAll();
    Resolve();
    // Nobody talks yet. This is the idle state a panel must return to after its release below.
    EXPECT_FALSE(Port(ALICE).IsAudioInputActive());
    EXPECT_TRUE(Port(GATE).IsAudioInputActive());   // devices always send
    EXPECT_TRUE(Port(KYR).HearsItself());           // so do trunks of the matrices, which hear themselves
    // A talk to a matrix port is enough to open Alice's input, although the label is not that of a
    // client.
    Talk(ALICE, kMatrixPort);
    Resolve();
    EXPECT_TRUE(Port(ALICE).IsAudioInputActive());
    Talk(ALICE, kMatrixPort, false);
    Resolve();
    EXPECT_FALSE(Port(ALICE).IsAudioInputActive());
}

TEST_F(RoutingTest, PublishedLabelsFollowTheKeysButAHeldPanelKeepsThem)
{
    DebugCapture capture;
    LogIn(ALICE, kLinux);
    Talk(ALICE, Label(BOB));
    Listen(ALICE, kMatrixPort);
    // Checked without a turn in between: the published labels follow the key at once and do not
    // wait for resolving.
    EXPECT_TRUE(GetActiveTalkLabels().Test(ALICE, LabelSetBit(Label(BOB))));
    EXPECT_TRUE(GetActiveListenLabels().Test(ALICE, LabelSetBit(kMatrixPort)));
    // While the set is held, Alice's release goes through as a key action, as the log line below
    // shows, but the published talk keeps its last state.
    GetActiveTalkLabels().SetHeld(ALICE, true);
    Talk(ALICE, Label(BOB), false);
    EXPECT_TRUE(GetActiveTalkLabels().Test(ALICE, LabelSetBit(Label(BOB))));
    EXPECT_EQ(capture.Count("[Alice]: Talk deactivated for Bob"), 1u);
    GetActiveTalkLabels().SetHeld(ALICE, false);
    Listen(ALICE, kMatrixPort, false);
    EXPECT_FALSE(GetActiveListenLabels().Test(ALICE, LabelSetBit(kMatrixPort)));
}

TEST_F(RoutingTest, LogoutOfTheTalkerEndsItsNotificationsAndRouting)
{
    LogInAll();
    Talk(ALICE, Label(BOB));
    Talk(ALICE, Label(LINE));
    Resolve();
    Drain(Port(BOB).GetQueue());
    // The logout itself ends the notification and the line's activation request. Both are checked
    // before any turn runs, while Bob's sources are checked after one.
    Port(ALICE).Logout();
    const std::vector<FramedMessage> messages = Drain(Port(BOB).GetQueue());
    ASSERT_FALSE(messages.empty());
    // Other messages may come before it, so only the last one is compared.
    EXPECT_EQ(messages.back().id, CALL_NOTIFICATION_OFF);
    EXPECT_FALSE(Port(LINE).IsInterfaceActivationRequested());
    Resolve();
    EXPECT_TRUE(SourcesOf(BOB).empty());
    // The panel's published talk survives for its next login.
    EXPECT_TRUE(GetActiveTalkLabels().Test(ALICE, LabelSetBit(Label(BOB))));
}

// Automatic crosspoints of devices.

class AutomaticTest : public RoutingTest {
protected:
    AutomaticTest()
    {
        AddTestSelector(configuration, DEVICE, Label(ALICE), SELECTOR_MODE_TALK);
        AddTestSelector(configuration, DEVICE, Label(BOB), SELECTOR_MODE_LISTEN);
        AddTestSelector(configuration, DEVICE, kPartyLine, SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN);
    }

    // The modes used by these tests are 0 for always, 1 for a trigger client whose label is the
    // value, 2 for voice activity and 3 for logic inputs. The mode is stored before the login.
    CClientPort& Device(uint8_t mode, int16_t value = -1)
    {
        configuration.SetSelectorActivation(DEVICE, mode, value);
        return LogIn(DEVICE, kLinux);
    }

    std::vector<int> Talks() { return Members(Port(DEVICE).GetTalkLabels()); }
    std::vector<int> Listens() { return Members(Port(DEVICE).GetListenLabels()); }

    // The party line's single entry has both modes and therefore appears in both lists.
    const std::vector<int> kAllTalks{Label(ALICE) - 10000, kPartyLine - 10000};
    const std::vector<int> kAllListens{Label(BOB) - 10000, kPartyLine - 10000};
    // Moves only when a test advances it, so the hold time can be checked to the millisecond.
    FakeClock clock;
};

TEST_F(AutomaticTest, AlwaysActivatesEveryEntryOnceAndPanelsHaveNoAutomaticMode)
{
    CClientPort& device = Device(0);
    device.UpdateAutomaticCrosspoints();
    EXPECT_EQ(Talks(), kAllTalks);
    EXPECT_EQ(Listens(), kAllListens);
    // Takes the talk to Alice away by hand. The next update must not bring it back, because an
    // entry is activated once and not enforced at each check.
    device.SetCrosspoint(1, Label(ALICE));
    device.UpdateAutomaticCrosspoints();
    EXPECT_EQ(Talks(), std::vector<int>{kPartyLine - 10000});

    // Alice gets a selector and mode 0, the same setup that activates the device. As a panel she
    // must still end up with no talk.
    AddTestSelector(configuration, ALICE, Label(BOB), SELECTOR_MODE_TALK);
    configuration.SetSelectorActivation(ALICE, 0, -1);
    CClientPort& alice = LogIn(ALICE, kLinux);
    alice.UpdateAutomaticCrosspoints();
    EXPECT_TRUE(alice.GetTalkLabels().IsEmpty());
}

// The device has no selectors in this test. Its talk and listen come from its own label alone,
// because of its party line option.
TEST_F(AutomaticTest, DeviceWorkingAsPartyLineIsOnItsOwnLabel)
{
    configuration.SetSelectorActivation(LOOP, 0, -1);
    CClientPort& loop = LogIn(LOOP, kLinux);
    loop.UpdateAutomaticCrosspoints();
    EXPECT_EQ(Members(loop.GetTalkLabels()), std::vector<int>{Label(LOOP) - 10000});
    EXPECT_EQ(Members(loop.GetListenLabels()), std::vector<int>{Label(LOOP) - 10000});
}

TEST_F(AutomaticTest, TriggerClientOnlineReleasesAndOfflineActivates)
{
    // Dave is not logged in at first, so the first update already finds the trigger client offline
    // and activates the entries.
    CClientPort& device = Device(1, static_cast<int16_t>(Label(DAVE)));
    device.UpdateAutomaticCrosspoints();
    EXPECT_EQ(Talks(), kAllTalks);
    LogIn(DAVE, kLinux);
    device.UpdateAutomaticCrosspoints();
    EXPECT_TRUE(Talks().empty());
    EXPECT_TRUE(Listens().empty());
    // Clears the online flag without a full logout, which is all the trigger looks at here.
    Port(DAVE).SetOnlineFlag(false);
    device.UpdateAutomaticCrosspoints();
    EXPECT_EQ(Listens(), kAllListens);
}

TEST_F(AutomaticTest, VoiceActivityTalksAndTheTalkIsHeld500MsFromTheFirstSilentCheck)
{
    CClientPort& device = Device(2);
    device.UpdateAutomaticCrosspoints();
    EXPECT_TRUE(Talks().empty());
    // Voice activity controls the talks alone, so a silent device still hears Bob and the party
    // line.
    EXPECT_EQ(Listens(), kAllListens);   // listens stay on

    GetClientVoiceActivity().Assign(DEVICE, true);
    device.UpdateAutomaticCrosspoints();
    EXPECT_EQ(Talks(), kAllTalks);
    GetClientVoiceActivity().Assign(DEVICE, false);
    device.UpdateAutomaticCrosspoints();   // the hold starts
    clock.Advance(300);
    GetClientVoiceActivity().Assign(DEVICE, true);
    device.UpdateAutomaticCrosspoints();   // speech does not restart it
    GetClientVoiceActivity().Assign(DEVICE, false);
    // The hold began at 0 ms and the speech at 300 ms did not extend it. This makes 499 ms, still
    // held, and the next millisecond reaches 500 and releases the talks.
    clock.Advance(199);
    device.UpdateAutomaticCrosspoints();
    EXPECT_EQ(Talks(), kAllTalks);
    clock.Advance(1);
    device.UpdateAutomaticCrosspoints();
    EXPECT_TRUE(Talks().empty());
    EXPECT_EQ(Listens(), kAllListens);
}

TEST_F(AutomaticTest, LogicInputsHoldTalksAndListens)
{
    CClientPort& device = Device(3);
    device.UpdateAutomaticCrosspoints();
    EXPECT_TRUE(Talks().empty());
    // The second argument is the input state: 1 activates talks and listens together, and 0
    // releases both again.
    device.SetLogicInputs(0, 1);
    device.UpdateAutomaticCrosspoints();
    EXPECT_EQ(Talks(), kAllTalks);
    EXPECT_EQ(Listens(), kAllListens);
    device.SetLogicInputs(0, 0);
    device.UpdateAutomaticCrosspoints();
    EXPECT_TRUE(Talks().empty());
    EXPECT_TRUE(Listens().empty());
}

TEST_F(AutomaticTest, ChangedSelectorListIsActivatedAgain)
{
    CClientPort& device = Device(0);
    device.UpdateAutomaticCrosspoints();
    int position = 0;
    // Position 0 is the talk to Alice, the first entry added in the constructor, and the new entry
    // for Dave takes its place.
    configuration.DeleteSelector(DEVICE, position);
    AddTestSelector(configuration, DEVICE, Label(DAVE), SELECTOR_MODE_TALK);
    // An update activates entries only once, so a changed list needs this call to start over.
    // Alice's talk goes, Dave's comes, and the entries that did not change are active as before.
    device.ReapplyAutomaticCrosspoints();
    EXPECT_EQ(Talks(), (std::vector<int>{Label(DAVE) - 10000, kPartyLine - 10000}));
    EXPECT_EQ(Listens(), kAllListens);
}

} // namespace
