// The server against trunk-master simulators in processes of their own, over real reliable-UDP
// links: the start-up exchange, the challenge, names and alphas into the configuration, the
// connected matrices at a panel, the loss of the trunk master and its return, main and backup.

#include "common/applicationids.h"
#include "common/debugfilter.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/config/configurationdatafile.h"
#include "common/clientmessages.h"
#include "common/messageframe.h"
#include "common/administrationmessages.h"
#include "common/textutilities.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/trunking/connectedsystemowners.h"
#include "hallisto/trunking/kelvotrunkingthread.h"
#include "hallisto/trunking/kelvotrunkmastermessages.h"
#include "hallisto/trunking/matrixalphatable.h"
#include "hallisto/trunking/trunkmastersharedtext.h"
#include "support/clientsessionserver.h"
#include "support/debugcapture.h"
#include "support/fastclock.h"
#include "support/inprocessserver.h"
#include "support/tempdir.h"
#include "support/testconsole.h"
#include "support/testpanel.h"
#include "support/trunkmastersimulator.h"
#include "trunkmasterfixture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sys/stat.h>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr int kPanelClient = 0;
constexpr uint16_t kConsolePort = 1000;

/** One remote alpha entry of 29. */
Bytes RemoteEntry(uint16_t index, const char* a4, const char16_t* a8u, uint8_t restrictions = 0)
{
    RemoteAlphaEntry entry{};
    entry.functionIndex.Set(index);
    entry.restrictions = restrictions;
    std::memcpy(entry.alpha4, a4, 4);
    std::memset(entry.alpha6, ' ', 6);
    std::memset(entry.alpha8, ' ', 8);
    const std::u16string name(a8u);
    for (size_t i = 0; i < 8; ++i)
        entry.alpha8U[i].Set(i < name.size() ? name[i] : u' ');
    const auto* bytes = reinterpret_cast<const uint8_t*>(&entry);
    return Bytes(bytes, bytes + sizeof entry);
}

Bytes Concat(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

Bytes RemoteCrc(uint8_t matrix, uint8_t type, uint16_t total, uint16_t start, uint16_t count, uint16_t crc)
{
    return Concat({{matrix}, BuildLocalAlphasCrc(type, total, start, count, crc)});
}

/** Bit of the connected-systems bytes of a 3004. */
bool SystemBit(const Bytes& systems, int bit)
{
    return size_t(bit / 8) < systems.size() && (systems[bit / 8] >> (bit % 8)) & 1;
}

class KelvoTrunkMasterTest : public TrunkMasterFixture {
protected:
    /** The first label of a remote matrix's ports; -1 when it has none. */
    static int FirstMatrixLabel(int systemType, int systemIndex)
    {
        CConfigurationData* configuration = GetConfigurationData();
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        int labelId = -1;
        return configuration->NextLabelId(labelId, systemType, systemIndex, 0, false);
    }

    /** Logs the master administrator's console in, with keep-alives. */
    static void LogInConsole(TestConsole& console)
    {
        ASSERT_TRUE(console.Connect(kConsolePort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion,
                                    IpAddressFromText("10.200.0.1")));
        console.StartKeepAlive(100);
        const std::vector<FramedMessage> login = console.Login(u"admin", u"");
        ASSERT_FALSE(login.empty());
        ASSERT_EQ(login.back().id, ADMIN_LOGIN_COMPLETE);
    }
};

TEST_F(KelvoTrunkMasterTest, StartUpExchangeAnnouncesTheServerAndItsAlphaCrcsMatchTheAlphas)
{
    EXPECT_EQ(Status(), CKelvoTrunkingThread::STATUS_NOT_CONFIGURED);
    TrunkMasterSimulator sim;
    ASSERT_TRUE(StartSimulator(sim));
    Configure();
    ASSERT_EQ(sim.WaitForMessages(MC2TM_ETHERNET_LINK_STATE_MESSAGE), 1u);
    EXPECT_EQ(HexText(sim.Received(MC2TM_ETHERNET_LINK_STATE_MESSAGE)[0].payload), "0106");
    EXPECT_TRUE(WaitUntil([] { return Status() == CKelvoTrunkingThread::STATUS_ON_LINE; }));
    CompleteStartUp(sim);

    // Options, identification, the 16 blocks in type order, the end of types.
    const auto received = sim.Received();
    std::vector<std::string> order;
    for (const auto& m : received)
        order.push_back(std::to_string(m.id) + ":" + HexText(m.payload).substr(0, 10));
    ASSERT_EQ(received.size(), 1u + 2u + 16u + 1u) << ::testing::PrintToString(order);
    EXPECT_EQ(received[1].id, MC2TM_INTERCOM_OPTIONS_MESSAGE);
    EXPECT_EQ(HexText(received[1].payload), "7da001");
    EXPECT_EQ(received[2].id, MC2TM_INTERCOM_IDENTIFICATION_MESSAGE);
    EXPECT_EQ(HexText(received[2].payload), "100280");
    std::string seen;
    for (size_t i = 3; i < 19; ++i) {
        EXPECT_EQ(received[i].id, MC2TM_LOCAL_ALPHAS_CRC_MESSAGE);
        seen += HexText({received[i].payload[0]}).substr(1);
    }
    EXPECT_EQ(seen, "0000000000111133");
    EXPECT_EQ(HexText(received[19].payload), "ff0000000000000000");

    // The alphas fetched with 21 give the announced CRC: the last port block and a party-line block.
    for (size_t i : {size_t(12), size_t(13)}) {
        const Bytes& crc = received[i].payload;
        const uint16_t start = uint16_t(crc[3] << 8 | crc[4]), count = uint16_t(crc[5] << 8 | crc[6]);
        sim.ClearReceived();
        sim.Send(TM2MC_RESEND_LOCAL_ALPHAS_MESSAGE, {crc[0], crc[3], crc[4], crc[5], crc[6]});
        const size_t messages = (count + 15) / 16;
        ASSERT_EQ(sim.WaitForMessages(MC2TM_LOCAL_ALPHAS_4_6_8_8U_MESSAGE, messages), messages);
        uint16_t computed = kAlphaCrcInitial;
        uint16_t next = start;
        for (const auto& m : sim.Received(MC2TM_LOCAL_ALPHAS_4_6_8_8U_MESSAGE)) {
            ASSERT_EQ((m.payload.size() - 2) % sizeof(LocalAlphaEntry), 0u);
            for (size_t at = 2; at < m.payload.size(); at += sizeof(LocalAlphaEntry)) {
                LocalAlphaEntry entry;
                std::memcpy(&entry, m.payload.data() + at, sizeof entry);
                EXPECT_EQ(entry.functionIndex.Get(), next++);
                computed = CalculateAlphasCrc(computed, entry.alpha);
            }
        }
        EXPECT_EQ(next, start + count);
        EXPECT_EQ(computed, uint16_t(crc[7] | crc[8] << 8)) << "block " << i;
    }
}

TEST_F(KelvoTrunkMasterTest, ChallengeReplyVerifiesWithTheSharedText)
{
    TrunkMasterSimulator sim;
    StartConnected(sim);
    sim.Send(TM2MC_MATRIX_NAMES_4_6_8_CHARACTER_MESSAGE, Concat({{0}, Bytes{'L', 'O', 'C', 'L'}, Bytes(14, ' ')}));
    sim.Send(TM2MC_WHICH_INTERCOMS_ARE_TALKING_MESSAGE, {0x06});
    sim.Send(TM2MC_CHALLENGE_MESSAGE, {0x01, 0x03, 0xAA, 0xBB, 0xCC});
    ASSERT_EQ(sim.WaitForMessages(MC2TC_CHALLENGE_REPLY_MESSAGE), 1u);
    const Bytes reply = sim.Received(MC2TC_CHALLENGE_REPLY_MESSAGE)[0].payload;
    ASSERT_EQ(reply.size(), 29u);

    const Bytes text = SharedText();
    ChallengeContext context;
    context.sharedText = text.data();
    context.talkingMatrices[0] = 0x06;
    std::memcpy(context.localMatrixName, "LOCL", 4);
    std::memcpy(context.random, reply.data() + 5, 4);
    const uint8_t challenge[3] = {0xAA, 0xBB, 0xCC};
    EXPECT_EQ(HexText(BuildChallengeReply(context, challenge, 3)), HexText(reply));

    // Without the shared text there is an error and no reply.
    std::remove(m_server.File(kTrunkMasterSharedTextFile).c_str());
    sim.Send(TM2MC_CHALLENGE_MESSAGE, {0x01, 0x00});
    ASSERT_TRUE(WaitForDebug("Cannot read the trunk master's shared text"));
    EXPECT_EQ(sim.Received(MC2TC_CHALLENGE_REPLY_MESSAGE).size(), 1u);
}

TEST_F(KelvoTrunkMasterTest, RemoteNamesAndAlphasBecomeLabelsAndSystemNames)
{
    TrunkMasterSimulator sim;
    StartConnected(sim);
    CConfigurationData* configuration = GetConfigurationData();
    const auto labelOf = [&](int index) {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        return configuration->LabelIdFromAddress(SYSTEM_TYPE_KELVO, 2, 0, index);
    };
    const auto longName = [&](int labelId) {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        const LabelInfo* label = configuration->GetLabelInfo(labelId);
        return label ? label->externalNameLong.Get() : u"<none>";
    };

    sim.Send(TM2MC_MATRIX_NAMES_4_CHARACTER_MESSAGE, {3, 'M', 'T', 'X', 'C'});
    Bytes unicode = {3};
    for (char16_t c : std::u16string(u"Studio 3"))
        unicode.push_back(uint8_t(c >> 8)), unicode.push_back(uint8_t(c));
    sim.Send(TM2MC_MATRIX_NAMES_8U_CHARACTER_MESSAGE, unicode);
    sim.Send(TM2MC_MATRIX_NAMES_EXTENDED_MESSAGE, {4, 0x00});

    // Matrix index 2: three ports, announced, asked for, sent.
    sim.Send(TM2MC_REMOTE_ALPHAS_CRC_MESSAGE, RemoteCrc(2, 0, 3, 0, 3, 0x4242));
    ASSERT_EQ(sim.WaitForMessages(MC2TM_RESEND_REMOTE_ALPHAS_MESSAGE), 1u);
    EXPECT_EQ(HexText(sim.Received(MC2TM_RESEND_REMOTE_ALPHAS_MESSAGE)[0].payload), "020000000003");
    sim.Send(TM2MC_REMOTE_ALPHAS_MESSAGE, Concat({{3, 0, 1}, RemoteEntry(0, "CAM1", u"Camera 1"), RemoteEntry(1, "CAM2", u"Camera 2", 0x04),
                                               RemoteEntry(2, "DIR ", u"Director")}));
    ASSERT_TRUE(WaitUntil([&] { return labelOf(2) >= 0 && longName(labelOf(2)) == u"Director"; }));
    EXPECT_EQ(longName(labelOf(0)), u"Camera 1");
    {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        EXPECT_TRUE(configuration->IsLabelAssignmentRestricted(labelOf(1), 0)) << "no local assignment by administrators";
        const SystemInfo* system = configuration->GetSystemInfo(SYSTEM_TYPE_KELVO, 2);
        ASSERT_NE(system, nullptr);
        EXPECT_EQ(system->systemName.Get(), u"Studio 3");
    }

    // The same CRC again is in step: no request.
    sim.ClearReceived();
    sim.Send(TM2MC_REMOTE_ALPHAS_CRC_MESSAGE, RemoteCrc(2, 0, 3, 0, 3, 0x4242));
    // A new CRC asks again; without the alphas (a drop between 17 and 29), the next 20 asks once more.
    sim.Send(TM2MC_REMOTE_ALPHAS_CRC_MESSAGE, RemoteCrc(2, 0, 3, 0, 3, 0x4343));
    sim.Send(TM2MC_REMOTE_ALPHAS_CRC_MESSAGE, RemoteCrc(2, 0, 3, 0, 3, 0x4343));
    EXPECT_EQ(sim.WaitForMessages(MC2TM_RESEND_REMOTE_ALPHAS_MESSAGE, 2), 2u);

    // Long names are left out when the system says so.
    EditOptions([](SystemOptions& options) { options.systemFlags |= SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS; });
    sim.Send(TM2MC_REMOTE_ALPHAS_MESSAGE, Concat({{3, 0, 1}, RemoteEntry(0, "CAM1", u"Camera 9")}));
    ASSERT_TRUE(WaitUntil([&] { return longName(labelOf(0)).empty(); }));
    EXPECT_EQ(longName(labelOf(1)), u"") << "the whole type is written again";

    // 2 deletes a label.
    const int deleted = labelOf(1);
    sim.Send(TM2MC_DELETE_REMOTE_ALPHAS_MESSAGE, {3, 0, 2, 0x00, 0x01});
    ASSERT_TRUE(WaitUntil([&] { return labelOf(1) < 0; }));
    EXPECT_EQ(longName(deleted), u"<none>");
    EXPECT_GE(labelOf(2), 0);
}

TEST_F(KelvoTrunkMasterTest, RemoteLabelsAndSystemNamesReachALoggedInConsole)
{
    TrunkMasterSimulator sim;
    StartConnected(sim);
    TestConsole console;
    LogInConsole(console);
    ASSERT_FALSE(HasFatalFailure());

    // What the console holds of matrix index 5 (number 6 on the wire): its labels by ID and its system name.
    std::map<int, LabelInfo> labels;
    std::u16string systemName;
    const auto readUntil = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < end) {
            const FramedMessage message = console.Read(500);
            if (message.id == CONFIGURATION_DATA_LABEL_LIST_UPDATE) {
                const LabelInfo label = RecordOf<LabelInfo>(message);
                if (label.systemType == SYSTEM_TYPE_KELVO && label.systemIndex == 5)
                    labels[message.parameter] = label;
            } else if (message.id == CONFIGURATION_DATA_SYSTEM_LIST) {
                for (size_t at = 0; at + sizeof(SystemInfo) <= message.payload.size(); at += sizeof(SystemInfo)) {
                    SystemInfo system;
                    std::memcpy(&system, message.payload.data() + at, sizeof system);
                    if (system.systemType == SYSTEM_TYPE_KELVO && system.systemIndex == 5)
                        systemName = system.systemName.Get();
                }
            }
        }
        return done();
    };
    const auto longNames = [&] {
        std::vector<std::u16string> names;
        for (const auto& [id, label] : labels)
            names.push_back(label.externalNameLong.Get() + u"/" + label.externalNameShort.Get());
        return names;
    };

    sim.Send(TM2MC_MATRIX_NAMES_4_CHARACTER_MESSAGE, {6, 'G', 'A', 'L', 'L'});
    Bytes unicode = {6};
    for (char16_t c : std::u16string(u"Gallery "))
        unicode.push_back(uint8_t(c >> 8)), unicode.push_back(uint8_t(c));
    sim.Send(TM2MC_MATRIX_NAMES_8U_CHARACTER_MESSAGE, unicode);
    sim.Send(TM2MC_REMOTE_ALPHAS_CRC_MESSAGE, RemoteCrc(5, 0, 2, 0, 2, 0x5151));
    ASSERT_EQ(sim.WaitForMessages(MC2TM_RESEND_REMOTE_ALPHAS_MESSAGE), 1u);
    sim.Send(TM2MC_REMOTE_ALPHAS_MESSAGE, Concat({{6, 0, 1}, RemoteEntry(0, "VTR1", u"Tape 1"), RemoteEntry(1, "VTR2", u"Tape 2")}));
    EXPECT_TRUE(readUntil([&] { return labels.size() == 2 && systemName == u"Gallery"; }))
        << ::testing::PrintToString(longNames());
    EXPECT_EQ(longNames(), (std::vector<std::u16string>{u"Tape 1/VTR1", u"Tape 2/VTR2"}));

    // Without long names the console gets the labels again, with the short names alone.
    EditOptions([](SystemOptions& options) { options.systemFlags |= SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS; });
    sim.Send(TM2MC_REMOTE_ALPHAS_MESSAGE, Concat({{6, 0, 1}, RemoteEntry(0, "VTR1", u"Tape 1"), RemoteEntry(1, "VTR2", u"Tape 2")}));
    EXPECT_TRUE(readUntil([&] { return longNames() == std::vector<std::u16string>{u"/VTR1", u"/VTR2"}; }))
        << ::testing::PrintToString(longNames());
}

TEST_F(KelvoTrunkMasterTest, RemoteLabelsTheTrunkMasterRemovesLeaveALoggedInConsole)
{
    TrunkMasterSimulator sim;
    StartConnected(sim);
    TestConsole console;
    LogInConsole(console);
    ASSERT_FALSE(HasFatalFailure());

    // Matrix index 7 (number 8 on the wire), which no other case of this process uses.
    // What the console holds: the labels it was sent and not told to delete since.
    std::set<int> held;
    const auto readUntil = [&](const std::function<bool()>& done) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!done() && std::chrono::steady_clock::now() < end) {
            const FramedMessage message = console.Read(500);
            if (message.id == CONFIGURATION_DATA_LABEL_LIST_UPDATE && message.parameter != 0xFFFF)
                held.insert(message.parameter);
            else if (message.id == ADMIN_LABEL_INFO_DELETE)
                held.erase(message.parameter);
        }
        return done();
    };
    sim.Send(TM2MC_REMOTE_ALPHAS_CRC_MESSAGE, RemoteCrc(7, 0, 3, 0, 3, 0x7171));
    ASSERT_EQ(sim.WaitForMessages(MC2TM_RESEND_REMOTE_ALPHAS_MESSAGE), 1u);
    sim.Send(TM2MC_REMOTE_ALPHAS_MESSAGE, Concat({{8, 0, 1}, RemoteEntry(0, "VTR1", u"Tape 1"),
                                                  RemoteEntry(1, "VTR2", u"Tape 2"), RemoteEntry(2, "VTR3", u"Tape 3")}));
    ASSERT_TRUE(readUntil([&] { return held.size() == 3; })) << held.size();
    const std::vector<int> ids(held.begin(), held.end());

    // A function deleted by the trunk master, then one beyond a lowered count: each label goes
    // from the directory and the console is told.
    sim.Send(TM2MC_DELETE_REMOTE_ALPHAS_MESSAGE, {8, 0, 2, 0, 1});
    EXPECT_TRUE(readUntil([&] { return held == std::set<int>{ids[0], ids[2]}; })) << held.size();
    sim.Send(TM2MC_REMOTE_ALPHAS_CRC_MESSAGE, RemoteCrc(7, 0, 2, 0, 2, 0x7272));
    EXPECT_TRUE(readUntil([&] { return held == std::set<int>{ids[0]}; })) << held.size();
    EXPECT_EQ(FirstMatrixLabel(SYSTEM_TYPE_KELVO, 7), ids[0]);
}

TEST_F(KelvoTrunkMasterTest, RenamingALocalClientSendsItsAlphaOnce)
{
    TrunkMasterSimulator sim;
    CConfigurationData* configuration = GetConfigurationData();
    int labelId = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        labelId = AddTestClient(*configuration, {5, 10, u"Desk", u"desk", u"pw"});
    }
    StartConnected(sim);
    sim.ClearReceived();
    {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        configuration->SetLabelExternalNameLong(labelId, u"Newsdesk");
        configuration->SetLabelExternalNameShort(labelId, u"nd");
        configuration->MarkLabelChanged(labelId);
    }
    ASSERT_EQ(sim.WaitForMessages(MC2TM_LOCAL_ALPHAS_4_6_8_8U_MESSAGE), 1u);
    const Bytes payload = sim.Received(MC2TM_LOCAL_ALPHAS_4_6_8_8U_MESSAGE)[0].payload;
    ASSERT_EQ(payload.size(), 2u + 38u);
    LocalAlphaEntry entry;
    std::memcpy(&entry, payload.data() + 2, sizeof entry);
    EXPECT_EQ(entry.functionIndex.Get(), 5);
    EXPECT_EQ(std::string(entry.alpha.alpha4, 4), "ND  ");
    EXPECT_EQ(std::string(entry.alpha.alpha8, 8), "NEWSDESK");
    // Nothing more follows for that change.
    sim.Send(TM2MC_INTERCOM_GROUPS_MESSAGE);
    ASSERT_TRUE(WaitForDebug("TM2MC_INTERCOM_GROUPS_MESSAGE"));
    EXPECT_EQ(sim.Received(MC2TM_LOCAL_ALPHAS_4_6_8_8U_MESSAGE).size(), 1u);
}

TEST_F(KelvoTrunkMasterTest, ConnectedMatricesReachPanelsAndSurviveABriefDropAndOtherOwners)
{
    CConfigurationData* configuration = GetConfigurationData();
    {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        AddTestClient(*configuration, {kPanelClient, 19, u"Panel", u"panel", u"pw"});
        // The panel sends no keep-alives: on a loaded machine under ThreadSanitizer its login and
        // the states it waits for can take longer than the time after which the server closes a
        // silent session.
        configuration->SetConnectionTimeout(kPanelClient, 65535);
    }
    TrunkMasterSimulator sim;
    StartConnected(sim);
    TestPanel panel;
    ASSERT_TRUE(panel.Connect(1000));
    ASSERT_TRUE(panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, 1), {u"panel", u"pw"}, kPanelWaitMs).accepted);
    SetConnectedSystemBit(ConnectedSystemOwner::Delec, 66, true); // Delec system 2 shares bit 66 with matrix 34

    // The bitmap is the whole state: sent again while nothing comes, since a link that a loaded
    // machine dropped and brought back loses what was in flight.
    const auto sendUntilSystems = [&](const Bytes& bitmap, const std::function<bool(const Bytes&)>& condition) {
        for (int attempt = 0; attempt < 12; ++attempt) {
            sim.Send(TM2MC_WHICH_INTERCOMS_ARE_TALKING_MESSAGE, bitmap);
            for (FramedMessage message = panel.Read(5000); message.id != 0; message = panel.Read(5000))
                if (message.id == CONNECTED_SYSTEMS_STATE && condition(message.payload))
                    return true;
        }
        return false;
    };
    // Matrices 2, 34 and 70: 70 is only logged.
    Bytes bitmap(32, 0);
    bitmap[0] = 0x04, bitmap[4] = 0x04, bitmap[8] = 0x40;
    EXPECT_TRUE(sendUntilSystems(bitmap, [](const Bytes& s) { return SystemBit(s, 34) && SystemBit(s, 66); }));
    ASSERT_TRUE(WaitForDebug("Matrix Index 70 Connected"));
    EXPECT_FALSE(GetConnectedSystems().Test(102));

    // Off and back within the delay: the delay is cancelled and the bit never goes.
    sim.Send(TM2MC_WHICH_INTERCOMS_ARE_TALKING_MESSAGE, Bytes(32, 0));
    sim.Send(TM2MC_WHICH_INTERCOMS_ARE_TALKING_MESSAGE, bitmap);
    ASSERT_TRUE(WaitForDebug("Cancelling system disconnect delay timer ... Matrix Index: 2 "));
    EXPECT_TRUE(GetConnectedSystems().Test(34));

    // Matrices 2 and 34 go for good: their bits go after the delay, the Delec system's bit stays.
    sim.Send(TM2MC_WHICH_INTERCOMS_ARE_TALKING_MESSAGE, Bytes(32, 0));
    ASSERT_TRUE(WaitForDebug("Completing system disconnect delay timer ... Matrix Index: 34 "));
    EXPECT_FALSE(GetConnectedSystems().Test(34));
    EXPECT_TRUE(GetConnectedSystems().Test(66));
}

TEST_F(KelvoTrunkMasterTest, BadInputIsLoggedAndDroppedAndTheLinkGoesOn)
{
    TrunkMasterSimulator sim;
    StartConnected(sim);
    Bytes partialAlpha = {3, 0, 1};
    partialAlpha.resize(3 + 20, ' ');
    const struct {
        uint8_t id;
        Bytes payload;
        const char* error;
    } cases[] = {
        {TM2MC_REMOTE_ALPHAS_CRC_MESSAGE, {2, 0, 0, 3, 0}, "TM2MC_REMOTE_ALPHAS_CRC_MESSAGE short or out of range"},
        {TM2MC_REMOTE_ALPHAS_CRC_MESSAGE, RemoteCrc(255, 0, 3, 0, 3, 1), "TM2MC_REMOTE_ALPHAS_CRC_MESSAGE short or out of range"},
        {TM2MC_REMOTE_ALPHAS_CRC_MESSAGE, RemoteCrc(2, 8, 3, 0, 3, 1), "TM2MC_REMOTE_ALPHAS_CRC_MESSAGE short or out of range"},
        {TM2MC_REMOTE_ALPHAS_CRC_MESSAGE, RemoteCrc(2, 0, 2000, 1024, 64, 1), "TM2MC_REMOTE_ALPHAS_CRC_MESSAGE short or out of range"},
        {TM2MC_REMOTE_ALPHAS_MESSAGE, Concat({{0, 0, 1}, RemoteEntry(0, "ZERO", u"Zero")}), "TM2MC_REMOTE_ALPHAS_MESSAGE out of range"},
        {TM2MC_REMOTE_ALPHAS_MESSAGE, Concat({{3, 130, 1}, RemoteEntry(0, "AUTO", u"Auto")}), "TM2MC_REMOTE_ALPHAS_MESSAGE out of range"},
        {TM2MC_REMOTE_ALPHAS_MESSAGE, Concat({{3, 0, 1}, RemoteEntry(1024, "HIGH", u"High")}), "Function Index 1024 out of range"},
        {TM2MC_REMOTE_ALPHAS_MESSAGE, partialAlpha, "Partial alpha entry dropped"},
        {TM2MC_REMOTE_ALPHAS_MESSAGE, {3, 0, 7}, "Unknown Clear Flag"},
        {TM2MC_DELETE_REMOTE_ALPHAS_MESSAGE, {0, 0, 2, 0, 1}, "TM2MC_DELETE_REMOTE_ALPHAS_MESSAGE out of range"},
        {TM2MC_DELETE_REMOTE_ALPHAS_MESSAGE, {3, 0, 2, 0x04, 0x00}, "Function Index 1024 out of range"},
        {TM2MC_ETHERNET_LINK_STATE_MESSAGE, {1}, "TM2MC_ETHERNET_LINK_STATE_MESSAGE too short"},
        {TM2MC_CHALLENGE_MESSAGE, {1, 9, 0xAA}, "TM2MC_CHALLENGE_MESSAGE shorter than its byte count"},
        {TM2MC_MATRIX_NAMES_4_CHARACTER_MESSAGE, {3, 'A', 'B'}, "Partial matrix-name entry dropped"},
        {TM2MC_RESEND_LOCAL_ALPHAS_MESSAGE, {0, 0}, "TM2MC_RESEND_LOCAL_ALPHAS_MESSAGE short or out of range"},
        {TM2MC_TRUNK_MASTER_OPTIONS_MESSAGE, {}, "TM2MC_TRUNK_MASTER_OPTIONS_MESSAGE is empty"},
        {TM2MC_TALLY_FROM_REMOTE_MATRIX_MESSAGE, {3}, "TM2MC_TALLY_FROM_REMOTE_MATRIX_MESSAGE too short"},
        {0, {}, "unhandled message(Size: 0) ... Message ID: 0x00"},
        {36, {1, 2}, "Processing unhandled message"},
    };
    // Each kind of line is written the first time; repeats within the interval are held back.
    for (const auto& c : cases)
        sim.Send(c.id, c.payload);
    for (const auto& c : cases)
        EXPECT_TRUE(WaitForDebug(c.error)) << int(c.id) << " " << HexText(c.payload);
    for (int i = 0; i < 50; ++i)
        sim.Send(cases[0].id, cases[0].payload);
    EXPECT_LT(FirstMatrixLabel(SYSTEM_TYPE_KELVO, 2), 0) << "nothing was stored for matrix index 2";
    // A 19 longer than 32 bytes still counts its matrices.
    Bytes talking(33, 0);
    talking[0] = 0x01;
    sim.Send(TM2MC_WHICH_INTERCOMS_ARE_TALKING_MESSAGE, talking);
    ASSERT_TRUE(WaitUntil([] { return GetConnectedSystems().Test(32); }));
    sim.Send(TM2MC_REMOTE_ALPHAS_CRC_MESSAGE, RemoteCrc(3, 0, 3, 0, 3, 0x4242));
    EXPECT_EQ(sim.WaitForMessages(MC2TM_RESEND_REMOTE_ALPHAS_MESSAGE), 1u);
    // 54 sent in a moment: a line at first, and then one an interval at most.
    EXPECT_LE(m_debug.Count("TM2MC_REMOTE_ALPHAS_CRC_MESSAGE short or out of range"), 10u);
}

TEST_F(KelvoTrunkMasterTest, LossClearsTheMatricesAfterTheShutdownDelayAndAReturnWithinItKeepsThem)
{
    // The return must beat the shutdown delay: at a faster pace a busy machine can outlast it.
    CConfigurationData* configuration = GetConfigurationData();
    int labelId = 0;
    {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        labelId = AddTestClient(*configuration, {5, 10, u"Desk", u"desk", u"pw"});
    }
    TrunkMasterSimulator sim;
    StartConnected(sim);
    sim.Send(TM2MC_WHICH_INTERCOMS_ARE_TALKING_MESSAGE, {0x01});
    ASSERT_TRUE(WaitUntil([] { return GetConnectedSystems().Test(32); }));

    // A return within the delay keeps everything.
    sim.Kill();
    ASSERT_TRUE(WaitForDebug("***WARNING*** Connection with Trunk Master lost ... shutdown delay of 10s started"));
    EXPECT_EQ(Status(), CKelvoTrunkingThread::STATUS_OFF_LINE);
    TrunkMasterSimulator back;
    ASSERT_TRUE(StartSimulator(back));
    CompleteStartUp(back);
    ASSERT_TRUE(WaitUntil([] { return Status() == CKelvoTrunkingThread::STATUS_ON_LINE; }));
    EXPECT_TRUE(GetConnectedSystems().Test(32));

    // Gone for good, with matrix 0's disconnect delay running: after the shutdown delay the
    // matrices are released and the delay is stopped with them.
    back.Send(TM2MC_WHICH_INTERCOMS_ARE_TALKING_MESSAGE, {0x00});
    ASSERT_TRUE(WaitForDebug("Starting system disconnect delay timer ... Matrix Index: 0 "));
    back.Quit();
    ASSERT_TRUE(WaitUntil([&] { return FindLine(m_server.PaneLines(), "Connection lost with Kelvo Trunk Master") >= 0; }));
    EXPECT_FALSE(GetConnectedSystems().Test(32));
    EXPECT_EQ(Status(), CKelvoTrunkingThread::STATUS_OFF_LINE);

    // A later connection reports matrix 0 again: no stale delay clears its fresh bit.
    TrunkMasterSimulator later;
    ASSERT_TRUE(StartSimulator(later));
    CompleteStartUp(later);
    later.Send(TM2MC_WHICH_INTERCOMS_ARE_TALKING_MESSAGE, {0x01});
    ASSERT_TRUE(WaitUntil([] { return GetConnectedSystems().Test(32); }));
    // Two local alphas sent by the trunking thread: the turn after the 19 has run whole.
    for (const char16_t* name : {u"First", u"Second"}) {
        {
            std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
            configuration->SetLabelExternalNameLong(labelId, name);
            configuration->MarkLabelChanged(labelId);
        }
        const size_t sent = later.Received(MC2TM_LOCAL_ALPHAS_4_6_8_8U_MESSAGE).size();
        ASSERT_EQ(later.WaitForMessages(MC2TM_LOCAL_ALPHAS_4_6_8_8U_MESSAGE, sent + 1), sent + 1);
    }
    EXPECT_TRUE(GetConnectedSystems().Test(32));
    EXPECT_EQ(m_debug.Count("Completing system disconnect delay timer"), 0u);
}

TEST_F(KelvoTrunkMasterTest, PortChangeRestartsTheLinksOnlyWhileConnecting)
{
    TrunkMasterSimulator sim;
    StartConnected(sim);
    // Connected: a changed backup port waits for the connection to be lost.
    EditOptions([](SystemOptions& options) { options.trunkMasterBackupPort = 1234; });
    sim.Send(TM2MC_INTERCOM_GROUPS_MESSAGE);
    ASSERT_TRUE(WaitForDebug("TM2MC_INTERCOM_GROUPS_MESSAGE"));
    EXPECT_EQ(m_debug.Count("Server ready for Kelvo Trunk Master connection"), 1u);

    // Connecting: a changed main port restarts the links towards the new port.
    sim.Quit();
    ASSERT_TRUE(WaitUntil([&] { return FindLine(m_server.PaneLines(), "Connection lost with Kelvo Trunk Master") >= 0; }));
    TrunkMasterSimulator moved;
    ASSERT_TRUE(StartSimulator(moved, kBackupPort));
    EditOptions([](SystemOptions& options) { options.trunkMasterPort = kBackupPort; });
    ASSERT_TRUE(WaitForDebug("Server ready for Kelvo Trunk Master connection", 2));
    CompleteStartUp(moved);
    EXPECT_TRUE(WaitUntil([] { return Status() == CKelvoTrunkingThread::STATUS_ON_LINE; }));
}

TEST_F(KelvoTrunkMasterTest, BackupTakesOverWhenTheTrunkMasterSaysSoAndBothLostEndsOffLine)
{
    TrunkMasterSimulator main, backup;
    ASSERT_TRUE(StartSimulator(main));
    ASSERT_TRUE(StartSimulator(backup, kBackupPort));
    Configure(kMainPort, kBackupPort);
    ASSERT_EQ(main.WaitForMessages(MC2TM_ETHERNET_LINK_STATE_MESSAGE), 1u);
    ASSERT_EQ(backup.WaitForMessages(MC2TM_ETHERNET_LINK_STATE_MESSAGE), 1u);
    EXPECT_EQ(HexText(main.Received(MC2TM_ETHERNET_LINK_STATE_MESSAGE)[0].payload), "0106");
    EXPECT_EQ(HexText(backup.Received(MC2TM_ETHERNET_LINK_STATE_MESSAGE)[0].payload), "0103");

    // The trunk master calls the backup its primary: the roles swap and both exchanges restart.
    main.Send(TM2MC_ETHERNET_LINK_STATE_MESSAGE, {0x01, 0x03});
    backup.Send(TM2MC_ETHERNET_LINK_STATE_MESSAGE, {0x01, 0x06});
    ASSERT_EQ(main.WaitForMessages(MC2TM_ETHERNET_LINK_STATE_MESSAGE, 2), 2u);
    ASSERT_EQ(backup.WaitForMessages(MC2TM_ETHERNET_LINK_STATE_MESSAGE, 2), 2u);
    EXPECT_EQ(HexText(main.Received(MC2TM_ETHERNET_LINK_STATE_MESSAGE)[1].payload), "0103");
    EXPECT_EQ(HexText(backup.Received(MC2TM_ETHERNET_LINK_STATE_MESSAGE)[1].payload), "0106");

    // Main gone, then the backup: off-line (a down link never counts as connected).
    main.Kill();
    ASSERT_TRUE(WaitForDebug("[Link #0]: Link Down Event"));
    EXPECT_EQ(Status(), CKelvoTrunkingThread::STATUS_ON_LINE);
    backup.Kill();
    ASSERT_TRUE(WaitForDebug("[Link #1]: Link Down Event"));
    EXPECT_TRUE(WaitUntil([] { return Status() == CKelvoTrunkingThread::STATUS_OFF_LINE; }));
    ASSERT_TRUE(WaitForDebug("Connection with Trunk Master lost"));
}

/** Panels kept logged in while a test waits elsewhere: one thread reads them and sends keep-alives. */
class PanelPump {
public:
    PanelPump()
    {
        m_thread = std::thread([this] {
            auto lastKeepAlive = std::chrono::steady_clock::now();
            while (!m_stop.load()) {
                const bool keepAlive = std::chrono::steady_clock::now() - lastKeepAlive > std::chrono::milliseconds(200);
                if (keepAlive)
                    lastKeepAlive = std::chrono::steady_clock::now();
                const size_t count = Count();
                for (size_t i = 0; i < count; ++i) {
                    TestPanel* panel = nullptr;
                    {
                        std::lock_guard<std::mutex> lock(m_lock);
                        panel = m_panels[i];
                    }
                    if (keepAlive) {
                        std::lock_guard<std::mutex> sending(m_sendLock);
                        panel->Send(KEEP_ALIVE_MESSAGE_ID, 3500);
                    }
                    panel->Read(20);
                }
                if (count == 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
    }
    /** Keeps a panel that has just logged in. */
    void Add(TestPanel& panel)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_panels.push_back(&panel);
    }
    ~PanelPump()
    {
        m_stop.store(true);
        m_thread.join();
    }
    /** A key of a kept panel: sent whole, never into a keep-alive. */
    void SendKey(TestPanel& panel, uint16_t messageId, int labelId)
    {
        std::lock_guard<std::mutex> sending(m_sendLock);
        panel.SendKey(messageId, uint16_t(labelId));
    }
private:
    size_t Count()
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_panels.size();
    }

    std::vector<TestPanel*> m_panels;
    std::mutex m_lock;
    std::mutex m_sendLock;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
};


TEST_F(KelvoTrunkMasterTest, ThreadRestartsWhilePanelsPressRemoteKeys)
{
    CConfigurationData* configuration = GetConfigurationData();
    int remote = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        AddTestClient(*configuration, {kPanelClient, 19, u"Panel", u"panel", u"pw"});
        // The session outlasts a sanitizer's stalls of the panel's sender.
        configuration->GetClientOptionsBlock(kPanelClient)->panel.connectionTimeout = 60000;
        remote = configuration->AllocateLabelId(SYSTEM_TYPE_KELVO, 1, 0, 4);
        AddTestSelector(*configuration, kPanelClient, remote, 3);
    }
    TrunkMasterSimulator sim;
    StartConnected(sim);
    TestPanel panel;
    PanelPump pump;
    ASSERT_TRUE(panel.Connect(1000));
    ASSERT_TRUE(panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, 1), {u"panel", u"pw"}, kPanelWaitMs).accepted);
    pump.Add(panel);
    // Keys as fast as the panel can send them: far more requests than the link carries, so its
    // transmit queue runs full whenever the trunk master is connected.
    struct Keys {
        std::atomic<bool> stop{false};
        std::thread thread;
        ~Keys()
        {
            stop.store(true);
            if (thread.joinable())
                thread.join();
        }
    } keys;
    keys.thread = std::thread([&] {
        while (!keys.stop.load()) {
            pump.SendKey(panel, CONTROL_PANEL_TALK_ON, remote);
            pump.SendKey(panel, CONTROL_PANEL_TALK_OFF, remote);
            std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
    });
    ASSERT_GT(sim.WaitForMessages(MC2TM_TRUNK_ALLOCATION_REQUEST_MESSAGE, 1, 30000), 0u);
    for (int i = 0; i < 3; ++i) {
        StopKelvoTrunkingThread();
        EXPECT_EQ(GetKelvoTrunkingThread(), nullptr);
        sim.ClearReceived();
        StartKelvoTrunkingThread();
        // The restarted link announces itself first, however many requests came with its link-up.
        ASSERT_EQ(sim.WaitForMessages(MC2TM_ETHERNET_LINK_STATE_MESSAGE), 1u) << "restart " << i;
        EXPECT_EQ(sim.Received()[0].id, MC2TM_ETHERNET_LINK_STATE_MESSAGE);
        sim.Send(TM2MC_TRUNK_MASTER_OPTIONS_MESSAGE, {0x00, 0x18});
        ASSERT_EQ(sim.WaitForMessages(MC2TM_INTERCOM_IDENTIFICATION_MESSAGE), 1u) << "restart " << i;
    }
    // The keys still reach the trunk master through the last thread.
    const size_t requests = sim.Received(MC2TM_TRUNK_ALLOCATION_REQUEST_MESSAGE).size();
    EXPECT_GT(sim.WaitForMessages(MC2TM_TRUNK_ALLOCATION_REQUEST_MESSAGE, requests + 1, 30000), requests);
}

TEST_F(KelvoTrunkMasterTest, ForcedListenPairingChangesTheSetsWhileTheConfigurationIsSaved)
{
    // Clients 30 and 45 and port 115 of matrix index 11 are paired: a key of 45 on the port makes
    // 30 listen to 45 by force.
    constexpr int kListener = 30, kKeyClient = 45;
    CConfigurationData* configuration = GetConfigurationData();
    auto* file = dynamic_cast<CConfigurationDataFile*>(configuration);
    ASSERT_NE(file, nullptr);
    int port = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        AddTestClient(*configuration, {kListener, 19, u"Listener", u"listener", u"pw"});
        AddTestClient(*configuration, {kKeyClient, 19, u"Keys", u"keys", u"pw"});
        port = configuration->AllocateLabelId(SYSTEM_TYPE_KELVO, 11, 0, 115);
    }
    TrunkMasterSimulator sim;
    StartConnected(sim);
    std::thread keys([&] {
        for (int i = 0; i < 200; ++i) {
            SetKelvoRemoteCrosspoint(kKeyClient, i % 2, port);
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        SetKelvoRemoteCrosspoint(kKeyClient, 0, port);
    });
    for (int i = 0; i < 20; ++i) {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        EXPECT_EQ(file->Write(), 0);
    }
    keys.join();
    EXPECT_TRUE(WaitUntil([&] {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        const CBitSet* forced = configuration->GetForcedListens(kListener);
        return forced != nullptr && forced->Test(kKeyClient);
    }));
}

TEST_F(KelvoTrunkMasterTest, TalkKeyRequestsATrunkWhosePortCarriesTheCrosspointsUntilTheTrunkMasterIsLostForGood)
{
    constexpr int kTrunk = 9;
    CConfigurationData* configuration = GetConfigurationData();
    int remote = -1;
    {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        AddTestClient(*configuration, {kPanelClient, 19, u"Panel", u"panel", u"pw"});
        AddTestClient(*configuration, {kTrunk, 53, u"Trunk", u"trunk", u"pw"});
        for (int client : {kPanelClient, kTrunk})
            configuration->GetClientOptionsBlock(client)->panel.connectionTimeout = 60000;
        remote = configuration->AllocateLabelId(SYSTEM_TYPE_KELVO, 0, 0, 5);
        AddTestSelector(*configuration, kPanelClient, remote, 3);
    }
    TrunkMasterSimulator sim;
    StartConnected(sim);
    TestPanel panel, trunk;
    PanelPump pump;
    ASSERT_TRUE(panel.Connect(1000) && panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, 1), {u"panel", u"pw"}, kPanelWaitMs).accepted);
    pump.Add(panel);
    ASSERT_TRUE(trunk.Connect(1000) && trunk.LogIn(APP_ID_DEVICE_INTERFACE, PackedVersion(5, 6, 1, 1, 1), {u"trunk", u"pw"}, kPanelWaitMs).accepted);
    pump.Add(trunk);

    pump.SendKey(panel, CONTROL_PANEL_TALK_ON, remote);
    ASSERT_EQ(sim.WaitForMessages(MC2TM_TRUNK_ALLOCATION_REQUEST_MESSAGE), 1u);
    EXPECT_EQ(HexText(sim.Received(MC2TM_TRUNK_ALLOCATION_REQUEST_MESSAGE)[0].payload), "000005000000000101000006");

    // Trunk port 10 (client 9) with trunk 0x0107 serves the panel, talking and listening.
    sim.Send(TM2MC_TRUNK_DEFINITIONS_MESSAGE, {0x00, 0x0A, 0x01, 0x07, 0, 0, 0, 0, 0, 0, 0, 0});
    sim.Send(TM2MC_TRUNK_ALLOCATION_MESSAGE, {0x00, 0x0A, 0, 0, 1, 0, 0x00, 0x01, 1, 1, 0, 0x00, 0x06});
    sim.Send(TM2MC_TRUNK_CROSSPOINTS_MESSAGE, {0x00, 0x0A, 1, 0x01, 0x01});
    const uint16_t panelBit = LabelSetBit(TestLabelId(kPanelClient));
    EXPECT_TRUE(WaitUntil([&] {
        CClientPort* port = GetClientPort(kTrunk);
        return port && port->GetTalkLabels().Test(panelBit) && port->GetListenLabels().Test(panelBit);
    }));
    uint8_t status = 0, inUse = 0, defined = 0;
    GetKelvoTrunkingStatus(status, inUse, defined);
    EXPECT_EQ(inUse, 1);
    EXPECT_EQ(defined, 1);

    // Lost for good: the port is undefined and its client loses the crosspoints.
    sim.Kill();
    ASSERT_TRUE(WaitForDebug("Connection lost with Kelvo Trunk Master"));
    GetKelvoTrunkingStatus(status, inUse, defined);
    EXPECT_EQ(inUse, 0);
    EXPECT_EQ(defined, 0);
    EXPECT_TRUE(GetClientPort(kTrunk)->GetTalkLabels().IsEmpty());
}

TEST_F(KelvoTrunkMasterTest, TrunksAreDefinedWhileAConsoleRenamesTheirPortsLabel)
{
    constexpr int kTrunkClient = 11;
    CConfigurationData* configuration = GetConfigurationData();
    LabelInfo label{};
    {
        std::lock_guard<std::recursive_mutex> lock(configuration->GetExchangeLock());
        label = *configuration->GetLabelInfo(AddTestClient(*configuration, {kTrunkClient, uint8_t(kKyrTrunkType), u"Trunk", u"trunk", u"pw"}));
    }
    TrunkMasterSimulator sim;
    StartConnected(sim);
    TestConsole console;
    LogInConsole(console);
    ASSERT_FALSE(HasFatalFailure());

    size_t answered = sim.Received(MC2TM_ETHERNET_LINK_STATE_MESSAGE).size();
    // The trunk master defines and undefines the port while the console stores its label again and again.
    const Bytes port = {0x00, uint8_t(kTrunkClient + 1)};
    const Bytes definition = Concat({port, {0x01, 0x07}, Bytes(8, 0)});
    for (int round = 0; round < 200; ++round) {
        label.selectorName.Set(round % 2 ? u"Trunk B" : u"Trunk A");
        ASSERT_TRUE(console.SendRecord(ADMIN_CLIENT_INFO_UPDATE, label.labelId, label));
        sim.Send(TM2MC_TRUNK_DEFINITIONS_MESSAGE, definition);
        sim.Send(TM2MC_TRUNK_UNDEFINE_MESSAGE, port);
    }
    // A link that a loaded machine dropped and brought back meanwhile starts its exchange again and
    // forgets the port: the trunk master answers the start and defines the port once more.
    sim.Send(TM2MC_TRUNK_DEFINITIONS_MESSAGE, definition);
    EXPECT_TRUE(WaitUntil([&] {
        if (AnswerStarts(sim, answered))
            sim.Send(TM2MC_TRUNK_DEFINITIONS_MESSAGE, definition);
        uint8_t status = 0, inUse = 0, defined = 0;
        GetKelvoTrunkingStatus(status, inUse, defined);
        return status == CKelvoTrunkingThread::STATUS_ON_LINE && defined == 1;
    }, 60000));
    EXPECT_EQ(m_debug.Count("is NOT configured as a Kelvo Trunk"), 0u);
}

} // namespace
