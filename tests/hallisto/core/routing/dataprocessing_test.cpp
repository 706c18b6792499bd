// Data-processing turns on the test's thread: the states panels are sent, the voice activity of
// labels and its messages, the party-line alert, fixed groups showing their talking member,
// changed records and the hand-over of source sets to the mixer.

#include "common/softwareversion.h"
#include "common/clientmessages.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/routing/controlmutex.h"
#include "hallisto/core/audio/prerecordedaudiosourcelist.h"
#include "hallisto/core/clients/voiceactivity.h"
#include "hallisto/core/application.h"
#include "support/clientportfixture.h"
#include "support/clientsessionserver.h"
#include "support/configurationfixture.h"
#include "support/debugcapture.h"
#include "support/testconsole.h"
#include "support/testpanel.h"
#include "support/wavefile.h"

#include <algorithm>
#include <chrono>
#include <functional>
#include <string>
#include <thread>

namespace {

// The values are client indices and must run from 0 without gaps: Turn() loops from OLD_PANEL to
// CAROL, and m_received has CAROL + 1 elements.
enum Clients { OLD_PANEL = 0, PANEL = 1, QUIET = 2, GATE = 3, ALICE = 4, BOB = 5, CAROL = 6 };
constexpr int kPartyLine = 10500;   // plays the alert
constexpr int kGroup = 10600;       // fixed group 0: Alice and Bob, showing the talking member's name

const uint32_t kVersion3 = PackedVersion(3, 9, 0, 0, PLATFORM_LINUX);
const uint32_t kLinux = PackedVersion(5, 6, 1, 1, PLATFORM_LINUX);

int Label(int client)
{
    return TestLabelId(client);
}

// The constructor configures the clients, the party line and the group but logs nobody in. Each
// test logs in the clients it needs, then changes some state, calls Turn() and looks at what
// Received() finds.
class DataProcessingTest : public ClientPortFixture {
public:
    DataProcessingTest()
    {
        AddTestClient(configuration, {OLD_PANEL, 10, u"Old", u"old", u"o"});
        AddTestClient(configuration, {PANEL, 10, u"Panel", u"panel", u"p"});
        AddTestClient(configuration, {QUIET, 10, u"Quiet", u"quiet", u"q"});
        AddTestClient(configuration, {GATE, 50, u"Gate", u"gate", u"g"});
        AddTestClient(configuration, {ALICE, 10, u"Alice", u"alice", u"a"});
        AddTestClient(configuration, {BOB, 10, u"Bob", u"bob", u"b"});
        AddTestClient(configuration, {CAROL, 10, u"Carol", u"carol", u"c"});
        // QUIET differs from PANEL in this setting alone, so tests can compare the two to see that
        // voice activity is withheld from a panel that does not show it.
        configuration.SetShowVoiceActivityIndication(QUIET, false);
        AddTestPartyLine(configuration, kPartyLine, 0, u"Crew");
        configuration.SetPlaySelectorActivationSound(kPartyLine, 1);
        AddTestFixedGroup(configuration, kGroup, 0, u"Stage", {ALICE, BOB});
        // A label record is stored whole, so it is copied, changed and written back. The
        // assignment replaces every option flag of the group, not just this bit.
        LabelInfo group = *configuration.GetLabelInfo(kGroup);
        group.optionFlags = 0x01;   // SHOW_SELECTOR_NAME_OF_TALKING_GROUP_MEMBER
        configuration.StoreLabelInfo(kGroup, &group, sizeof group);
        // The announcement is 160 samples long, which is 10 ms at the 16000 Hz target rate.
        CPreRecordedAudioSource::SetTargetSampleRate(16000);
        WriteWholeFile(sounds.File("Announce.wav"), MakeWaveFile(16000, std::vector<int16_t>(160, 1)));
        CreatePorts();
    }

    /** A turn, and what each panel received in it. */
    void Turn()
    {
        Resolve(1);
        // Draining empties the queues, so a message is counted in one turn only. Whatever was
        // queued since the last drain, for example by a direct call in the test, shows up here
        // too.
        for (int client = OLD_PANEL; client <= CAROL; ++client)
            m_received[client] = Drain(Port(client).GetQueue());
    }
    // Returns copies, in the order they were queued, of the messages with this id that the last
    // Turn() took out. A later Turn() replaces them, so a result needed afterwards must be kept in
    // a variable.
    std::vector<FramedMessage> Received(int client, uint16_t id) const
    {
        std::vector<FramedMessage> found;
        std::copy_if(m_received[client].begin(), m_received[client].end(), std::back_inserter(found),
                     [id](const FramedMessage& m) { return m.id == id; });
        return found;
    }

    std::vector<FramedMessage> m_received[CAROL + 1];
};

TEST_F(DataProcessingTest, PanelsAreToldWhoIsOnlineInTheFormOfTheirVersion)
{
    LogIn(OLD_PANEL, kVersion3);
    LogIn(PANEL, kLinux);
    LogIn(GATE, kLinux);
    Turn();
    ASSERT_EQ(Received(OLD_PANEL, ONLINE_LABELS_STATE).size(), 1u);
    // The payload is a bit set: 25 bytes have room for 200 clients in the version 3 form, and the
    // 125 bytes sent to the newer panel have room for 1000.
    EXPECT_EQ(Received(OLD_PANEL, ONLINE_LABELS_STATE)[0].payload.size(), 25u);
    ASSERT_EQ(Received(PANEL, ONLINE_LABELS_STATE).size(), 1u);
    const std::vector<uint8_t> online = Received(PANEL, ONLINE_LABELS_STATE)[0].payload;
    ASSERT_EQ(online.size(), 125u);
    // Client n is bit n % 8 of byte n / 8. Clients 0, 1 and 3 give 1 + 2 + 8 = 11 in byte 0.
    EXPECT_EQ(online[0], (1 << OLD_PANEL) | (1 << PANEL) | (1 << GATE));
    // The device interface counts as online in the panels' set but is sent nothing itself.
    EXPECT_TRUE(m_received[GATE].empty());
    Turn();
    EXPECT_TRUE(Received(PANEL, ONLINE_LABELS_STATE).empty());   // only changes are sent

    GetConnectedSystems().Assign(33, true);
    Turn();
    ASSERT_EQ(Received(PANEL, CONNECTED_SYSTEMS_STATE).size(), 1u);
    EXPECT_EQ(Received(PANEL, CONNECTED_SYSTEMS_STATE)[0].payload.size(), 12u);
    // System 33 is bit 1 of byte 4, since 33 = 4 * 8 + 1, which gives 0x02.
    EXPECT_EQ(Received(PANEL, CONNECTED_SYSTEMS_STATE)[0].payload[4], 0x02);
}

// One login, described by client, build and platform, and whether the debug filter must reach it.
struct FilterCase {
    int client;
    uint16_t build;
    int platform;
    bool sent;
};

void PrintTo(const FilterCase& c, std::ostream* os)
{
    *os << "client " << c.client << ", platform " << c.platform << ", build " << c.build;
}

class DebugFilterPushTest : public DataProcessingTest, public ::testing::WithParamInterface<FilterCase> {};

TEST_P(DebugFilterPushTest, WindowsClientsThatReadItGetTheFilter)
{
    const FilterCase& c = GetParam();
    LogIn(c.client, PackedVersion(3, 0, 0, c.build, c.platform));
    // Takes out whatever the login queued, so the count below covers the push alone.
    Drain(Port(c.client).GetQueue());
    CDataProcessingThread::PushDebugFilterToClients();
    const std::vector<FramedMessage> messages = Drain(Port(c.client).GetQueue());
    ASSERT_EQ(messages.size(), c.sent ? 1u : 0u);
    if (c.sent) {
        EXPECT_EQ(messages[0].id, CLIENT_DEBUG_FILTER);
    }
}

// The cases sit on both sides of each limit: a panel gets the filter from build 79 and a device
// interface from build 45. The Linux case has a build that is high enough, so the platform alone
// decides it.
INSTANTIATE_TEST_SUITE_P(DataProcessing, DebugFilterPushTest,
                         ::testing::Values(FilterCase{PANEL, 78, PLATFORM_WINDOWS_X86, false},
                                           FilterCase{PANEL, 79, PLATFORM_WINDOWS_X86, true},
                                           FilterCase{PANEL, 79, PLATFORM_LINUX, false},
                                           FilterCase{GATE, 44, PLATFORM_WINDOWS_X86, false},
                                           FilterCase{GATE, 45, PLATFORM_WINDOWS_X86, true}),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores in these
                             // names and needs each to be unique. The first case becomes
                             // PanelWindowsBuild78.
                             const FilterCase& c = info.param;
                             return std::string(c.client == GATE ? "Interface" : "Panel") +
                                    (c.platform == PLATFORM_LINUX ? "Linux" : "Windows") + "Build" + std::to_string(c.build);
                         });

TEST_F(DataProcessingTest, VoiceActivityReachesPanelsThatShowItOnlyWhenItChangedOverTheTurn)
{
    for (int client : {PANEL, QUIET, CAROL})
        LogIn(client, kLinux);
    // This turn deals with the logins, so the next one has only Carol's voice activity to report.
    Turn();
    SetClientVoiceActivity(CAROL, true);
    Turn();
    const std::vector<FramedMessage> on = Received(PANEL, LABEL_VOICE_ACTIVITY);
    ASSERT_EQ(on.size(), 1u);
    // The label id comes first, low byte before high byte, and the state follows at index 2, which
    // is the byte the last check of this test reads.
    EXPECT_EQ(on[0].payload, (std::vector<uint8_t>{uint8_t(Label(CAROL) & 0xFF), uint8_t(Label(CAROL) >> 8), 1, 0}));
    EXPECT_TRUE(Received(QUIET, LABEL_VOICE_ACTIVITY).empty());

    // Carol was active at the end of the last turn and is active again at the end of this one. The
    // short silence between the turns therefore produces no message.
    SetClientVoiceActivity(CAROL, false);
    SetClientVoiceActivity(CAROL, true);
    SetClientVoiceActivity(CAROL, true);
    Turn();
    EXPECT_TRUE(Received(PANEL, LABEL_VOICE_ACTIVITY).empty());
    SetClientVoiceActivity(CAROL, false);
    Turn();
    ASSERT_EQ(Received(PANEL, LABEL_VOICE_ACTIVITY).size(), 1u);
    EXPECT_EQ(Received(PANEL, LABEL_VOICE_ACTIVITY)[0].payload[2], 0);
}

TEST_F(DataProcessingTest, NewPanelIsToldOfLabelsVoiceActiveWithoutAnyClient)
{
    // Labels such as a browser peer's or a telephone line's speak without a client of this server.
    SetLabelVoiceActivity(12000, true);
    // Set after 12000 but expected first: the messages come in ascending label order, not in the
    // order in which the labels became active.
    SetLabelVoiceActivity(11000, true);
    CClientPort& panel = LogIn(PANEL, kLinux);
    // No turn runs in this test. The call itself queues one message for each active label, which
    // is how a panel learns of activity that began before its login.
    SendLabelVoiceActivityStates(PANEL);
    const std::vector<FramedMessage> messages = Drain(panel.GetQueue());
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(ReadLe16(messages[0].payload.data()), 11000);
    EXPECT_EQ(ReadLe16(messages[1].payload.data()), 12000);
    // The setting that keeps changes from QUIET also keeps these initial states from it.
    CClientPort& quiet = LogIn(QUIET, kLinux);
    SendLabelVoiceActivityStates(QUIET);
    EXPECT_TRUE(Drain(quiet.GetQueue()).empty());
}

TEST_F(DataProcessingTest, PartyLineSpeaksThroughItsTalkersAndAlertsOncePerTalkEpisode)
{
    for (int client : {PANEL, ALICE, BOB, CAROL})
        LogIn(client, kLinux);
    Listen(BOB, kPartyLine);
    Turn();
    // Alerts are counted relative to this number, so the test does not depend on what the source
    // list already holds.
    const int sourcesBefore = GetMixerSourceList().GetCount();
    Talk(CAROL, kPartyLine);
    Resolve();
    // The alert starts with the talk key. Carol's voice activity is set only afterwards, so speech
    // is not needed for it.
    EXPECT_EQ(GetMixerSourceList().GetCount(), sourcesBefore + 1);
    SetClientVoiceActivity(CAROL, true);
    Turn();
    EXPECT_TRUE(GetLabelVoiceActivity().Test(LabelSetBit(kPartyLine)));
    ASSERT_EQ(Received(PANEL, LABEL_VOICE_ACTIVITY).size(), 2u);   // Carol's own label and the party line

    Talk(ALICE, kPartyLine);
    Resolve();
    EXPECT_EQ(GetMixerSourceList().GetCount(), sourcesBefore + 1);   // a second talker: no alert
    Talk(ALICE, kPartyLine, false);
    // Carol's client stays voice active, but with her key released the party line has no talker
    // left and falls silent.
    Talk(CAROL, kPartyLine, false);
    Resolve();
    EXPECT_FALSE(GetLabelVoiceActivity().Test(LabelSetBit(kPartyLine)));
    Talk(ALICE, kPartyLine);
    Resolve();
    // The episode ended when both keys were up, so Alice's new talk raises a second alert. The
    // first source is still in the list, which makes the count two above the start.
    EXPECT_EQ(GetMixerSourceList().GetCount(), sourcesBefore + 2);
}

TEST_F(DataProcessingTest, FixedGroupShowsItsTalkingMemberUntilAllStop)
{
    // Marks the group's label as already sent to the panel. Changed labels go only to panels that
    // hold them, so without this mark no update would arrive.
    LogIn(PANEL, kLinux).GetLabelsSent().Assign(LabelSetBit(kGroup), true);
    Turn();
    SetClientVoiceActivity(ALICE, true);
    SetClientVoiceActivity(BOB, true);
    Turn();
    // With both members talking, Bob's name is shown. That is why Alice is the first to stop
    // below: the name must stay while the member it belongs to still talks.
    EXPECT_EQ(configuration.LabelDisplayName(kGroup, 0, true), u"Bob");
    EXPECT_TRUE(GetLabelVoiceActivity().Test(LabelSetBit(kGroup)));
    // The renamed label goes to the panels that know it in the same turn.
    const std::vector<FramedMessage> updates = Received(PANEL, CONFIGURATION_DATA_LABEL_LIST_UPDATE);
    // Two members began to talk before the turn, yet the label is sent once, in its final form.
    ASSERT_EQ(updates.size(), 1u);
    EXPECT_EQ(updates[0].parameter, kGroup);

    SetClientVoiceActivity(ALICE, false);
    Turn();
    EXPECT_EQ(configuration.LabelDisplayName(kGroup, 0, true), u"Bob");   // one member still talks
    SetClientVoiceActivity(BOB, false);
    Turn();
    // With nobody talking the group gets its own name back.
    EXPECT_EQ(configuration.LabelDisplayName(kGroup, 0, true), u"Stage");
    EXPECT_FALSE(GetLabelVoiceActivity().Test(LabelSetBit(kGroup)));
}

TEST_F(DataProcessingTest, ChangedRecordsReachThePanelsThatHoldThem)
{
    CClientPort& panel = LogIn(PANEL, kLinux);
    LogIn(OLD_PANEL, kLinux);
    // Only PANEL is marked as holding these labels. OLD_PANEL is logged in as well but must not
    // receive the renamed one.
    panel.GetLabelsSent().Assign(LabelSetBit(Label(ALICE)), true);
    panel.GetLabelsSent().Assign(LabelSetBit(Label(CAROL)), true);
    Turn();
    configuration.SetLabelSelectorName(Label(ALICE), 1, u"Alicia");
    configuration.RemoveLabel(Label(CAROL));   // a deleted label has nothing left to send
    configuration.SetSystemName(SYSTEM_TYPE_KELVO, 0, u"Matrix A");
    Turn();
    const std::vector<FramedMessage> labels = Received(PANEL, CONFIGURATION_DATA_LABEL_LIST_UPDATE);
    ASSERT_EQ(labels.size(), 1u);
    EXPECT_EQ(labels[0].parameter, Label(ALICE));
    EXPECT_EQ(labels[0].payload.size(), sizeof(LabelInfo));
    EXPECT_TRUE(Received(OLD_PANEL, CONFIGURATION_DATA_LABEL_LIST_UPDATE).empty());
    // System names are not tied to the labels a panel holds, so both panels receive the changed
    // list.
    for (int client : {PANEL, OLD_PANEL}) {
        ASSERT_EQ(Received(client, CONFIGURATION_DATA_SYSTEM_LIST).size(), 1u);
        EXPECT_EQ(Received(client, CONFIGURATION_DATA_SYSTEM_LIST)[0].parameter, 1);
    }
}

TEST_F(DataProcessingTest, NewFixedGroupMemberIsHeardAfterTheNextTurns)
{
    for (int client : {ALICE, BOB, CAROL})
        LogIn(client, kLinux);
    Listen(ALICE, kGroup);
    Resolve();
    // Alice is a member of the group too, but listening to it does not make her hear herself.
    EXPECT_EQ(Members(Port(ALICE).GetSources()), std::vector<int>{BOB});
    uint8_t members[125] = {};
    // One bit for each client, as in the online set: clients 4, 5 and 6 give 16 + 32 + 64 = 112,
    // all in byte 0.
    members[0] = (1 << ALICE) | (1 << BOB) | (1 << CAROL);
    configuration.StoreFixedGroupMembership(0, members, sizeof members);
    Resolve();
    // Alice pressed no further key. Her existing listen on the group picks up Carol from the
    // changed membership.
    EXPECT_EQ(Members(Port(ALICE).GetSources()), (std::vector<int>{BOB, CAROL}));
}

TEST_F(DataProcessingTest, SourcesWaitForTheMixersMutexAndAreHandedOverOnceItIsFree)
{
    LogIn(ALICE, kLinux);
    LogIn(BOB, kLinux);
    Resolve();
    DebugCapture capture;
    // Taken on the test's own thread, which also runs the turn. The turn still fails to get the
    // mutex, so a second acquisition by the same thread does not succeed.
    ASSERT_TRUE(GetAudioMixControlMutex().Acquire());
    Listen(ALICE, Label(BOB));
    Resolve(1);
    // Resolving goes on without the mutex and only the hand-over waits, so the port's own sources
    // are already new while the mixer's copy is still empty.
    EXPECT_EQ(Members(Port(ALICE).GetSources()), std::vector<int>{BOB});
    EXPECT_TRUE(Port(ALICE).GetMixerSources().IsEmpty());
    EXPECT_EQ(capture.Count("Data Processing Thread unable to acquire access to proceed with Audio Mix Thread."), 1u);
    GetAudioMixControlMutex().Release();
    // No key changed since the failed turn. The hand-over stays pending and is made by the next
    // turn that gets the mutex.
    Resolve(1);
    EXPECT_EQ(Members(Port(ALICE).GetMixerSources()), std::vector<int>{BOB});
}

// The thread itself: it sleeps while nothing changes, and each kind of change it acts on wakes it.
class DataProcessingThreadTest : public DataProcessingTest {
public:
    // The thread works on the ports and the configuration, which belong to the base classes. Their
    // members are destroyed after this body has run, so the thread has to be stopped here.
    ~DataProcessingThreadTest() override { processing.Stop(); }

    /** The turn count once no turn has run for 150 ms (six turns' time); 0 when it never settles. */
    uint32_t SettledTurns()
    {
        // Gives up after 100 waits of 150 ms, about 15 s. Since 0 means failure, a caller must
        // know that the first turn has already been counted.
        for (int tries = 0; tries < 100; ++tries) {
            const uint32_t turns = processing.GetTurnCount();
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            if (processing.GetTurnCount() == turns)
                return turns;
        }
        return 0;
    }
    /** The client's mixer sources as the turns leave them, read under the mutex they are written under. */
    std::vector<int> MixerSources(int client)
    {
        CControlMutexLock lock(GetAudioMixControlMutex());
        return Members(Port(client).GetMixerSources());
    }
    /** Waits up to 30 s for `done`. */
    template <typename Done>
    static bool Eventually(Done done)
    {
        // 3000 waits of 10 ms make the 30 s. The condition is evaluated repeatedly and once more
        // at the end, so it must stay true once met and tolerate being called again.
        for (int i = 0; i < 3000 && !done(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return done();
    }
};

TEST_F(DataProcessingThreadTest, SleepsUntilAChangeItActsOnAndTakesEachInATurn)
{
    LogIn(ALICE, kLinux);
    LogIn(BOB, kLinux);
    // Started after the logins, so these are already flagged when the first turn runs.
    ASSERT_TRUE(processing.Start());
    // Its first turn, which looks at what was flagged before the start, counts from 0 to 1.
    ASSERT_TRUE(Eventually([&] { return processing.GetTurnCount() > 0; }));
    struct Change {
        const char* what;
        std::function<void()> make;
    };
    // The changes build on each other: Alice's listen to Bob is checked after the loop, and Carol,
    // logged in here, is the one Alice listens to in the last part.
    const Change changes[] = {
        {"a key", [&] { Listen(ALICE, Label(BOB)); }},
        {"voice activity", [&] { SetClientVoiceActivity(BOB, true); }},
        {"a panel that comes online", [&] { LogIn(CAROL, kLinux); }},
        {"a connected system", [&] { GetConnectedSystems().Assign(3, true); }},
        {"a changed label", [&] { configuration.MarkLabelChanged(Label(BOB)); }},
        {"the debug filter", [&] { MarkDebugFilterChanged(); }},
    };
    for (const Change& change : changes) {
        // Waiting for the thread to fall asleep before each change makes sure that a higher count
        // comes from this change and not from the one before it.
        const uint32_t settled = SettledTurns();
        ASSERT_NE(settled, 0u) << "no turn runs while nothing changes";
        change.make();
        EXPECT_TRUE(Eventually([&] { return processing.GetTurnCount() > settled; })) << change.what;
    }
    EXPECT_TRUE(Eventually([&] { return MixerSources(ALICE) == std::vector<int>{BOB}; }));

    // Sets the mixer's mutex keeps from a turn are handed over by a later one, unprompted.
    ASSERT_NE(SettledTurns(), 0u);
    DebugCapture capture;
    ASSERT_TRUE(GetAudioMixControlMutex().Acquire());
    Listen(ALICE, Label(CAROL));
    // The message proves that a turn ran and was refused the mutex. Releasing it earlier could let
    // the first attempt succeed, and the retry would go untested.
    EXPECT_TRUE(Eventually(
        [&] { return capture.Count("Data Processing Thread unable to acquire access to proceed with Audio Mix Thread.") > 0; }));
    GetAudioMixControlMutex().Release();
    // Nothing is changed after the release, so the thread has to come back by itself to hand the
    // sets over.
    EXPECT_TRUE(Eventually([&] { return MixerSources(ALICE) == (std::vector<int>{BOB, CAROL}); }));
}

TEST_F(DataProcessingThreadTest, ALabelRenamedOverAndOverGoesToItsPanelsAFewTimesAnIntervalTheLatestLast)
{
    LogIn(PANEL, kLinux).GetLabelsSent().Assign(LabelSetBit(Label(ALICE)), true);
    ASSERT_TRUE(processing.Start());
    std::vector<std::u16string> names;
    // Appends the name carried by each update of Alice's label, in order of arrival. The repeated
    // calls keep the queue short while the renaming goes on.
    const auto collect = [&] {
        for (const FramedMessage& message : Drain(Port(PANEL).GetQueue()))
            if (message.id == CONFIGURATION_DATA_LABEL_LIST_UPDATE && message.parameter == Label(ALICE))
                names.push_back(RecordOf<LabelInfo>(message).selectorName.Get());
    };
    const auto rename = [&](std::u16string_view name) {
        // The processing thread is running and uses the same configuration, so each rename is made
        // under the exchange lock.
        std::lock_guard hold(configuration.GetExchangeLock());
        configuration.SetLabelSelectorName(Label(ALICE), 1, name);
    };
    // Renamed every few milliseconds for a second and a half, then once more.
    const auto start = std::chrono::steady_clock::now();
    // Rounds 0 to 25 give Name A to Name Z and round 26 starts again at A, so each name differs
    // from the one before it and is a real change.
    for (char16_t round = 0; std::chrono::steady_clock::now() - start < std::chrono::milliseconds(1500); ++round) {
        rename(std::u16string(u"Name ") + char16_t(u'A' + round % 26));
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        collect();
    }
    rename(u"Latest");

    // The latest goes once its interval is over, though nothing changes after it; then the thread sleeps.
    EXPECT_TRUE(Eventually([&] {
        collect();
        return !names.empty() && names.back() == u"Latest";
    }));
    // Whole seconds only, so 1.9 s counts as 1. The + 2 in the limit below leaves room for
    // intervals that are begun but not counted.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_NE(SettledTurns(), 0u);
    // Collects once more after the thread has settled, to show that no older name follows the
    // latest one.
    collect();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), u"Latest");
    EXPECT_LE(names.size(), size_t(CDataProcessingThread::kLabelSendsPerInterval) *
                                (size_t(seconds.count()) * 1000 / CDataProcessingThread::kLabelResendIntervalMs + 2));
}

} // namespace
