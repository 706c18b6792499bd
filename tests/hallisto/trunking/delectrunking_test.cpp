// The Delec trunk end to end in the test's namespace: the trunking thread and its panels against
// a simulated matrix at 10.200.0.2, the trunk client and the client as test panels logged in to
// the server's client sessions.

#include "common/applicationids.h"
#include "common/softwareversion.h"
#include "hallisto/core/administration/administrationservices.h"
#include "common/clientmessages.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/trunking/delectrunkingthread.h"
#include "hallisto/trunking/delectrunkstate.h"
#include "delecmatrixsimulator.h"
#include "support/clientsessionserver.h"
#include "support/configurationfixture.h"
#include "support/debugcapture.h"
#include "support/fastclock.h"
#include "support/inprocessserver.h"
#include "support/panecapture.h"
#include "support/testpanel.h"
#include "support/verbosedebugfilter.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <set>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

enum Clients { TRUNK = 0, ALICE = 1, BOB = 2 };
constexpr uint16_t kBasePort = 6551;
constexpr uint16_t kConnectedBitByte = 64 / 8;   // bit 64 + s of message 3004
const uint32_t kLocal = Ipv4(10, 200, 0, 1);
const uint32_t kMatrix = Ipv4(10, 200, 0, 2);
const uint32_t kLinux = PackedVersion(5, 6, 1, 1, PLATFORM_LINUX);
/** Generous: a sanitizer build logs in slowly. */
constexpr int kLoginTimeoutMs = 10000;

int Label(int client)
{
    return TestLabelId(client);
}

/** ELEMENT_CONFIG {layer, key, mask, function, clearance, 6 unused, text length, text, NUL}. */
Bytes ElementConfig(uint8_t layer, uint8_t key, uint16_t clearance, const std::string& text, uint8_t function = 0x10)
{
    Bytes payload{layer, key, 0xFF, function, uint8_t(clearance & 0xFF), uint8_t(clearance >> 8), 0, 0, 0, 0, 0, 0,
                  uint8_t(text.size())};
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(0);
    return payload;
}

Bytes Text(uint8_t layer, uint8_t key, const std::string& text)
{
    Bytes payload{layer, key, uint8_t(text.size())};
    payload.insert(payload.end(), text.begin(), text.end());
    payload.push_back(0);
    return payload;
}

bool IsFrame(const DelecFrame& frame, uint8_t type, const Bytes& payload)
{
    return frame.type == type && frame.payload == payload;
}

struct Settings {
    int panels = 1;      // ALICE, then BOB
    int system = 0;
};

class DelecTrunkingTest : public ::testing::Test {
protected:
    void TearDown() override { StopTrunk(); }

    void StartServer(Settings settings = {})
    {
        auto configuration = std::make_unique<CConfigurationData>();
        CConfigurationData& c = *configuration;
        AddTestClient(c, {TRUNK, 54, u"Trunk", u"trunk", u"t"});
        AddTestClient(c, {ALICE, 10, u"Alice", u"alice", u"a"});
        AddTestClient(c, {BOB, 10, u"Bob", u"bob", u"b"});
        // The sessions outlast a test without keep-alives.
        for (int client : {TRUNK, ALICE, BOB})
            c.GetClientOptionsBlock(client)->panel.connectionTimeout = 60000;
        for (int client = ALICE; client < ALICE + settings.panels; ++client) {
            c.SetAssociatedFourWire(Label(client), int16_t(Label(TRUNK)));
            c.SetLabelDisabled(Label(client), true);
        }
        SystemOptions& options = c.GetSystemOptions();
        options.delecInterfaceAddress = kLocal;
        options.delecAddress[settings.system] = kMatrix;
        options.delecDataPort[settings.system] = kBasePort;
        server = std::make_unique<ClientSessionServer>(std::move(configuration));
        server->StartDataProcessing();
    }

    void StartTrunk()
    {
        m_thread = new CDelecTrunkingThread();
        SetDelecTrunkingThread(m_thread);
        ASSERT_TRUE(m_thread->Start());
    }

    void StopTrunk()
    {
        if (!m_thread)
            return;
        m_thread->Stop();
        SetDelecTrunkingThread(nullptr);
        delete m_thread;
        m_thread = nullptr;
    }

    CConfigurationData& Configuration() { return server->Configuration(); }

    /** Reads or changes the configuration under the lock the panels change it under. */
    template <typename Action>
    auto Locked(Action action)
    {
        std::lock_guard lock(Configuration().GetExchangeLock());
        return action(Configuration());
    }
    bool IsDisabled(int client)
    {
        return Locked([&](CConfigurationData& c) { return c.IsLabelDisabled(Label(client)); });
    }
    int KeyLabel(int objectIndex)
    {
        return Locked([&](CConfigurationData& c) { return c.LabelIdFromAddress(SYSTEM_TYPE_DELEC, 0, 0, objectIndex); });
    }
    /** Until the key's label exists with that external name. */
    bool WaitKeyName(int objectIndex, std::u16string_view name)
    {
        return WaitUntil([&] {
            return Locked([&](CConfigurationData& c) {
                const LabelInfo* label = c.GetLabelInfo(c.LabelIdFromAddress(SYSTEM_TYPE_DELEC, 0, 0, objectIndex));
                return label && label->externalNameLong.Get() == name;
            });
        });
    }

    TestPanel& LogIn(int client, std::u16string name, std::u16string password, uint32_t application = APP_ID_CONTROL_PANEL_FOR_JAVA)
    {
        TestPanel& panel = m_panels[client];
        EXPECT_TRUE(panel.Connect(server->Port()));
        m_lastLogin = panel.LogIn(application, kLinux, {std::move(name), std::move(password)}, kLoginTimeoutMs);
        EXPECT_TRUE(m_lastLogin.accepted);
        panel.SendStatusReport(std::vector<uint8_t>(16, 0));   // on-line from the first report
        return panel;
    }
    /** The trunk client is a device interface (a four-wire port wired to the matrix). */
    TestPanel& Trunk() { return LogIn(TRUNK, u"trunk", u"t", APP_ID_DEVICE_INTERFACE); }
    TestPanel& Alice() { return LogIn(ALICE, u"alice", u"a"); }
    bool AliceCanLogIn()
    {
        TestPanel probe;
        return probe.Connect(server->Port()) && probe.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, kLinux, {u"alice", u"a"}, kLoginTimeoutMs).accepted;
    }

    /** The next message with the ID (ID 0 when none came in time). */
    static FramedMessage Next(TestPanel& panel, uint16_t id, int timeoutMs = TestPanel::kArrivalTimeoutMs)
    {
        const std::vector<FramedMessage> messages = panel.ReadUntil(id, timeoutMs);
        return !messages.empty() && messages.back().id == id ? messages.back() : FramedMessage{};
    }

    /** Trunk on-line, the trunking thread started, Alice's panel connected and Alice logged in. */
    TestPanel& ConnectAlice()
    {
        StartServer();
        Trunk();
        StartTrunk();
        EXPECT_TRUE(matrix.WaitConnected(0));
        EXPECT_TRUE(WaitUntil([&] { return !IsDisabled(ALICE); }));
        return Alice();
    }

    std::unique_ptr<ClientSessionServer> server;
    DelecMatrixSimulator matrix{kMatrix, kBasePort, 2};
    TestPanel m_panels[BOB + 1];
    TestPanel::LoginOutcome m_lastLogin;
    CDelecTrunkingThread* m_thread = nullptr;
};

TEST_F(DelecTrunkingTest, PanelsConnectWhileTheTrunkClientIsOnline)
{
    StartServer({2, 0});
    StartTrunk();
    CDelecTrunkState& state = GetDelecTrunkState();
    ASSERT_TRUE(WaitUntil([&] { return state.GetRunningPanels() == 2; }));
    EXPECT_TRUE(HasDelecConnection(ALICE));
    EXPECT_TRUE(HasDelecConnection(BOB));
    EXPECT_FALSE(HasDelecConnection(TRUNK));
    // A retry interval passes without a connection: the trunk client is off-line.
    SleepMs(1100);
    EXPECT_EQ(matrix.Accepts(0) + matrix.Accepts(1), 0);
    EXPECT_FALSE(AliceCanLogIn());
    // A talk on a key of the panel while it is not connected leaves nothing for the matrix.
    const LabelInfo key = MakeFixtureLabel(10300, SYSTEM_TYPE_DELEC, 0, 0, 53);
    Locked([&](CConfigurationData& c) { return c.StoreLabelInfo(10300, &key, sizeof key); });
    SetDelecCrosspoint(ALICE, 0, 10300);

    TestPanel& trunk = Trunk();
    ASSERT_TRUE(matrix.WaitConnected(0));
    ASSERT_TRUE(matrix.WaitConnected(1));
    EXPECT_EQ(matrix.AcceptOrder().size(), 2u);
    ASSERT_TRUE(WaitUntil([&] { return !IsDisabled(ALICE); }));
    EXPECT_TRUE(WaitUntil([&] { return !IsDisabled(BOB); }));

    const auto isPing = [](const DelecFrame& f) { return f.type == DELEC_NEW_DEVICE_PING_MESSAGE; };
    ASSERT_TRUE(matrix.WaitFrame(0, isPing));
    for (const DelecFrame& frame : matrix.Frames(0))
        EXPECT_NE(frame.type, DELEC_KEY_MESSAGE);

    ASSERT_TRUE(WaitUntil([&] { return m_thread->GetState() == CDelecTrunkingThread::STATE_CONNECTED; }));
    const TrunkingStatusValues status = GetAdministrationServices().GetTrunkingStatus();
    EXPECT_EQ(status.delecStatus, 3);
    EXPECT_EQ(status.delecConnections, 2);
    EXPECT_EQ(status.delecThreads, 2);

    // Alice can log in now, and learns that Delec system 0 is connected.
    TestPanel& alice = Alice();
    const auto systems = std::find_if(m_lastLogin.messages.begin(), m_lastLogin.messages.end(),
                                      [](const FramedMessage& m) { return m.id == CONNECTED_SYSTEMS_STATE; });
    ASSERT_NE(systems, m_lastLogin.messages.end());
    ASSERT_EQ(systems->payload.size(), 12u);
    EXPECT_EQ(systems->payload[kConnectedBitByte] & 0x01, 0x01);

    // What the connections mirror is not the setting the file keeps: Alice's stays disabled as
    // given; Bob's is enabled by hand meanwhile and stays so.
    EXPECT_TRUE(Locked([&](CConfigurationData& c) { return c.IsLabelDisabledSetting(Label(ALICE)); }));
    Locked([&](CConfigurationData& c) { c.SetLabelDisabled(Label(BOB), false); return true; });

    // The trunk client logs out: the connections close, the label is disabled and the bit clears.
    trunk.Close();
    EXPECT_TRUE(matrix.WaitDisconnected(0));
    EXPECT_TRUE(matrix.WaitDisconnected(1));
    EXPECT_TRUE(WaitUntil([&] { return IsDisabled(ALICE); }));
    EXPECT_TRUE(WaitUntil([&] { return IsDisabled(BOB); }));
    EXPECT_FALSE(Locked([&](CConfigurationData& c) { return c.IsLabelDisabledSetting(Label(BOB)); }));
    EXPECT_TRUE(Locked([&](CConfigurationData& c) { return c.IsLabelDisabledSetting(Label(ALICE)); }));
    EXPECT_TRUE(alice.WaitClosed(5000));
    EXPECT_TRUE(WaitUntil([] { return !GetConnectedSystems().Test(64); }));
    EXPECT_TRUE(WaitUntil([&] { return m_thread->GetState() == CDelecTrunkingThread::STATE_CONNECTING; }));
    EXPECT_EQ(GetAdministrationServices().GetTrunkingStatus().delecConnections, 0);
}

TEST_F(DelecTrunkingTest, MatrixKeysBecomeTheClientsSelectorsAndCalls)
{
    TestPanel& alice = ConnectAlice();
    // The first ping goes out at once, then one every second.
    DelecFrame ping;
    ASSERT_TRUE(matrix.WaitFrame(0, [](const DelecFrame& f) { return f.type == DELEC_NEW_DEVICE_PING_MESSAGE; }, &ping));
    const uint8_t build = uint8_t(ServerSoftwareVersion().m_build);
    EXPECT_EQ(ping.payload, (Bytes{0x80, 0xC8, 0x0A, 0x01, build, 0x04, 0x01, 0x00, 0x01}));
    EXPECT_EQ(ping.sequence, 1);

    // The matrix's first ping asks for the configuration once; pings are never acknowledged.
    const uint8_t firstPing = matrix.SendMessage(0, DELEC_DIG_MTX_PING_MESSAGE, {});
    ASSERT_TRUE(matrix.WaitFrame(0, [](const DelecFrame& f) { return f.type == DELEC_RESET_MESSAGE; }));
    const uint8_t secondPing = matrix.SendMessage(0, DELEC_DIG_MTX_PING_MESSAGE, {});

    const uint8_t element = matrix.SendMessage(0, DELEC_ELEMENT_CONFIG_MESSAGE, ElementConfig(1, 3, 0x0400, "Stage"));
    uint8_t error = 0xFF;
    ASSERT_TRUE(matrix.WaitAcknowledge(0, element, &error));
    EXPECT_EQ(error, 0);
    ASSERT_TRUE(WaitKeyName(53, u"Stage"));
    const int key = KeyLabel(53);

    // 500 ms later the client's list holds the key as a talk-and-listen selector without latch.
    const FramedMessage list = Next(alice, CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS);
    ASSERT_GE(list.payload.size(), 38u);
    SelectorAssignments received{};
    std::memcpy(&received, list.payload.data(), std::min(list.payload.size(), sizeof received));
    ASSERT_EQ(received.entryCount, 1);
    EXPECT_EQ(received.entries[0].label, key);
    EXPECT_EQ(received.entries[0].mode, SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN);
    EXPECT_EQ(received.entries[0].flags, SELECTOR_FLAG_LATCH_DISABLE);

    const uint8_t text = matrix.SendMessage(0, DELEC_TEXT_MESSAGE, Text(1, 3, "Desk"));
    const uint8_t portName = matrix.SendMessage(0, DELEC_PORT_NAME_MESSAGE, {5, 'F', 'r', 'o', 'n', 't', 0});
    const uint8_t function = matrix.SendMessage(0, DELEC_SET_KEY_FUNCTION_MESSAGE, {1, 3, 0x10});
    const uint8_t callOn = matrix.SendMessage(0, DELEC_SIGNAL_MESSAGE, {1, 3, 0x00, 0x80});
    for (uint8_t sequence : {text, portName, function, callOn}) {
        ASSERT_TRUE(matrix.WaitAcknowledge(0, sequence, &error)) << int(sequence);
        EXPECT_EQ(error, 0);
    }
    const FramedMessage on = Next(alice, CALL_NOTIFICATION_ON);
    EXPECT_EQ(on.payload, (Bytes{uint8_t(key & 0xFF), uint8_t(key >> 8)}));
    matrix.SendMessage(0, DELEC_SIGNAL_MESSAGE, {1, 3, 0x00, 0x00});
    const FramedMessage off = Next(alice, CALL_NOTIFICATION_OFF);
    EXPECT_EQ(off.payload, on.payload);
    EXPECT_TRUE(WaitKeyName(53, u"Desk"));
    EXPECT_TRUE(WaitUntil([&] {
        return Locked([](CConfigurationData& c) { return c.LabelDisplayName(Label(ALICE), 0, true) == u"Front"; });
    }));

    // The client's talk and listen on the key reach the matrix as key states.
    const struct {
        uint16_t message;
        uint8_t state;
    } presses[] = {{CONTROL_PANEL_TALK_ON, 0x01}, {CONTROL_PANEL_LISTEN_ON, 0x05}, {CONTROL_PANEL_TALK_OFF, 0x04},
                   {CONTROL_PANEL_LISTEN_OFF, 0x00}};
    for (const auto& press : presses) {
        alice.SendKey(press.message, uint16_t(key));
        EXPECT_TRUE(matrix.WaitFrame(0, [&](const DelecFrame& f) { return IsFrame(f, DELEC_KEY_MESSAGE, {1, 3, press.state, 0x10}); }))
            << press.message;
    }

    // A second ping a second after the first, with a later sequence number.
    EXPECT_TRUE(matrix.WaitFrame(
        0, [&](const DelecFrame& f) { return f.type == DELEC_NEW_DEVICE_PING_MESSAGE && f.sequence > ping.sequence; }));
    int resets = 0;
    for (const DelecFrame& frame : matrix.Frames(0)) {
        resets += frame.type == DELEC_RESET_MESSAGE;
        if (frame.type == DELEC_ACKNOWLEDGE) {
            EXPECT_NE(frame.payload[0], firstPing);
            EXPECT_NE(frame.payload[0], secondPing);
        }
    }
    EXPECT_EQ(resets, 1);
}

TEST_F(DelecTrunkingTest, BadFramesAreAcknowledgedWithErrorAndDropped)
{
    ConnectAlice();
    const int layerOneKeyThree = 53;

    // A failed check: error 8, and the text is not taken.
    DelecMatrixSimulator::Bytes bad = DelecMatrixSimulator::Frame(40, DELEC_TEXT_MESSAGE, Text(1, 3, "Bad"));
    bad[3] ^= 0x01;
    matrix.SendBytes(0, bad);
    uint8_t error = 0;
    ASSERT_TRUE(matrix.WaitAcknowledge(0, 40, &error));
    EXPECT_EQ(error, kDelecAckCheckFailed);

    // Two frames joined in one send, and one split over two sends.
    DelecMatrixSimulator::Bytes joined = DelecMatrixSimulator::Frame(41, DELEC_GPO_MESSAGE, {1, 1});
    const DelecMatrixSimulator::Bytes second = DelecMatrixSimulator::Frame(42, DELEC_TEXT_MESSAGE, Text(0, 0, "Joined"));
    joined.insert(joined.end(), second.begin(), second.end());
    matrix.SendBytes(0, joined);
    const DelecMatrixSimulator::Bytes split = DelecMatrixSimulator::Frame(43, DELEC_TEXT_MESSAGE, Text(0, 1, "Split"));
    matrix.SendBytes(0, DelecMatrixSimulator::Bytes(split.begin(), split.begin() + 5));
    ASSERT_TRUE(matrix.WaitAcknowledge(0, 42, &error));
    matrix.SendBytes(0, DelecMatrixSimulator::Bytes(split.begin() + 5, split.end()));
    for (uint8_t sequence : {41, 42, 43}) {
        ASSERT_TRUE(matrix.WaitAcknowledge(0, sequence, &error)) << int(sequence);
        EXPECT_EQ(error, 0);
    }
    // Keys outside the tables and payloads shorter than their layout are dropped.
    matrix.SendBytes(0, DelecMatrixSimulator::Frame(44, DELEC_TEXT_MESSAGE, Text(4, 0, "Layer4")));
    matrix.SendBytes(0, DelecMatrixSimulator::Frame(45, DELEC_ELEMENT_CONFIG_MESSAGE, ElementConfig(0, 50, 0x400, "Key50")));
    matrix.SendBytes(0, DelecMatrixSimulator::Frame(46, DELEC_ELEMENT_CONFIG_MESSAGE, {0, 2, 0xFF, 0x10, 0x00, 0x04}));
    // A text length beyond the payload is cut to the payload.
    matrix.SendBytes(0, DelecMatrixSimulator::Frame(47, DELEC_TEXT_MESSAGE, {0, 2, 200, 'L', 'o', 'n', 'g'}));
    ASSERT_TRUE(matrix.WaitAcknowledge(0, 47, &error));

    EXPECT_TRUE(WaitKeyName(2, u"Long"));
    EXPECT_TRUE(WaitKeyName(0, u"Joined"));
    EXPECT_TRUE(WaitKeyName(1, u"Split"));
    Locked([&](CConfigurationData& c) {
        EXPECT_EQ(c.LabelIdFromAddress(SYSTEM_TYPE_DELEC, 0, 0, layerOneKeyThree), -1);
        int delecLabels = 0;
        for (int id = -1; c.NextLabelId(id, SYSTEM_TYPE_DELEC, 0, 0, false) != -1;)
            ++delecLabels;
        EXPECT_EQ(delecLabels, 3);
        EXPECT_EQ(c.GetSelectorCount(ALICE), 0);
        return 0;
    });
}

TEST_F(DelecTrunkingTest, ElementBurstGivesOneSelectorUpdate)
{
    VerboseDebugFilter verbose;
    DebugCapture debug;
    ConnectAlice();
    // Ten element frames in one send: the selector list is written once, after the last.
    DelecMatrixSimulator::Bytes burst;
    for (uint8_t key = 0; key < 10; ++key) {
        const DelecMatrixSimulator::Bytes frame = DelecMatrixSimulator::Frame(
            uint8_t(60 + key), DELEC_ELEMENT_CONFIG_MESSAGE, ElementConfig(0, key, 0x0200, "K" + std::to_string(key)));
        burst.insert(burst.end(), frame.begin(), frame.end());
    }
    matrix.SendBytes(0, burst);
    ASSERT_TRUE(WaitUntil([&] { return Locked([](CConfigurationData& c) { return c.GetSelectorCount(ALICE) == 10; }); }));
    EXPECT_EQ(debug.Count("Selector Assignments changed for"), 1u);
    Locked([](CConfigurationData& c) {
        const SelectorAssignments* list = c.GetSelectorAssignmentsBlock(ALICE);
        EXPECT_EQ(list->entries[9].label, c.LabelIdFromAddress(SYSTEM_TYPE_DELEC, 0, 0, 9));
        EXPECT_EQ(list->entries[9].mode, SELECTOR_MODE_TALK);
        EXPECT_EQ(list->entries[9].flags, 0);   // clearance bit 9: latching
        return 0;
    });
}

TEST_F(DelecTrunkingTest, OnlySecondSystemConfiguredReportsOffLineThenOnLine)
{
    StartServer({1, 1});
    StartTrunk();
    std::set<int> seen;
    ASSERT_TRUE(WaitUntil([&] {
        seen.insert(m_thread->GetTrunkingStatus());
        return GetDelecTrunkState().GetRunningPanels() == 1;
    }));
    Trunk();
    ASSERT_TRUE(matrix.WaitConnected(0));
    ASSERT_TRUE(WaitUntil([&] {
        seen.insert(m_thread->GetTrunkingStatus());
        return m_thread->GetState() == CDelecTrunkingThread::STATE_CONNECTED;
    }));
    seen.insert(m_thread->GetTrunkingStatus());
    EXPECT_EQ(seen, (std::set<int>{2, 3}));
    EXPECT_TRUE(GetConnectedSystems().Test(65));
}

TEST_F(DelecTrunkingTest, ServerStopEndsPanelsWhileTheMatrixFloods)
{
    ConnectAlice();
    matrix.StartFlood(0);
    ASSERT_TRUE(WaitUntil([&] { return matrix.Frames(0).size() > 50; }));
    auto stopped = std::async(std::launch::async, [&] { StopTrunk(); });
    ASSERT_EQ(stopped.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_EQ(GetDelecTrunkState().GetRunningPanels(), 0);
    EXPECT_FALSE(HasDelecConnection(ALICE));
    EXPECT_TRUE(matrix.WaitDisconnected(0));
}

TEST_F(DelecTrunkingTest, SetDelecCrosspointWhilePanelsEnd)
{
    StartServer({2, 0});
    const LabelInfo key = MakeFixtureLabel(10300, SYSTEM_TYPE_DELEC, 0, 0, 53);
    Locked([&](CConfigurationData& c) { return c.StoreLabelInfo(10300, &key, sizeof key); });
    Trunk();
    StartTrunk();
    ASSERT_TRUE(matrix.WaitConnected(0));
    std::atomic<bool> done{false};
    std::thread presser([&] {
        for (int i = 0; !done.load(); ++i) {
            const int client = ALICE + i % 2;
            if (HasDelecConnection(client))
                SetDelecCrosspoint(client, i % 4, 10300);
        }
    });
    StopTrunk();
    done.store(true);
    presser.join();
    EXPECT_FALSE(HasDelecConnection(ALICE));
    EXPECT_FALSE(HasDelecConnection(BOB));
    SetDelecCrosspoint(ALICE, 0, 10300);   // no panel: nothing happens
}

TEST_F(DelecTrunkingTest, ChangedSettingsRestartThePanels)
{
    VerboseDebugFilter verbose;
    DebugCapture debug;
    StartServer();
    StartTrunk();
    ASSERT_TRUE(WaitUntil([&] { return GetDelecTrunkState().GetRunningPanels() == 1; }));
    Locked([](CConfigurationData& c) { return c.GetSystemOptions().delecDataPort[0] = kBasePort + 1; });
    ASSERT_TRUE(WaitUntil([&] {
        return debug.Count("Delec settings changed") == 1 && GetDelecTrunkState().GetRunningPanels() == 1 &&
               m_thread->GetState() == CDelecTrunkingThread::STATE_CONNECTING;
    }));
    Trunk();
    // Port 6552 is the simulator's channel 1.
    EXPECT_TRUE(matrix.WaitConnected(1));
    EXPECT_EQ(matrix.Accepts(0), 0);
}

TEST(DelecInterfaceAddressTest, FallsBackToTheFirstNetworkCard)
{
    const uint32_t local = Ipv4(10, 200, 0, 1);
    const uint32_t other = Ipv4(10, 200, 0, 2);
    const uint32_t foreign = Ipv4(192, 0, 2, 9);
    EXPECT_EQ(ResolveDelecInterfaceAddress(0, local), local);
    EXPECT_EQ(ResolveDelecInterfaceAddress(other, local), other);
    EXPECT_EQ(ResolveDelecInterfaceAddress(foreign, local), local);   // the first card, sorted
    EXPECT_EQ(ResolveDelecInterfaceAddress(0, 0), local);
}

// The time-driven paths on a clock ten times as fast: the trunk client's on-line flag stands in
// for its session.
class DelecTimingTest : public ::testing::Test {
protected:
    FastClock clock{10};
};

TEST_F(DelecTimingTest, ClosedConnectionReconnectsAndSilenceCloses)
{
    VerboseDebugFilter verbose;
    DebugCapture debug;
    PaneCapture pane;
    auto configuration = std::make_unique<CConfigurationData>();
    AddTestClient(*configuration, {TRUNK, 54, u"Trunk", u"trunk", u"t"});
    AddTestClient(*configuration, {ALICE, 10, u"Alice", u"alice", u"a"});
    configuration->SetAssociatedFourWire(Label(ALICE), int16_t(Label(TRUNK)));
    SystemOptions& options = configuration->GetSystemOptions();
    options.delecInterfaceAddress = kLocal;
    options.delecAddress[0] = kMatrix;
    options.delecDataPort[0] = kBasePort;
    SetConfigurationData(configuration.get());
    DelecMatrixSimulator matrix(kMatrix, kBasePort, 1);
    GetOnlineClients().Assign(TRUNK, true);

    CDelecTrunkingThread thread;
    ASSERT_TRUE(thread.Start());
    ASSERT_TRUE(matrix.WaitConnected(0));
    matrix.CloseConnection(0);
    ASSERT_TRUE(WaitUntil([&] { return matrix.Accepts(0) == 2 && matrix.IsConnected(0); }));
    // The matrix stays silent: 10 s later the panel closes, then connects again.
    ASSERT_TRUE(matrix.WaitDisconnected(0));
    // At least once: a starved test thread may look only after the next silent second has closed it again.
    EXPECT_GE(debug.Count("Closing connection due to communication timeout!"), 1u);
    EXPECT_TRUE(WaitUntil([&] { return matrix.Accepts(0) >= 3; }));
    // The trunk client goes off-line: once the shutdown delay has run, the connection counts as lost.
    EXPECT_EQ(FindLine(pane.Lines(), "Connection lost with DELEC Oratis"), -1);
    GetOnlineClients().Assign(TRUNK, false);
    ASSERT_TRUE(matrix.WaitDisconnected(0));
    EXPECT_TRUE(WaitUntil([&] { return FindLine(pane.Lines(), "[DELEC Trunking]: Connection lost with DELEC Oratis") >= 0; }));
    EXPECT_GE(FindLine(pane.Lines(), "[DELEC Trunking]: Connection established with DELEC Oratis"), 0);
    thread.Stop();
    SetConfigurationData(nullptr);
}

}  // namespace
