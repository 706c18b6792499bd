// Trunk allocation end to end: panels and a trunk port's client logged in to the in-process
// server, a trunk-master simulator on the real link. Talk keys become requests, the trunk
// master's answers switch the trunk port's crosspoints and its audio, busy and call tallies reach
// the panels, monitored activity and out-of-service trunks reach the trunk master, and a lost
// trunk master is waited for before everything is released.

#include "common/administrationmessages.h"
#include "common/applicationids.h"
#include "common/clientmessages.h"
#include "common/messageframe.h"
#include "common/softwareversion.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "support/clientsessionserver.h"
#include "support/configurationedit.h"
#include "support/panelhub.h"
#include "support/testconsole.h"
#include "trunkmasterfixture.h"

#include <memory>
#include <string>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr uint16_t kDataPort = 1000;
const uint32_t kServerAddress = Ipv4(10, 200, 0, 1);
constexpr int kMixRate = 32000;
const uint32_t kVersion = PackedVersion(5, 6, 1, 1, PLATFORM_LINUX);

enum Clients { A = 0, B = 1, C = 2, LINE = 3, RADIO = 4, TRUNK = 9 };
constexpr uint16_t kTrunkPortNumber = TRUNK + 1;
constexpr uint16_t kTrunkNumber = 0x0107;
constexpr int kFixedGroup = 10150;
// Remote functions of matrix index 0 (matrix number 1 on the wire), 0-based.
constexpr int kRemotePort = 5;
constexpr int kRemotePort2 = 6;
constexpr int kRemotePartyLine = 2;

Bytes U16(uint16_t value)
{
    return {uint8_t(value >> 8), uint8_t(value)};
}

Bytes Le16(uint16_t value)
{
    return {uint8_t(value), uint8_t(value >> 8)};
}

Bytes Cat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

/** The functions of a request as hex: client (type 0), matrix number 1, the remote function. */
std::string Functions(int client, uint8_t remoteType, int remoteIndex)
{
    return HexText(Cat({{0}, U16(uint16_t(client + 1)), {1, remoteType}, U16(uint16_t(remoteIndex + 1))}));
}

/** The 12-byte 2. */
std::string Request(uint16_t trunk, uint8_t flags, int client, uint8_t remoteType = ALPHA_PORT, int remoteIndex = kRemotePort)
{
    return HexText(Cat({U16(trunk), {flags, 0, 0}})) + Functions(client, remoteType, remoteIndex);
}

/** The 9-byte 3. */
std::string Release(uint16_t trunk, int client)
{
    return HexText(U16(trunk)) + Functions(client, ALPHA_PORT, kRemotePort);
}

/** 3 for trunk port 10. */
Bytes Definition()
{
    return Cat({U16(kTrunkPortNumber), U16(kTrunkNumber), Bytes(8, 0)});
}

/** 5 for trunk port 10: local clients towards one remote function of matrix number 1. */
Bytes Allocation(std::initializer_list<int> clients, uint8_t remoteType = ALPHA_PORT, int remoteIndex = kRemotePort)
{
    Bytes message = Cat({U16(kTrunkPortNumber), {0, 0, uint8_t(clients.size())}});
    for (int client : clients)
        message = Cat({message, {0}, U16(uint16_t(client + 1))});
    return Cat({message, {1, 1, remoteType}, U16(uint16_t(remoteIndex + 1))});
}

/** 7, 24: a client's request towards the remote port. */
Bytes BusyTally(int client)
{
    return Cat({{0}, U16(uint16_t(client + 1)), {1, 0}, U16(kRemotePort + 1)});
}

/** 9 from the remote port to a local client through trunk port 10. */
Bytes CallTally(int client, uint8_t status)
{
    return Cat({U16(kTrunkPortNumber), {1, 0}, U16(kRemotePort + 1), {0}, U16(uint16_t(client + 1)), {0, status}});
}

/** 15 for a client's request towards the remote port over trunk port 10. */
Bytes Validation(int client)
{
    return Cat({U16(kTrunkPortNumber), {0}, U16(uint16_t(client + 1)), {1, 0}, U16(kRemotePort + 1)});
}

/** DIAL_SEQUENCE_REQUEST: the label, then the digits as UTF-16. */
Bytes DialSequence(int labelId, const std::u16string& digits)
{
    Bytes payload = Le16(uint16_t(labelId));
    for (char16_t c : digits)
        payload = Cat({payload, Le16(c)});
    return Cat({payload, Le16(0)});
}

std::vector<std::string> Hex(const std::vector<TrunkMasterSimulator::Message>& messages)
{
    std::vector<std::string> texts;
    for (const auto& m : messages)
        texts.push_back(HexText(m.payload));
    return texts;
}

class TrunkAllocationLinkTest : public TrunkMasterFixture {
protected:
    void SetUp() override
    {
        TrunkMasterFixture::SetUp();
        EditConfiguration([&](CConfigurationData& c) {
            c.GetSystemOptions().audioMixSampleRate = kMixRate;
            AddTestClient(c, {A, 19, u"Panel A", u"panela", u"pw"});
            AddTestClient(c, {B, 19, u"Panel B", u"panelb", u"pw"});
            AddTestClient(c, {C, 19, u"Panel C", u"panelc", u"pw"});
            AddTestClient(c, {LINE, 101, u"Line", u"line", u"pw"});
            AddTestClient(c, {RADIO, 52, u"Radio", u"radio", u"pw"});
            AddTestClient(c, {TRUNK, 53, u"Trunk", u"trunk", u"pw"});
            AddTestFixedGroup(c, kFixedGroup, 0, u"Group", {A, B});
            m_remote = c.AllocateLabelId(SYSTEM_TYPE_KELVO, 0, ALPHA_PORT, kRemotePort);
            m_remote2 = c.AllocateLabelId(SYSTEM_TYPE_KELVO, 0, ALPHA_PORT, kRemotePort2);
            m_partyLine = c.AllocateLabelId(SYSTEM_TYPE_KELVO, 0, ALPHA_PARTY_LINE, kRemotePartyLine);
            for (int client : {A, B, C}) {
                for (int label : {m_remote, m_remote2, m_partyLine})
                    AddTestSelector(c, client, label, 3);
            }
            for (int client : {A, B, C, TRUNK}) {
                // The hub keeps sessions alive; until a panel joins it, its login and audio test
                // may take a sanitized run tens of seconds.
                c.SetConnectionTimeout(client, kPanelWaitMs);
                c.SetAudioCodec(client, 0);
                c.SetAudioEncodeSampleRate(client, kMixRate);
                c.SetAudioFramesPerPacket(client, 1);
                c.SetAudioJitterBufferSize(client, 40);
                c.SetAudioJitterBufferAutomatic(client, false);
                c.SetAudioPacketResequencerDepth(client, 2);
            }
        });
        for (int client : {A, B, C, TRUNK})
            GetClientPort(client)->CreateAudioRings(); // as for labels a console adds while the server runs
    }

    /** Logs the client in (the trunk port's client as a device interface), with its audio when asked, and hands it to the hub. */
    void Join(TestPanel& panel, int client, const std::u16string& login, bool audio = false)
    {
        const uint32_t application = client == TRUNK ? APP_ID_DEVICE_INTERFACE : APP_ID_CONTROL_PANEL_FOR_JAVA;
        ASSERT_TRUE(panel.Connect(kDataPort));
        ASSERT_TRUE(panel.LogIn(application, kVersion, {login, u"pw"}, kPanelWaitMs).accepted);
        if (audio) {
            ASSERT_TRUE(panel.OpenAudio(kServerAddress, kDataPort, Ipv4(127, 0, 0, 1)));
            ASSERT_NE(panel.AudioTest(uint16_t(client), kPanelWaitMs), 0);
        }
        m_hub.Add(panel, client);
    }

    /** The on flags of the busy states (1019, state kind 2) for the label that the panel received. */
    std::vector<int> Busy(TestPanel& panel, int labelId)
    {
        std::vector<int> states;
        for (const FramedMessage& m : m_hub.Messages(panel, LINE_STATE_INDICATION))
            if (m.payload.size() == 12 && ReadLe16(m.payload.data()) == labelId && m.payload[4] == 2)
                states.push_back(m.payload[8]);
        return states;
    }
    bool WaitBusy(TestPanel& panel, int labelId, size_t count)
    {
        return WaitUntil([&] { return Busy(panel, labelId).size() >= count; });
    }

    /** The trunk port's client has a talk and listen crosspoint to the client. */
    static bool TrunkCarries(int client)
    {
        const CClientPort* trunk = GetClientPort(TRUNK);
        const uint16_t bit = LabelSetBit(TestLabelId(client));
        return trunk->GetTalkLabels().Test(bit) && trunk->GetListenLabels().Test(bit);
    }

    /** The nth message with the ID, in hex, once it came; empty after the time-out. */
    static std::string Nth(TrunkMasterSimulator& sim, uint8_t id, size_t n)
    {
        if (sim.WaitForMessages(id, n) < n)
            return {};
        return HexText(sim.Received(id)[n - 1].payload);
    }

    /** A panel that the fixture keeps until the hub has stopped using it. */
    TestPanel& NewPanel()
    {
        m_panels.push_back(std::make_unique<TestPanel>());
        return *m_panels.back();
    }

    std::vector<std::unique_ptr<TestPanel>> m_panels;
    TestConsole m_console;
    PanelHub m_hub{m_clock, kMixRate}; // ends before the panels and the console it serves
    int m_remote = -1;
    int m_remote2 = -1;
    int m_partyLine = -1;
};

TEST_F(TrunkAllocationLinkTest, TalkKeyGetsATrunkThatCarriesAudioBothWaysAndTheTrunkMastersAnswersReachThePanels)
{
    TrunkMasterSimulator sim;
    StartConnected(sim);
    TestPanel &a = NewPanel(), &b = NewPanel(), &c = NewPanel(), &trunk = NewPanel();
    Join(a, A, u"panela", true);
    Join(b, B, u"panelb");
    Join(c, C, u"panelc");
    Join(trunk, TRUNK, u"trunk", true);
    constexpr uint8_t kRequest = MC2TM_TRUNK_ALLOCATION_REQUEST_MESSAGE;
    constexpr uint8_t kRelease = MC2TM_TRUNK_DEALLOCATION_REQUEST_MESSAGE;
    constexpr uint8_t kDial = MC2TM_DIAL_REQUEST_TO_REMOTE_MATRICES_MESSAGE;

    // A's talk key asks for a trunk; trunk port 10 (trunk 0x0107) is allocated to A and B, and
    // talks and listens to A.
    m_hub.SendKey(a, CONTROL_PANEL_TALK_ON, m_remote);
    EXPECT_EQ(Nth(sim, kRequest, 1), Request(0, 0x05, A));
    sim.Send(TM2MC_TRUNK_DEFINITIONS_MESSAGE, Definition());
    sim.Send(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation({A, B}));
    sim.Send(TM2MC_TRUNK_CROSSPOINTS_MESSAGE, Cat({U16(kTrunkPortNumber), {2, 0x01, 0x01}}));
    ASSERT_TRUE(WaitUntil([] { return TrunkCarries(A); }));

    // The mixer carries A's tone to the trunk port and the trunk's back to A.
    m_hub.SetTone(a, 1000);
    m_hub.SetTone(trunk, 600);
    EXPECT_TRUE(m_hub.WaitHears(trunk, 1000));
    EXPECT_TRUE(m_hub.WaitHears(a, 600));
    m_hub.SetTone(a, 0);
    m_hub.SetTone(trunk, 0);

    // B, already listed by the allocation, names its trunk.
    m_hub.SendKey(b, CONTROL_PANEL_TALK_ON, m_remote);
    EXPECT_EQ(Nth(sim, kRequest, 2), Request(kTrunkNumber, 0x05, B));

    // 14 sends every request again, in list order; 15 sends a known one again and releases an
    // unknown one on the named port's trunk.
    sim.Send(TM2MC_CLEAR_PENDING_REQUESTS_MESSAGE);
    ASSERT_EQ(sim.WaitForMessages(kRequest, 4), 4u);
    EXPECT_EQ(Hex(sim.Received(kRequest)), (std::vector<std::string>{Request(0, 0x05, A), Request(kTrunkNumber, 0x05, B),
                                                                     Request(kTrunkNumber, 0x05, A), Request(kTrunkNumber, 0x05, B)}));
    sim.Send(TM2MC_VALIDATE_REQUEST_MESSAGE, Validation(A));
    EXPECT_EQ(Nth(sim, kRequest, 5), Request(kTrunkNumber, 0x05, A));
    sim.Send(TM2MC_VALIDATE_REQUEST_MESSAGE, Validation(C));
    EXPECT_EQ(Nth(sim, kRelease, 1), Release(kTrunkNumber, C));

    // A dials over its trunk (its local index 0-based here), and disconnects without digits.
    m_hub.Send(a, DIAL_SEQUENCE_REQUEST, 0, DialSequence(m_remote, u"12p#"));
    EXPECT_EQ(Nth(sim, kDial, 1), "00000101000006010705" "3e01023d0c");
    m_hub.Send(a, DISCONNECT_REQUEST, uint16_t(m_remote));
    EXPECT_EQ(Nth(sim, kDial, 2), "000001010000060107013f");

    // C gets no trunk: busy while none is free, not once the trunk master kills the tally. Its
    // dialling goes nowhere; its release while pending gives the request up.
    m_hub.SendKey(c, CONTROL_PANEL_TALK_ON, m_remote);
    EXPECT_EQ(Nth(sim, kRequest, 6), Request(0, 0x05, C));
    sim.Send(TM2MC_NO_TRUNKS_AVAILABLE_MESSAGE, BusyTally(C));
    ASSERT_TRUE(WaitBusy(c, m_remote, 1));
    sim.Send(TM2MC_KILL_BUSY_TALLY_MESSAGE, BusyTally(C));
    ASSERT_TRUE(WaitBusy(c, m_remote, 2));
    sim.Send(TM2MC_NO_TRUNKS_AVAILABLE_MESSAGE, BusyTally(C));
    ASSERT_TRUE(WaitBusy(c, m_remote, 3));
    m_hub.Send(c, DIAL_SEQUENCE_REQUEST, 0, DialSequence(m_remote, u"5"));
    m_hub.Send(c, DISCONNECT_REQUEST, uint16_t(m_remote));
    m_hub.SendKey(c, CONTROL_PANEL_TALK_OFF, m_remote);
    EXPECT_EQ(Nth(sim, kRelease, 2), Release(0, C));
    ASSERT_TRUE(WaitBusy(c, m_remote, 4));
    EXPECT_EQ(Busy(c, m_remote), (std::vector<int>{1, 0, 1, 0}));
    EXPECT_EQ(sim.Received(kDial).size(), 2u) << "C's session handled its dialling before its release";
    EXPECT_TRUE(Busy(a, m_remote).empty());

    // B's and A's releases keep their trunk number and clear both flags.
    m_hub.SendKey(b, CONTROL_PANEL_TALK_OFF, m_remote);
    EXPECT_EQ(Nth(sim, kRequest, 7), Request(kTrunkNumber, 0x04, B));
    m_hub.SendKey(a, CONTROL_PANEL_TALK_OFF, m_remote);
    EXPECT_EQ(Nth(sim, kRequest, 8), Request(kTrunkNumber, 0x04, A));
    for (TestPanel* panel : {&a, &b, &c, &trunk})
        EXPECT_FALSE(m_hub.IsClosed(*panel)) << "every session lasted the test";
}

// A definition that finds the exchange lock taken waits for the trunking thread: the allocation and
// crosspoints that follow it wait with it, so that they find the port it defines.
TEST_F(TrunkAllocationLinkTest, AnAllocationAfterADefinitionThatWaitsForTheLockFindsItsPort)
{
    TrunkMasterSimulator sim;
    StartConnected(sim);
    TestPanel &a = NewPanel(), &b = NewPanel(), &trunk = NewPanel();
    Join(a, A, u"panela", true);
    Join(b, B, u"panelb");
    Join(trunk, TRUNK, u"trunk", true);
    m_hub.SendKey(a, CONTROL_PANEL_TALK_ON, m_remote);
    EXPECT_EQ(Nth(sim, MC2TM_TRUNK_ALLOCATION_REQUEST_MESSAGE, 1), Request(0, 0x05, A));
    {
        std::lock_guard<std::recursive_mutex> exchange(GetConfigurationData()->GetExchangeLock());
        sim.Send(TM2MC_TRUNK_DEFINITIONS_MESSAGE, Definition());
        sim.Send(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation({A, B}));
        sim.Send(TM2MC_TRUNK_CROSSPOINTS_MESSAGE, Cat({U16(kTrunkPortNumber), {2, 0x01, 0x01}}));
        // The link handles its messages in order: once a later one is seen, the three have been.
        sim.Send(TM2MC_WHICH_INTERCOMS_ARE_TALKING_MESSAGE, {0x01});
        ASSERT_TRUE(WaitForDebug("Processing TM2MC_WHICH_INTERCOMS_ARE_TALKING_MESSAGE"));
    }
    EXPECT_TRUE(WaitUntil([] { return TrunkCarries(A); }));
    EXPECT_EQ(m_debug.Count("does not match prior Allocation message"), 0u);
    EXPECT_TRUE(sim.Received(MC2TM_TRUNK_QUERY_MESSAGE).empty());
}

TEST_F(TrunkAllocationLinkTest, CallTalliesMonitoredActivityAndTheTrunkPortsServiceReachTheirPeers)
{
    TrunkMasterSimulator sim;
    StartConnected(sim);
    TestPanel &a = NewPanel(), &trunk = NewPanel();
    Join(a, A, u"panela", true);
    Join(trunk, TRUNK, u"trunk");
    constexpr uint8_t kOutOfService = MC2TM_OUT_OF_SERVICE_TRUNKS_MESSAGE;
    constexpr uint8_t kActive = MC2TM_FUNCTION_ACTIVE_MESSAGE;

    // Monitoring: A's state at once, then each change of its talking; a fixed group is active
    // once and for good.
    sim.Send(TM2MC_MONITOR_FUNCTION_FOR_ACTIVITY_MESSAGE, Cat({{ALPHA_PORT}, U16(A + 1), {1}}));
    EXPECT_EQ(Nth(sim, kActive, 1), "00000100");
    m_hub.SendKey(a, CONTROL_PANEL_TALK_ON, m_remote);
    EXPECT_EQ(Nth(sim, kActive, 2), "00000101");
    m_hub.SendKey(a, CONTROL_PANEL_TALK_OFF, m_remote);
    EXPECT_EQ(Nth(sim, kActive, 3), "00000100");
    sim.Send(TM2MC_MONITOR_FUNCTION_FOR_ACTIVITY_MESSAGE, Cat({{ALPHA_SPECIAL_LIST}, U16(1), {1}}));
    EXPECT_EQ(Nth(sim, kActive, 4), "03000101");
    m_hub.SendKey(a, CONTROL_PANEL_TALK_ON, m_remote);
    EXPECT_EQ(Nth(sim, kActive, 5), "00000101");
    EXPECT_EQ(sim.Received(kActive).size(), 5u);

    // The trunk master asked for out-of-service trunks: the defined port's client is logged in
    // (byte offset 1, 2 bits, port 10 clear); its log-out and log-in are reported, and the log-in
    // gets its crosspoints back: it hears A, who talks.
    sim.Send(TM2MC_TRUNK_DEFINITIONS_MESSAGE, Definition());
    EXPECT_EQ(Nth(sim, kOutOfService, 1), "0001000200");
    sim.Send(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation({A}));
    sim.Send(TM2MC_TRUNK_CROSSPOINTS_MESSAGE, Cat({U16(kTrunkPortNumber), {1, 0x01, 0x01}}));
    ASSERT_TRUE(WaitUntil([] { return TrunkCarries(A); }));
    m_hub.Remove(trunk);
    trunk.Close();
    EXPECT_EQ(Nth(sim, kOutOfService, 2), "0001000202");
    TestPanel& again = NewPanel();
    Join(again, TRUNK, u"trunk", true);
    EXPECT_EQ(Nth(sim, kOutOfService, 3), "0001000200");
    // The line names A by its label ID when another thread holds the exchange lock meanwhile.
    const auto listensToA = [&] {
        return m_debug.Count("[Trunk]: Listen activated for Panel A") +
               m_debug.Count("[Trunk]: Listen activated for Label ID " + std::to_string(TestLabelId(A)));
    };
    EXPECT_TRUE(WaitUntil([&] { return listensToA() >= 2; }, kDebugWaitMs));
    m_hub.SetTone(a, 1000);
    EXPECT_TRUE(m_hub.WaitHears(again, 1000));
    m_hub.SetTone(a, 0);

    // Call tallies: on and off at a panel, an activation request at a SIP line and a radio
    // interface.
    sim.Send(TM2MC_INCOMING_CALL_TALLY_MESSAGE, CallTally(A, 1));
    ASSERT_TRUE(m_hub.WaitFor(a, CALL_NOTIFICATION_ON));
    sim.Send(TM2MC_INCOMING_CALL_TALLY_MESSAGE, CallTally(A, 0));
    ASSERT_TRUE(m_hub.WaitFor(a, CALL_NOTIFICATION_OFF));
    EXPECT_EQ(m_hub.Messages(a, CALL_NOTIFICATION_ON).size(), 1u);
    EXPECT_EQ(ReadLe16(m_hub.Messages(a, CALL_NOTIFICATION_OFF)[0].payload.data()), m_remote) << "the caller's label";
    for (int callee : {LINE, RADIO}) {
        sim.Send(TM2MC_INCOMING_CALL_TALLY_MESSAGE, CallTally(callee, 1));
        EXPECT_TRUE(WaitUntil([&] { return GetClientPort(callee)->IsInterfaceActivationRequested(); })) << callee;
        sim.Send(TM2MC_INCOMING_CALL_TALLY_MESSAGE, CallTally(callee, 0));
        EXPECT_TRUE(WaitUntil([&] { return !GetClientPort(callee)->IsInterfaceActivationRequested(); })) << callee;
    }
}

TEST_F(TrunkAllocationLinkTest, TalkerAndListenerOnOneRemotePartyLineAndTrunkHearEachOtherUntilTheTalkerReleases)
{
    TrunkMasterSimulator sim;
    StartConnected(sim);
    TestPanel &a = NewPanel(), &b = NewPanel();
    Join(a, A, u"panela", true);
    Join(b, B, u"panelb", true);
    m_hub.SendKey(a, CONTROL_PANEL_TALK_ON, m_partyLine);
    m_hub.SendKey(b, CONTROL_PANEL_LISTEN_ON, m_partyLine);
    ASSERT_EQ(sim.WaitForMessages(MC2TM_TRUNK_ALLOCATION_REQUEST_MESSAGE, 2), 2u);
    sim.Send(TM2MC_TRUNK_DEFINITIONS_MESSAGE, Definition());
    sim.Send(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation({A, B}, ALPHA_PARTY_LINE, kRemotePartyLine));
    ASSERT_TRUE(WaitForDebug("Adding Local Assignment 'Panel B'"));
    m_hub.SetTone(a, 1000);
    EXPECT_TRUE(m_hub.WaitHears(b, 1000));

    // B hears A until A's key goes.
    m_hub.SendKey(a, CONTROL_PANEL_TALK_OFF, m_partyLine);
    EXPECT_TRUE(m_hub.WaitSilent(b));
    EXPECT_EQ(Nth(sim, MC2TM_TRUNK_ALLOCATION_REQUEST_MESSAGE, 3), Request(kTrunkNumber, 0x04, A, ALPHA_PARTY_LINE, kRemotePartyLine));
}

TEST_F(TrunkAllocationLinkTest, LostTrunkMasterBusiesTheRequestsAndIsWaitedForBeforeEverythingIsReleased)
{
    TrunkMasterSimulator sim;
    StartConnected(sim);
    TestPanel &a = NewPanel(), &b = NewPanel(), &trunk = NewPanel();
    Join(a, A, u"panela");
    Join(b, B, u"panelb");
    Join(trunk, TRUNK, u"trunk");
    TestConsole& console = m_console;
    ASSERT_TRUE(console.Connect(kDataPort));
    m_hub.AddKeepAlive([&] { console.Send(KEEP_ALIVE_MESSAGE_ID, 3500); });
    ASSERT_FALSE(console.Login(u"admin", u"").empty());
    const auto systemStatus = [&] {
        console.Send(ADMIN_SYSTEM_STATUS_REQUEST, 0);
        const std::vector<FramedMessage> read = console.ReadUntil(ADMIN_SYSTEM_STATUS_RESPONSE, 20000);
        const AdminSystemStatus status = RecordOf<AdminSystemStatus>(read.empty() ? FramedMessage{} : read.back());
        return std::vector<int>{status.trunkingStatus, status.trunksInUse, status.trunksDefined};
    };

    m_hub.SendKey(a, CONTROL_PANEL_TALK_ON, m_remote);
    m_hub.SendKey(b, CONTROL_PANEL_TALK_ON, m_remote2);
    ASSERT_EQ(sim.WaitForMessages(MC2TM_TRUNK_ALLOCATION_REQUEST_MESSAGE, 2), 2u);
    sim.Send(TM2MC_TRUNK_DEFINITIONS_MESSAGE, Definition());
    sim.Send(TM2MC_TRUNK_ALLOCATION_MESSAGE, Allocation({A}));
    sim.Send(TM2MC_TRUNK_CROSSPOINTS_MESSAGE, Cat({U16(kTrunkPortNumber), {1, 0x01, 0x01}}));
    ASSERT_TRUE(WaitUntil([] { return TrunkCarries(A); }));
    EXPECT_EQ(systemStatus(), (std::vector<int>{3, 1, 1}));

    // Lost: every request is busy; a return within the shutdown delay keeps the trunk.
    sim.Kill();
    EXPECT_TRUE(WaitBusy(a, m_remote, 1));
    EXPECT_TRUE(WaitBusy(b, m_remote2, 1));
    TrunkMasterSimulator back;
    ASSERT_TRUE(StartSimulator(back));
    CompleteStartUp(back);
    ASSERT_TRUE(WaitUntil([] { return Status() == CKelvoTrunkingThread::STATUS_ON_LINE; }));
    EXPECT_TRUE(TrunkCarries(A));
    EXPECT_EQ(systemStatus(), (std::vector<int>{3, 1, 1}));
    EXPECT_EQ(Busy(a, m_remote), std::vector<int>{1});

    // Gone for good: after the delay the panels are asked to release their keys and the trunk
    // port is undefined.
    back.Quit();
    ASSERT_TRUE(WaitUntil([&] { return FindLine(m_server.PaneLines(), "Connection lost with Kelvo Trunk Master") >= 0; }));
    ASSERT_TRUE(m_hub.WaitFor(a, RELEASE_REMOTE_TALK_REQUEST));
    ASSERT_TRUE(m_hub.WaitFor(b, RELEASE_REMOTE_TALK_REQUEST));
    const auto releaseOf = [&](TestPanel& panel) { return HexText(m_hub.Messages(panel, RELEASE_REMOTE_TALK_REQUEST)[0].payload); };
    EXPECT_EQ(releaseOf(a), HexText(Cat({Le16(A), Le16(uint16_t(m_remote)), {3, 0}})));
    EXPECT_EQ(releaseOf(b), HexText(Cat({Le16(B), Le16(uint16_t(m_remote2)), {3, 0}})));
    EXPECT_FALSE(TrunkCarries(A));
    EXPECT_EQ(systemStatus(), (std::vector<int>{2, 0, 0}));
}

} // namespace
