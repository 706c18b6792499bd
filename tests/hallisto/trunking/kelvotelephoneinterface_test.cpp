// The server as a telephone interface of a master-controller simulator in a process of its own,
// over real reliable-UDP links, with stand-in SIP lines and panels on the four-wire clients: the
// start-up announcement, line states, dialling, line changes, alphas, main and backup links.

#include "common/applicationids.h"
#include "common/debugfilter.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/trunking/kelvotelephoneinterfaceconnectionhandler.h"
#include "hallisto/trunking/kelvotelephoneinterfacemessages.h"
#include "hallisto/trunking/kelvotelephoneinterfacethread.h"
#include "hallisto/trunking/kelvotrunkingthread.h"
#include "hallisto/trunking/kelvotrunkmastermessages.h"
#include "hallisto/trunking/telephoneinterfacelinks.h"
#include "hallisto/trunking/trunkmasterlinks.h"
#include "support/clientsessionserver.h"
#include "support/debugcapture.h"
#include "support/fastclock.h"
#include "support/inprocessserver.h"
#include "support/standinsipline.h"
#include "support/testpanel.h"
#include "support/trunkmastersimulator.h"
#include "support/wavefile.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <mutex>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// The server and the simulators run in real time: a link's supervision gives up after 2.5 to 5 s
// without an acknowledgement, and a faster clock would let a busy machine drop the link, and the
// requests in flight with it.
constexpr uint64_t kClockFactor = 1;
constexpr uint16_t kServerLinkPort = 27400;
constexpr uint16_t kMainPort = 27420;
constexpr uint16_t kBackupPort = 27421;
constexpr uint16_t kTrunkMasterPort = 27415;

// Lines 3 and 4 (SIP telephone interfaces) on the four-wire panels 10 and 11; client 5 is a SIP
// line without a four-wire client, never offered.
constexpr int kLineA = 3;
constexpr int kLineB = 4;
constexpr int kLoneLine = 5;
constexpr int kPanelA = 10;
constexpr int kPanelB = 11;

class KelvoTelephoneInterfaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SetTrunkMasterTaskPort(kServerLinkPort);
        const std::string sounds = m_server.File("Sound Files");
        std::filesystem::create_directories(sounds);
        for (const char* name : {"DialTone.wav", "Ringing.wav"})
            WriteWholeFile(sounds + "/" + name, MakeWaveFile(16000, std::vector<int16_t>(800, 1000)));
        m_server.Start();
        ASSERT_TRUE(m_server.WaitUntilRunning());
        const uint32_t everything = 0x7FFFFFFF;
        GetDebugFilter().SetFilters(1, &everything, false);
        Edit([](CConfigurationData& c) {
            AddTestClient(c, {kPanelA, 19, u"Panel A", u"panela", u"pw"});
            AddTestClient(c, {kPanelB, 19, u"Panel B", u"panelb", u"pw"});
            AddTestClient(c, {kLineA, kSipTelephoneInterfaceType, u"Line A", u"linea", u"pw"});
            AddTestClient(c, {kLineB, kSipTelephoneInterfaceType, u"Line B", u"lineb", u"pw"});
            AddTestClient(c, {kLoneLine, kSipTelephoneInterfaceType, u"Lone", u"lone", u"pw"});
            c.SetAssociatedFourWire(TestLabelId(kLineA), int16_t(TestLabelId(kPanelA)));
            c.SetAssociatedFourWire(TestLabelId(kLineB), int16_t(TestLabelId(kPanelB)));
            c.SetLabelDescription(TestLabelId(kLineA), u"Studio line one!");
        });
    }

    void TearDown() override
    {
        if (!m_stopped)
            m_server.Stop();
    }

    template <typename F>
    void Edit(F f)
    {
        CConfigurationData* configuration = GetConfigurationData();
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        f(*configuration);
    }

    void Configure(uint16_t mainPort = kMainPort, uint16_t backupPort = 0)
    {
        Edit([&](CConfigurationData& c) {
            SystemOptions& options = c.GetSystemOptions();
            options.tifMasterInterfaceAddress = Ipv4(127, 0, 0, 1);
            options.tifMasterBackupAddress = backupPort ? Ipv4(127, 0, 0, 1) : 0;
            options.tifMasterBackupPort = backupPort;
            options.tifMasterPort = mainPort;
            options.tifMasterAddress = Ipv4(127, 0, 0, 1);
        });
    }

    static CKelvoTelephoneInterfaceThread::State ThreadState()
    {
        CKelvoTelephoneInterfaceThread* thread = GetKelvoTelephoneInterfaceThread();
        return thread != nullptr ? thread->GetState() : CKelvoTelephoneInterfaceThread::STATE_IDLE;
    }

    /** A master controller on the main port that made the server's main link primary. */
    void StartPrimary(TrunkMasterSimulator& sim, Bytes capabilities = {0x00, 0x00})
    {
        ASSERT_TRUE(sim.StartMasterController(kMainPort, "127.0.0.1", kServerLinkPort, kClockFactor));
        Configure();
        ASSERT_TRUE(sim.WaitForLinkUps(1));
        sim.Send(MC2TIF_MC_CAPABILITIES_MESSAGE, capabilities);
        sim.Send(MC2TIF_STATUS_MESSAGE, {0x01});
        ASSERT_EQ(sim.WaitForMessages(TIF2MC_SIP_LINE_STATUS_MESSAGE), 1u);
        ASSERT_TRUE(WaitUntil([] { return ThreadState() == CKelvoTelephoneInterfaceThread::STATE_CONNECTED; }));
    }

    /** The status entries of the messages received so far, as "line:state" in order. */
    static std::vector<std::string> StatusEntries(const TrunkMasterSimulator& sim)
    {
        std::vector<std::string> entries;
        for (const auto& m : sim.Received(TIF2MC_SIP_LINE_STATUS_MESSAGE))
            for (size_t i = 1; i + 2 < m.payload.size(); i += 3)
                entries.push_back(std::to_string(m.payload[i] << 8 | m.payload[i + 1]) + ":" + std::to_string(m.payload[i + 2]));
        return entries;
    }

    bool WaitForStatus(const TrunkMasterSimulator& sim, const std::string& entry, size_t count = 1)
    {
        return WaitUntil([&] {
            size_t n = 0;
            for (const std::string& e : StatusEntries(sim))
                n += e == entry;
            return n >= count;
        });
    }

    static void Dial(TrunkMasterSimulator& sim, int line, Bytes characters)
    {
        Bytes payload = characters;
        payload.insert(payload.begin(), {uint8_t(line >> 8), uint8_t(line), uint8_t(characters.size())});
        sim.Send(MC2TIF_DIAL_DROP_REQUEST_MESSAGE, payload);
    }

    static bool Hears(int client, CClientSoundPlayers::Player player)
    {
        CClientPort* port = GetClientPort(client);
        return port != nullptr && port->GetSoundPlayers().PlaysTo(player, uint16_t(client));
    }

    static bool TalksTo(int client, int labelId)
    {
        CClientPort* port = GetClientPort(client);
        return port != nullptr && port->GetTalkLabels().Test(uint16_t(labelId - kFirstLabelId));
    }

    bool WaitForDebug(const std::string& fragment, size_t count = 1)
    {
        return WaitUntil([&] { return m_debug.Count(fragment) >= count; });
    }

    FastClock m_clock{kClockFactor};
    DebugCapture m_debug;
    InProcessServer m_server;
    bool m_stopped = false;
};

TEST_F(KelvoTelephoneInterfaceTest, PrimaryAnnouncesLinesNamesAndStatesThenPollsAndTakesAlphas)
{
    Edit([](CConfigurationData& c) {
        // Both lines tied to function 7 of type 1: the alpha goes to the first only.
        for (int line : {kLineA, kLineB}) {
            c.SetLabelAlphaFunctionType(TestLabelId(line), 1);
            c.SetLabelAlphaFunctionIndex(TestLabelId(line), 7);
        }
    });
    TrunkMasterSimulator sim;
    ASSERT_TRUE(sim.StartMasterController(kMainPort, "127.0.0.1", kServerLinkPort, kClockFactor));
    Configure();
    ASSERT_TRUE(sim.WaitForLinkUps(1));
    sim.Send(MC2TIF_MC_CAPABILITIES_MESSAGE, {0x03, 0x00});
    ASSERT_TRUE(WaitForDebug("Supported Capabilites: 0x0003"));
    EXPECT_TRUE(sim.Received().empty()) << "nothing before the master controller names a primary";

    sim.Send(MC2TIF_STATUS_MESSAGE, {0x01});
    ASSERT_EQ(sim.WaitForMessages(TIF2MC_QUERY_ALPHA_CHANGE_COUNTERS_MESSAGE), 1u);
    const auto received = sim.Received();
    ASSERT_GE(received.size(), 6u);
    // Alpha queries (Unicode size 8, type 1, index 7) for both lines, then numbers, names, states.
    EXPECT_EQ(received[0].id, TIF2MC_QUERY_ALPHAS_MESSAGE);
    EXPECT_EQ(HexText(received[0].payload), "08010007000101");
    EXPECT_EQ(received[1].id, TIF2MC_QUERY_ALPHAS_MESSAGE);
    EXPECT_EQ(received[2].id, TIF2MC_NUMBER_OF_SIP_LINES_MESSAGE);
    EXPECT_EQ(HexText(received[2].payload), "000200030004");
    EXPECT_EQ(received[3].id, TIF2MC_SIP_LINE_NAMES_MESSAGE);
    EXPECT_EQ(received[3].payload.size(), 2u * 34 + 1);
    EXPECT_EQ(HexText(Bytes(received[3].payload.begin() + 1, received[3].payload.begin() + 9)), "0003005300740075")
        << "line 3's description";
    // Line 4 has no description: its login name, blank-padded.
    EXPECT_EQ(HexText(Bytes(received[3].payload.begin() + 35, received[3].payload.begin() + 45)), "0004006c0069006e0065");
    EXPECT_EQ(received[4].id, TIF2MC_SIP_LINE_STATUS_MESSAGE);
    EXPECT_EQ(HexText(received[4].payload), "02000300000400");
    EXPECT_EQ(received[5].id, TIF2MC_QUERY_ALPHA_CHANGE_COUNTERS_MESSAGE);
    EXPECT_EQ(HexText(received[5].payload), "080700");
    EXPECT_EQ(sim.WaitForMessages(TIF2MC_QUERY_ALPHA_CHANGE_COUNTERS_MESSAGE, 3), 3u) << "every 500 ms";

    // A changed counter of type 1 queries each tied line; an unchanged one nothing.
    const size_t queries = sim.Received(TIF2MC_QUERY_ALPHAS_MESSAGE).size();
    sim.Send(MC2TIF_ALPHA_CHANGE_COUNTERS_MESSAGE, {0x08, 0x02, 0x00, 0x00, 0x05});
    ASSERT_EQ(sim.WaitForMessages(TIF2MC_QUERY_ALPHAS_MESSAGE, queries + 2), queries + 2);
    sim.Send(MC2TIF_ALPHA_CHANGE_COUNTERS_MESSAGE, {0x08, 0x02, 0x00, 0x00, 0x05});
    sim.Send(MC2TIF_STATUS_MESSAGE, {0x01});
    ASSERT_TRUE(WaitForDebug("MC2TIF_STATUS_MESSAGE (Size: 1), status: 1", 2));
    EXPECT_EQ(sim.Received(TIF2MC_QUERY_ALPHAS_MESSAGE).size(), queries + 2);

    // The alpha of type 1, index 7 in 8 Unicode characters.
    Bytes alphas{0x03, 0x01, 0x01, 0x00, 0x07};
    for (char16_t ch : std::u16string(u"Desk \u00c9 1")) {
        alphas.push_back(uint8_t(ch >> 8));
        alphas.push_back(uint8_t(ch));
    }
    alphas.resize(5 + 16, 0);
    sim.Send(MC2TIF_ALPHAS_MESSAGE, alphas);
    const auto externalName = [](int line) {
        CConfigurationData* configuration = GetConfigurationData();
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        return configuration->GetLabelInfo(TestLabelId(line))->externalNameLong.Get();
    };
    ASSERT_TRUE(WaitUntil([&] { return externalName(kLineA) == u"Desk \u00c9 1"; }));
    EXPECT_EQ(externalName(kLineB), u"");
}

TEST_F(KelvoTelephoneInterfaceTest, StandInLineReportsRingingOffHookAndOnHook)
{
    TrunkMasterSimulator sim;
    StandInSipLine line(kLineA), lone(kLoneLine);
    StartPrimary(sim);
    lone.Ring();
    line.Ring();
    ASSERT_TRUE(WaitForStatus(sim, "3:1"));
    // A re-announcement while the line rings keeps it ringing.
    Edit([](CConfigurationData& c) {
        c.SetLabelDisabled(TestLabelId(kLineB), true);
        c.MarkLabelChanged(TestLabelId(kLineB));
    });
    ASSERT_EQ(sim.WaitForMessages(TIF2MC_NUMBER_OF_SIP_LINES_MESSAGE, 2), 2u);
    ASSERT_EQ(sim.WaitForMessages(TIF2MC_SIP_LINE_STATUS_MESSAGE, 3), 3u);
    EXPECT_EQ(HexText(sim.Received(TIF2MC_SIP_LINE_STATUS_MESSAGE)[2].payload), "01000301");
    line.Answer();
    ASSERT_TRUE(WaitForStatus(sim, "3:2"));
    line.Hangup();
    ASSERT_TRUE(WaitForStatus(sim, "3:0", 2));
    for (const std::string& entry : StatusEntries(sim))
        EXPECT_NE(entry.substr(0, 2), "5:") << "a line without a four-wire client is never reported";
}

TEST_F(KelvoTelephoneInterfaceTest, ACallRungAnsweredAndEndedWithinOneReportGivesEveryHookStateInOrder)
{
    TrunkMasterSimulator sim;
    StandInSipLine line(kLineA);
    StartPrimary(sim);
    const size_t announced = StatusEntries(sim).size();
    // The reporting thread waits for the configuration (as behind a save) while the call comes and
    // goes. Only the hook states are reported: the line's port connecting and disconnecting takes
    // data processing's control mutex, which is never waited for under the exchange lock.
    Edit([&](CConfigurationData&) {
        line.Ring();
        ReportTelephoneInterfaceLineState(kLineA, SIP_LINE_OFF_HOOK);
        ReportTelephoneInterfaceLineState(kLineA, SIP_LINE_ON_HOOK);
        line.Ring();
    });
    ASSERT_TRUE(WaitForStatus(sim, "3:1", 2));
    const std::vector<std::string> entries = StatusEntries(sim);
    EXPECT_EQ(std::vector<std::string>(entries.begin() + std::ptrdiff_t(announced), entries.end()),
              (std::vector<std::string>{"3:1", "3:2", "3:0", "3:1"}));
}

TEST_F(KelvoTelephoneInterfaceTest, SeizeDialAndReleaseReachTheLineAndThePanel)
{
    // A dial timer far longer than any pause between requests on a loaded machine: only the plan
    // can complete the first number.
    Edit([](CConfigurationData& c) {
        c.SetDialPlanTimeout(600000);
        c.AddDialPlan("123");
    });
    TrunkMasterSimulator sim;
    StandInSipLine line(kLineA);
    StartPrimary(sim);
    TestPanel panel;
    ASSERT_TRUE(panel.Connect(1000));
    // A sanitized run on a busy machine may take tens of seconds over the login.
    ASSERT_TRUE(panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, 1), {u"panela", u"pw"}, 60000).accepted);

    // Seize: off-hook, the panel talks to the line and hears the dial tone.
    Dial(sim, kLineA, {'>'});
    ASSERT_TRUE(WaitForStatus(sim, "3:2"));
    EXPECT_TRUE(WaitUntil([] { return TalksTo(kPanelA, TestLabelId(kLineA)); }));
    EXPECT_TRUE(WaitUntil([] { return Hears(kPanelA, CClientSoundPlayers::PLAYER_DIAL); }));

    // Digits in three requests: the plan completes the number on the third; ringback.
    for (uint8_t digit : {1, 2, 3})
        Dial(sim, kLineA, {digit});
    ASSERT_TRUE(line.WaitDialled(1));
    EXPECT_EQ(line.Dialled()[0], "123");
    EXPECT_TRUE(WaitUntil([] { return Hears(kPanelA, CClientSoundPlayers::PLAYER_RINGBACK); }));
    EXPECT_FALSE(Hears(kPanelA, CClientSoundPlayers::PLAYER_DIAL));

    // No plan matches 45: the dial timer completes it.
    Edit([](CConfigurationData& c) { c.SetDialPlanTimeout(4000); });
    Dial(sim, kLineA, {4, 5});
    ASSERT_TRUE(line.WaitDialled(2));
    EXPECT_EQ(line.Dialled()[1], "45");

    // 6 then pound in one request: the pound completes at once, even without a dial timer.
    Edit([](CConfigurationData& c) { c.SetDialPlanTimeout(0); });
    Dial(sim, kLineA, {6, 12});
    ASSERT_TRUE(line.WaitDialled(3));
    EXPECT_EQ(line.Dialled()[2], "6");

    // Twenty-six digits: the 26th is dropped.
    Bytes digits;
    for (int i = 0; i < 26; ++i)
        digits.push_back(uint8_t(i % 10 + 1));
    digits.push_back(12);
    Dial(sim, kLineA, digits);
    ASSERT_TRUE(line.WaitDialled(4));
    EXPECT_EQ(line.Dialled()[3], "1234567890123456789012345");

    // 1, release, 2: the release ends the request; nothing is collected.
    Dial(sim, kLineA, {1, '?', 2});
    ASSERT_TRUE(WaitForStatus(sim, "3:0", 2)); // the start-up state, then the release
    ASSERT_TRUE(line.WaitReleases(1));
    EXPECT_TRUE(WaitUntil([] { return !TalksTo(kPanelA, TestLabelId(kLineA)); }));
    Dial(sim, kLineA, {12});

    // A seize with nothing dialled goes on-hook after 15 s, its dial tone off. Its off-hook status
    // answers a request sent after the lone pound: that pound collected nothing.
    Dial(sim, kLineA, {'>'});
    ASSERT_TRUE(WaitForStatus(sim, "3:2", 2));
    EXPECT_EQ(line.Dialled().size(), 4u);
    ASSERT_TRUE(WaitForDebug("Releasing line due to no dialing activity: idx: 3"));
    ASSERT_TRUE(WaitForStatus(sim, "3:0", 3));
    EXPECT_TRUE(WaitUntil([] { return !Hears(kPanelA, CClientSoundPlayers::PLAYER_DIAL); }));
    EXPECT_TRUE(line.WaitReleases(2));
    EXPECT_EQ(line.Releases(), 2);
}

TEST_F(KelvoTelephoneInterfaceTest, RequestsForLinesNotOfferedAreDropped)
{
    // A SIP line beyond the offered indexes, a control panel and a line without a four-wire
    // client: each names a four-wire client, none was announced.
    constexpr int kFarLine = 150;
    Edit([](CConfigurationData& c) {
        AddTestClient(c, {kFarLine, kSipTelephoneInterfaceType, u"Far", u"far", u"pw"});
        c.SetAssociatedFourWire(TestLabelId(kFarLine), int16_t(TestLabelId(kPanelB)));
        c.SetAssociatedFourWire(TestLabelId(kPanelB), int16_t(TestLabelId(kPanelA)));
    });
    TrunkMasterSimulator sim;
    StartPrimary(sim);
    for (int line : {kFarLine, kPanelB, kLoneLine})
        Dial(sim, line, {'>', 1, 2});
    Dial(sim, kLineA, {'>'});
    ASSERT_TRUE(WaitForStatus(sim, "3:2"));
    for (int line : {kFarLine, kPanelB, kLoneLine})
        EXPECT_EQ(GetTelephoneInterfaceLines().GetState(line), SIP_LINE_ON_HOOK) << "line " << line;
    EXPECT_FALSE(TalksTo(kPanelB, TestLabelId(kFarLine)));
    EXPECT_FALSE(TalksTo(kPanelA, TestLabelId(kPanelB)));
    EXPECT_FALSE(Hears(kPanelB, CClientSoundPlayers::PLAYER_DIAL));
    EXPECT_GE(m_debug.Count("which this link does not offer, dropped"), 1u);
    EXPECT_EQ(StatusEntries(sim), (std::vector<std::string>{"3:0", "4:0", "3:2"}));
}

TEST_F(KelvoTelephoneInterfaceTest, ASeizedLineTimesOutAfterItsLinkWentDown)
{
    TrunkMasterSimulator sim;
    StartPrimary(sim);
    Dial(sim, kLineA, {'>'});
    ASSERT_TRUE(WaitUntil([] { return Hears(kPanelA, CClientSoundPlayers::PLAYER_DIAL); }));
    sim.Kill();
    ASSERT_TRUE(WaitForDebug("[Link #0]: Link Down Event"));
    ASSERT_TRUE(WaitForDebug("Releasing line due to no dialing activity: idx: 3"));
    EXPECT_TRUE(WaitUntil([] { return !Hears(kPanelA, CClientSoundPlayers::PLAYER_DIAL); }));
    EXPECT_EQ(GetTelephoneInterfaceLines().GetState(kLineA), SIP_LINE_ON_HOOK);
}

TEST_F(KelvoTelephoneInterfaceTest, LineChangesReannounceTheLines)
{
    TrunkMasterSimulator sim;
    StartPrimary(sim);
    // The n-th announcement; the list goes out even when empty, names and states only when there are lines.
    const auto reannounced = [&](size_t count, const std::string& numbers) {
        EXPECT_EQ(sim.WaitForMessages(TIF2MC_NUMBER_OF_SIP_LINES_MESSAGE, count), count);
        if (numbers != "0000") {
            EXPECT_EQ(sim.WaitForMessages(TIF2MC_SIP_LINE_STATUS_MESSAGE, count), count);
        }
        EXPECT_EQ(HexText(sim.Received(TIF2MC_NUMBER_OF_SIP_LINES_MESSAGE)[count - 1].payload), numbers);
    };

    // Two labels renamed at once: both names go out, one line each.
    Edit([](CConfigurationData& c) {
        c.SetLabelDescription(TestLabelId(kLineA), u"New A");
        c.SetLabelDescription(TestLabelId(kLineB), u"New B");
        c.MarkLabelChanged(TestLabelId(kLineA));
        c.MarkLabelChanged(TestLabelId(kLineB));
    });
    ASSERT_EQ(sim.WaitForMessages(TIF2MC_SIP_LINE_NAMES_MESSAGE, 3), 3u);
    const auto names = sim.Received(TIF2MC_SIP_LINE_NAMES_MESSAGE);
    EXPECT_EQ(HexText(Bytes(names[1].payload.begin(), names[1].payload.begin() + 5)), "010003004e");
    EXPECT_EQ(HexText(Bytes(names[2].payload.begin(), names[2].payload.begin() + 5)), "010004004e");

    // Disabled, re-typed, and deleted: each time the list without it, every name and state.
    Edit([](CConfigurationData& c) {
        c.SetLabelDisabled(TestLabelId(kLineA), true);
        c.MarkLabelChanged(TestLabelId(kLineA));
    });
    reannounced(2, "00010004");
    Edit([](CConfigurationData& c) {
        c.SetLabelDisabled(TestLabelId(kLineA), false);
        c.MarkLabelChanged(TestLabelId(kLineA));
    });
    reannounced(3, "000200030004");
    Edit([](CConfigurationData& c) {
        c.SetLabelDeviceType(TestLabelId(kLineA), 19);
        c.MarkLabelChanged(TestLabelId(kLineA));
    });
    reannounced(4, "00010004");
    Edit([](CConfigurationData& c) {
        c.RemoveLabel(TestLabelId(kLineB));
        c.MarkLabelChanged(TestLabelId(kLineB));
    });
    reannounced(5, "0000");
}

TEST_F(KelvoTelephoneInterfaceTest, MalformedMessagesChangeNothing)
{
    TrunkMasterSimulator sim;
    StartPrimary(sim, {0x01, 0x00});
    const size_t before = sim.Received().size();
    sim.Send(MC2TIF_STATUS_MESSAGE, {});
    sim.Send(MC2TIF_DIAL_DROP_REQUEST_MESSAGE, {0x00, 0x03});
    sim.Send(MC2TIF_DIAL_DROP_REQUEST_MESSAGE, {0x00, 0x03, 0x05, '>'});
    sim.Send(MC2TIF_DIAL_DROP_REQUEST_MESSAGE, {0x03, 0xE8, 0x01, '>'});
    sim.Send(MC2TIF_MC_CAPABILITIES_MESSAGE, {0x00});
    sim.Send(MC2TIF_ALPHA_CHANGE_COUNTERS_MESSAGE, {0x08, 0x07, 0x00, 0x00, 0x01});
    sim.Send(MC2TIF_ALPHAS_MESSAGE, {0x04, 0x01, 0x01, 0x00, 0x07});
    sim.Send(MC2TIF_ALPHAS_MESSAGE, {0x00, 0x01});
    sim.Send(0x7F, {0x01});
    ASSERT_TRUE(WaitForDebug("Processing unhandled message(Size: 1) ... Message ID: 0x7f"));
    // One line for each kind; the repeated kinds (three requests, two alphas) are held back.
    EXPECT_EQ(m_debug.Count("dropped"), 5u);
    EXPECT_EQ(m_debug.Count("[Link #0]: ***WARNING*** MC2TIF_STATUS_MESSAGE without its status dropped"), 1u);
    CKelvoTelephoneInterfaceConnectionHandler::SetSIPPortStatus(1000, SIP_LINE_OFF_HOOK);
    CKelvoTelephoneInterfaceConnectionHandler::SetSIPPortStatus(-1, SIP_LINE_OFF_HOOK);
    EXPECT_EQ(m_debug.Count("out of range dropped"), 2u);
    // Alpha support stays on (its poll goes on); nothing else was sent, no line changed state.
    const size_t polls = sim.Received(TIF2MC_QUERY_ALPHA_CHANGE_COUNTERS_MESSAGE).size();
    EXPECT_EQ(sim.WaitForMessages(TIF2MC_QUERY_ALPHA_CHANGE_COUNTERS_MESSAGE, polls + 1), polls + 1);
    const auto received = sim.Received();
    for (size_t i = before; i < received.size(); ++i)
        EXPECT_EQ(received[i].id, TIF2MC_QUERY_ALPHA_CHANGE_COUNTERS_MESSAGE);
    EXPECT_EQ(StatusEntries(sim), (std::vector<std::string>{"3:0", "4:0"}));
    EXPECT_EQ(GetTelephoneInterfaceLines().GetState(kLineA), SIP_LINE_ON_HOOK);
}

TEST_F(KelvoTelephoneInterfaceTest, BackupInitialisesWhenTheMasterControllerSaysSoAndBothLostIsOffLine)
{
    TrunkMasterSimulator main, backup;
    ASSERT_TRUE(main.StartMasterController(kMainPort, "127.0.0.1", kServerLinkPort, kClockFactor));
    ASSERT_TRUE(backup.StartMasterController(kBackupPort, "127.0.0.1", kServerLinkPort, kClockFactor));
    Configure(kMainPort, kBackupPort);
    ASSERT_TRUE(main.WaitForLinkUps(1));
    ASSERT_TRUE(backup.WaitForLinkUps(1));
    main.Send(MC2TIF_STATUS_MESSAGE, {0x00});
    backup.Send(MC2TIF_STATUS_MESSAGE, {0x01});
    ASSERT_EQ(backup.WaitForMessages(TIF2MC_SIP_LINE_STATUS_MESSAGE), 1u);
    ASSERT_TRUE(WaitForDebug("[Link #0]: Switching to Secondary"));
    EXPECT_TRUE(main.Received(TIF2MC_NUMBER_OF_SIP_LINES_MESSAGE).empty());

    // Line states go to the primary backup link.
    StandInSipLine line(kLineB);
    line.Ring();
    ASSERT_TRUE(WaitForStatus(backup, "4:1"));

    main.Kill();
    ASSERT_TRUE(WaitForDebug("[Link #0]: Link Down Event"));
    EXPECT_EQ(ThreadState(), CKelvoTelephoneInterfaceThread::STATE_CONNECTED);
    backup.Kill();
    ASSERT_TRUE(WaitForDebug("[Link #1]: Link Down Event"));
    EXPECT_TRUE(WaitUntil([] { return ThreadState() == CKelvoTelephoneInterfaceThread::STATE_CONNECTING; }));
    ASSERT_TRUE(WaitForDebug("***WARNING*** Connection with ZEB Master Controller lost ... shutdown delay of 10s started"));
    ASSERT_TRUE(WaitUntil([&] { return FindLine(m_server.PaneLines(), "Connection lost with ZEB Master Controller") >= 0; }));
}

TEST_F(KelvoTelephoneInterfaceTest, ABriefLossKeepsTheConnectionAndAPortChangeRestartsTheLinks)
{
    TrunkMasterSimulator sim;
    StartPrimary(sim);
    sim.Kill();
    ASSERT_TRUE(WaitForDebug("shutdown delay of 10s started"));
    TrunkMasterSimulator back;
    ASSERT_TRUE(back.StartMasterController(kMainPort, "127.0.0.1", kServerLinkPort, kClockFactor));
    ASSERT_TRUE(WaitUntil([] { return ThreadState() == CKelvoTelephoneInterfaceThread::STATE_CONNECTED; }));
    EXPECT_EQ(FindLine(m_server.PaneLines(), "Connection lost with ZEB Master Controller"), -1);
    EXPECT_EQ(m_debug.Count("shutdown delay of 10s started"), 1u);

    // A backup-port change while connected: terminated, and started again.
    Edit([](CConfigurationData& c) {
        c.GetSystemOptions().tifMasterBackupPort = 1234;
        c.MarkConfigurationChanged(CHANGE_SYSTEM_OPTIONS, 0);
    });
    ASSERT_TRUE(WaitUntil([&] { return FindLine(m_server.PaneLines(), "Connection terminated with ZEB Master Controller") >= 0; }));
    ASSERT_TRUE(WaitUntil([&] {
        return FindLine(m_server.PaneLines(), "Server ready for Kelvo Telephone Interface connection",
                        FindLine(m_server.PaneLines(), "Connection terminated")) >= 0;
    }));
}

TEST_F(KelvoTelephoneInterfaceTest, TrunkMasterLinksSurviveATelephoneInterfaceRestart)
{
    Edit([](CConfigurationData& c) {
        SystemOptions& options = c.GetSystemOptions();
        options.trunkMasterPort = kTrunkMasterPort;
        options.zebTrunkingIntercomSize = 640;
        options.trunkMasterAddress = Ipv4(127, 0, 0, 1);
    });
    TrunkMasterSimulator trunkMaster, sim;
    ASSERT_TRUE(trunkMaster.Start(kTrunkMasterPort, "127.0.0.1", kServerLinkPort, kClockFactor));
    ASSERT_EQ(trunkMaster.WaitForMessages(MC2TM_ETHERNET_LINK_STATE_MESSAGE), 1u);
    StartPrimary(sim);
    Edit([](CConfigurationData& c) {
        c.GetSystemOptions().tifMasterBackupPort = 1234;
        c.MarkConfigurationChanged(CHANGE_SYSTEM_OPTIONS, 0);
    });
    ASSERT_TRUE(WaitUntil([&] { return FindLine(m_server.PaneLines(), "Connection terminated with ZEB Master Controller") >= 0; }));
    ASSERT_TRUE(sim.WaitForLinkUps(2));
    EXPECT_EQ(trunkMaster.LinkDowns(), 0);
    EXPECT_TRUE(IsTrunkMasterConnected());

    m_server.Stop();
    m_stopped = true;
    EXPECT_TRUE(trunkMaster.WaitForLinkDowns(1));
    EXPECT_TRUE(sim.WaitForLinkDowns(2));
}

} // namespace
