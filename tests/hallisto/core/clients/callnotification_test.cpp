// Signals of the per-client object besides audio: call notifications and the caller's label and
// selector that go with them, caller IDs on lines, talk releases, dial sequences and battery
// warnings.

#include "common/softwareversion.h"
#include "hallisto/config/soundevents.h"
#include "common/clientmessages.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/audio/prerecordedaudiosourcelist.h"
#include "support/clientportfixture.h"
#include "support/clientsessionserver.h"
#include "support/tempdir.h"
#include "support/testpanel.h"
#include "support/wavefile.h"

#include <cctype>

namespace {

// Client indexes, used alike for the ports, the configuration and the label ids.
enum Clients { CALLER = 0, PANEL = 1, LINE = 2, PHONE = 3, GATE = 4 };

// A version for which the panel gets both the caller's label and a talk selector, so tests using
// it see the full message sequence.
const uint32_t kLinux = PackedVersion(5, 6, 1, 1, PLATFORM_LINUX);
const int kCaller = TestLabelId(CALLER);

// Five configured clients with a port each. CALLER and PANEL have the same type value, 10, and are
// the two that a talk release reaches; LINE, PHONE and GATE each have another.
class CallNotificationTest : public ClientPortFixture {
public:
    CallNotificationTest()
    {
        CPreRecordedAudioSource::SetTargetSampleRate(16000);
        // The 15 % file exists although its warning is switched off later, so silence at that
        // level is due to the setting and not to a missing file.
        for (const char* name : {"BatteryLevel@15.wav", "BatteryLevel@20.wav", "BatteryLevel@25.wav"})
            WriteWholeFile(sounds.File(name), MakeWaveFile(16000, std::vector<int16_t>(160, 1)));
        AddTestClient(configuration, {CALLER, 10, u"Caller", u"caller", u"c"});
        AddTestClient(configuration, {PANEL, 10, u"Panel", u"panel", u"p"});
        AddTestClient(configuration, {LINE, 101, u"Line", u"line", u"l"});
        AddTestClient(configuration, {PHONE, 100, u"Phone", u"phone", u"f"});
        AddTestClient(configuration, {GATE, 50, u"Gate", u"gate", u"g"});
        CreatePorts();
    }

    // Sends one notification about the caller and empties the client's queue, so each call returns
    // just the message ids that it caused, in the order queued.
    std::vector<uint16_t> Notify(int client, bool on)
    {
        Port(client).SendCallNotification(kCaller, on);
        return IdsOf(Drain(Port(client).GetQueue()));
    }
};

TEST_F(CallNotificationTest, PanelNotLoggedInGetsNothingAndKeepsNoState)
{
    CClientPort& panel = Port(PANEL);
    // Enabled by hand, because a disabled queue refuses buffers and would look empty whatever the
    // port did. This way the missing login is what keeps it empty.
    panel.GetQueue().Enable();
    panel.SendCallNotification(kCaller, true);
    EXPECT_TRUE(Drain(panel.GetQueue()).empty());
    // The label must not be marked as sent, or the panel would miss it after a later login.
    EXPECT_FALSE(panel.GetLabelsSent().Test(LabelSetBit(kCaller)));
}

TEST_F(CallNotificationTest, CallersLabelAndSelectorGoOutOncePerLogin)
{
    CClientPort& panel = LogIn(PANEL, kLinux);
    // The order counts: the label and the selector are queued ahead of the notification that
    // refers to the caller.
    const std::vector<uint16_t> first = {CONFIGURATION_DATA_LABEL_LIST_UPDATE, CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS,
                                         CALL_NOTIFICATION_ON};
    EXPECT_EQ(Notify(PANEL, true), first);
    const int position = configuration.FindSelector(PANEL, kCaller, SELECTOR_MODE_TALK);
    ASSERT_GE(position, 0);
    // The assignments went out with the notification, so no further resend may be left pending for
    // this panel.
    EXPECT_FALSE(configuration.IsClientResendFlagSet(RESEND_SELECTOR_ASSIGNMENTS, PANEL));

    // Later notifications of this login carry neither, even when the selector has gone.
    configuration.DeleteSelector(PANEL, position);
    // Neither switching off nor switching on again restores the deleted selector, because the
    // label already counts as sent in this session.
    EXPECT_EQ(Notify(PANEL, false), std::vector<uint16_t>{CALL_NOTIFICATION_OFF});
    EXPECT_EQ(Notify(PANEL, true), std::vector<uint16_t>{CALL_NOTIFICATION_ON});
    EXPECT_LT(configuration.FindSelector(PANEL, kCaller, SELECTOR_MODE_TALK), 0);

    // A new session learns the label again.
    panel.ReleaseAllRouting();
    // Releasing the routing forgets which labels were sent. The full sequence follows again,
    // including a new selector in place of the deleted one.
    EXPECT_EQ(Notify(PANEL, true), first);
}

// One client version and what it should get along with a notification. The two flags are separate,
// since some versions take the label but no selector.
struct VersionCase {
    int platform;
    uint16_t major, minor, sub, build;
    bool label;      // the caller's label is sent
    bool selector;   // a talk selector is added
};

void PrintTo(const VersionCase& c, std::ostream* os)
{
    *os << c.platform << ":" << c.major << "." << c.minor << "." << c.sub << "." << c.build;
}

// Adds a parameter to the existing fixture. The fixture already derives from a test class, so only
// the parameter interface is mixed in.
class AssignedSelectorTest : public CallNotificationTest, public ::testing::WithParamInterface<VersionCase> {};

TEST_P(AssignedSelectorTest, ClientSoftwareDecides)
{
    const VersionCase& c = GetParam();
    LogIn(PANEL, PackedVersion(c.major, c.minor, c.sub, c.build, c.platform));
    // Built in the order in which the port must queue the messages; the notification itself is
    // expected for all versions.
    std::vector<uint16_t> expected;
    if (c.label)
        expected.push_back(CONFIGURATION_DATA_LABEL_LIST_UPDATE);
    if (c.selector)
        expected.push_back(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS);
    expected.push_back(CALL_NOTIFICATION_ON);
    EXPECT_EQ(Notify(PANEL, true), expected);
    // Compares the stored configuration with the messages, so a selector can't be added without
    // being sent, or sent without being stored.
    EXPECT_EQ(configuration.FindSelector(PANEL, kCaller, SELECTOR_MODE_TALK) >= 0, c.selector);
}

INSTANTIATE_TEST_SUITE_P(CallNotification, AssignedSelectorTest,
                         ::testing::Values(VersionCase{PLATFORM_WINDOWS_X86, 4, 0, 0, 7, true, false},
                                           VersionCase{PLATFORM_WINDOWS_X86, 4, 0, 0, 8, true, true},
                                           VersionCase{PLATFORM_WINDOWS_X86, 2, 2, 9, 9, false, false},
                                           VersionCase{PLATFORM_IOS, 3, 0, 5, 1, true, true},
                                           VersionCase{PLATFORM_IOS, 3, 1, 0, 26, true, true},
                                           VersionCase{PLATFORM_IOS, 3, 1, 0, 27, true, false},
                                           VersionCase{PLATFORM_ANDROID, 3, 3, 9, 9, true, true},
                                           VersionCase{PLATFORM_ANDROID, 3, 4, 2, 0, true, true},
                                           VersionCase{PLATFORM_ANDROID, 3, 4, 3, 0, true, false},
                                           VersionCase{PLATFORM_LINUX, 3, 1, 9, 9, true, false},
                                           VersionCase{PLATFORM_MAC, 3, 2, 0, 0, true, true}),
                         [](const auto& info) {
                             const VersionCase& c = info.param;
                             std::string name;
                             // GoogleTest allows only letters, digits and underscores in these
                             // names, so other characters of the platform name are skipped. The
                             // cast is needed because isalnum is undefined for negative char
                             // values.
                             for (const char* p = SoftwarePlatformName(c.platform); *p; ++p)
                                 if (std::isalnum(static_cast<unsigned char>(*p)))
                                     name += *p;
                             for (int part : {c.major, c.minor, c.sub, c.build})
                                 name += "_" + std::to_string(part);
                             return name;
                         });

TEST_F(CallNotificationTest, WithoutTheOptionNoSelectorIsAdded)
{
    configuration.SetAssignTalkSelectorOnCallNotification(PANEL, false);
    LogIn(PANEL, kLinux);
    // The option governs the selector alone; the caller's label is still sent before the
    // notification.
    EXPECT_EQ(Notify(PANEL, true), (std::vector<uint16_t>{CONFIGURATION_DATA_LABEL_LIST_UPDATE, CALL_NOTIFICATION_ON}));
}

TEST_F(CallNotificationTest, BrowserPanelKeepsItsNotificationsForItsSession)
{
    CClientPort& panel = Port(PANEL);
    panel.SetBrowserClient(true);
    LogIn(PANEL, kLinux);
    // Nothing is queued for a browser client. The caller is marked in a pending set instead, and
    // the notification for switching off takes the mark out again.
    EXPECT_TRUE(Notify(PANEL, true).empty());
    EXPECT_TRUE(panel.GetPendingCallNotifications().Test(LabelSetBit(kCaller)));
    EXPECT_TRUE(Notify(PANEL, false).empty());
    EXPECT_TRUE(panel.GetPendingCallNotifications().IsEmpty());
    panel.SetBrowserClient(false);
}

TEST_F(CallNotificationTest, FirstCallerIdStaysUntilCleared)
{
    CClientPort& line = LogIn(LINE, kLinux);
    line.SetCallerId("Alice", "555 0100");
    // Ignored, because a caller ID is already set. A new one is taken only after the old one has
    // been cleared.
    line.SetCallerId("Bob", "555 0199");
    EXPECT_EQ(line.GetLabelName(), u"Alice");
    line.ClearCallerId();
    EXPECT_EQ(line.GetLabelName(), u"Line");

    configuration.SetSipUsePhoneNumberAsCallerId(LINE, true);
    // Works because ClearCallerId above removed the first ID. With the option on, the number takes
    // the place of the name.
    line.SetCallerId("Alice", "555 0100");
    EXPECT_EQ(line.GetLabelName(), u"555 0100");
    // A line that disconnects shows its own name again.
    line.OnDisconnect();
    EXPECT_EQ(line.GetLabelName(), u"Line");
}

TEST_F(CallNotificationTest, ReleaseRemoteTalkAsksEveryOnlinePanel)
{
    LogIn(CALLER, kLinux);
    LogIn(PANEL, kLinux);
    LogIn(GATE, kLinux);
    CClientPort& line = LogIn(LINE, kLinux);
    // Empties what the logins may have queued, so that the exact count of one message below holds.
    for (int client : {CALLER, PANEL, GATE})
        Drain(Port(client).GetQueue());
    line.SendReleaseRemoteTalk();
    for (int panel : {CALLER, PANEL}) {
        const std::vector<FramedMessage> messages = Drain(Port(panel).GetQueue());
        ASSERT_EQ(messages.size(), 1u);
        EXPECT_EQ(messages[0].id, RELEASE_REMOTE_TALK_REQUEST);
        // The payload starts with the receiving panel's index and then the line's label id, both
        // as 16-bit values with the low byte first.
        EXPECT_EQ(messages[0].payload, (std::vector<uint8_t>{uint8_t(panel), 0, uint8_t(TestLabelId(LINE) & 0xFF),
                                                             uint8_t(TestLabelId(LINE) >> 8), 3, 0}));
    }
    // GATE is logged in as well, so it is its type and not its state that keeps the request away.
    EXPECT_TRUE(Drain(Port(GATE).GetQueue()).empty());
}

TEST_F(CallNotificationTest, DialSequenceGoesToALoggedInLineThatDialsAndOnlyWhenItFits)
{
    CClientPort& panel = LogIn(PANEL, kLinux);
    panel.ProcessDialSequence(TestLabelId(LINE), u"123#");
    EXPECT_EQ(Port(LINE).TakePendingDialSequence(), "");   // not logged in: dropped

    CClientPort& line = LogIn(LINE, kLinux);
    panel.ProcessDialSequence(TestLabelId(LINE), u"123#");
    EXPECT_EQ(line.TakePendingDialSequence(), "123#");
    // Taking the sequence also clears it, so the same digits can't be dialled twice.
    EXPECT_EQ(line.TakePendingDialSequence(), "");
    // 25 characters are the most that fit. With 26 the whole sequence is dropped and not cut
    // short, since a shortened number would reach someone else.
    panel.ProcessDialSequence(TestLabelId(LINE), std::u16string(25, u'9'));
    EXPECT_EQ(line.TakePendingDialSequence(), std::string(25, '9'));
    panel.ProcessDialSequence(TestLabelId(LINE), std::u16string(26, u'9'));
    EXPECT_EQ(line.TakePendingDialSequence(), "");

    CClientPort& phone = LogIn(PHONE, kLinux);
    // The phone is logged in, but it is not a client that dials, so the sequence is dropped.
    panel.ProcessDialSequence(TestLabelId(PHONE), u"1");
    EXPECT_EQ(phone.TakePendingDialSequence(), "");
}

TEST_F(CallNotificationTest, BatteryWarningsPlayOnceForEachLevelReachedWhileDischarging)
{
    configuration.SetPlayBatteryStatusMessages(PANEL, true);
    for (int n = 0; n < 6; ++n)
        configuration.SetBatteryLevelMessage(n, n != 2);   // no 15 % warning
    CClientPort& panel = LogIn(PANEL, kLinux);
    const CPreRecordedAudioSource& player = panel.GetSoundPlayers().GetPlayer(CClientSoundPlayers::PLAYER_BATTERY);
    // Reports a level and returns the file that started to play, or an empty string. A sound
    // counts as played when the battery player is in the mixer's list. The tone is stopped
    // afterwards, since a player left in the list would make the next report look as if it had
    // played too.
    const auto report = [&](uint8_t level, uint8_t state) {
        panel.ReportBatteryLevel(level, state);
        const bool played = GetMixerSourceList().Contains(&player);
        // The name is read only while the player is listed, so a name kept from an earlier warning
        // is not taken for a new one.
        const std::string file = played ? player.GetFileName() : std::string();
        panel.GetSoundPlayers().StopTone(CClientSoundPlayers::PLAYER_BATTERY);
        return file;
    };
    EXPECT_EQ(report(30, 1), "");   // the first report only stores the level
    // Going from 30 to 25 reaches the 25 % level. The same report again is no further drop and
    // stays silent.
    EXPECT_EQ(report(25, 1), "BatteryLevel@25.wav");
    EXPECT_EQ(report(25, 1), "");
    EXPECT_EQ(report(40, 1), "");   // a rise while discharging is ignored
    // The ignored 40 must not be stored, or the fall to 22 would pass 25 again and repeat the
    // warning.
    EXPECT_EQ(panel.GetLastBatteryLevel(), 25);
    // 22 lies between two warning levels, and the one at 25 has already been played.
    EXPECT_EQ(report(22, 1), "");
    EXPECT_EQ(report(24, 2), "");   // charging stores the level
    // The fall is now measured from the 24 stored while charging, and it reaches 20.
    EXPECT_EQ(report(20, 1), "BatteryLevel@20.wav");
    EXPECT_EQ(report(15, 1), "");   // its warning is switched off
    configuration.SetPlayBatteryStatusMessages(PANEL, false);
    EXPECT_EQ(report(10, 1), "");
    // With the messages switched off the level is still stored, so the panel's last known value
    // stays current.
    EXPECT_EQ(panel.GetLastBatteryLevel(), 10);
}

} // namespace
