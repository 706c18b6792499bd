// A primary (the hallisto program) and a secondary (in-process) on the test network's two
// addresses: the link, the state each takes, replication and the hand-over in both directions.

#include "common/applicationids.h"
#include "common/applicationmessages.h"
#include "common/softwareversion.h"
#include "common/textutilities.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/config/credentialmakers.h"
#include "hallisto/config/testconfiguration.h"
#include "common/administrationmessages.h"
#include "hallisto/core/application.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/failover/failoverconnectionhandler.h"
#include "hallisto/core/failover/failovermessages.h"
#include "common/clientmessages.h"
#include "hallisto/core/failover/failoverthread.h"
#include "common/connectionbudget.h"
#include "common/debugfilter.h"
#include "common/strangerdebuglines.h"
#include "support/debugcapture.h"
#include "support/heldconnections.h"
#include "support/inprocessserver.h"
#include "support/serverprocess.h"
#include "support/rawtcpclient.h"
#include "support/tempdir.h"
#include "support/testconsole.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kFailoverPort = 1702;
constexpr uint16_t kDataPort = 1000;
constexpr const char* kPrimaryAddress = "10.200.0.1";
constexpr const char* kSecondaryAddress = "10.200.0.2";

FailoverState LocalState()
{
    const CFailoverThread* failover = GetFailoverThread();
    return failover ? failover->GetLocalState() : FAILOVER_STATE_UNKNOWN;
}

/** A primary under a sanitizer on a busy machine takes tens of seconds to start and link. */
bool WaitForLocalState(FailoverState state, uint32_t timeoutMs = 120000)
{
    return WaitUntil([state] { return LocalState() == state; }, timeoutMs);
}

/** The text after the last occurrence of the fragment; all of it when the fragment does not occur. */
std::string TextAfterLast(const std::string& text, const std::string& fragment)
{
    const size_t at = text.rfind(fragment);
    return at == std::string::npos ? text : text.substr(at + fragment.size());
}

int CountLines(const std::vector<std::string>& lines, const std::string& fragment)
{
    return int(std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& line) { return line.find(fragment) != std::string::npos; }));
}

/** The failover lines of both servers, for a failure's message. */
std::string FailoverLines(const ServerProcess& primary, const InProcessServer& secondary)
{
    std::string lines = "\nprimary:\n";
    std::istringstream errors(primary.Errors());
    for (std::string line; std::getline(errors, line);)
        if (line.find("Failover") != std::string::npos)
            lines += line + "\n";
    lines += "secondary:\n";
    for (const std::string& line : secondary.PaneLines())
        if (line.find("Failover") != std::string::npos)
            lines += line + "\n";
    return lines;
}

/** A primary played by the test: a raw connection from the primary's address to the secondary's failover port. */
class ScriptedPrimary {
public:
    bool Connect()
    {
        return m_client.Connect(kFailoverPort, IpAddressFromText(kSecondaryAddress), IpAddressFromText(kPrimaryAddress)) &&
               m_client.Send(Frame(APPLICATION_ID, 0, Identity()));
    }
    bool Send(uint16_t id, uint16_t parameter, const std::vector<uint8_t>& payload = {})
    {
        return m_client.Send(Frame(id, parameter, payload));
    }
    bool SendStatus(FailoverState state) { return Send(FAILOVER_STATUS, 0, std::vector<uint8_t>{state, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}); }
    /** The messages with the ID that arrive within the time; the others are skipped. */
    std::vector<FramedMessage> Collect(uint16_t id, int timeoutMs)
    {
        std::vector<FramedMessage> found;
        const uint64_t end = MonotonicMicroseconds() + uint64_t(timeoutMs) * 1000;
        while (MonotonicMicroseconds() < end) {
            FramedMessage message = ReadFrame(m_client, 100);
            if (message.id == id)
                found.push_back(std::move(message));
        }
        return found;
    }
    /** The first message with the ID within the time; ID 0 when none came. */
    FramedMessage Await(uint16_t id, int timeoutMs = 3000)
    {
        const uint64_t end = MonotonicMicroseconds() + uint64_t(timeoutMs) * 1000;
        while (MonotonicMicroseconds() < end) {
            FramedMessage message = ReadFrame(m_client, 100);
            if (message.id == id)
                return message;
        }
        return {};
    }
    /**
     * Reports the state every 300 ms, as a primary keeps its link, until the condition holds or
     * the time is up; whether it held.
     */
    template <typename Condition>
    bool ReportUntil(FailoverState state, Condition&& condition, int timeoutMs = 60000)
    {
        const uint64_t end = MonotonicMicroseconds() + uint64_t(timeoutMs) * 1000;
        while (MonotonicMicroseconds() < end) {
            SendStatus(state);
            Collect(0, 300);
            if (condition())
                return true;
        }
        return false;
    }
    RawTcpClient& Client() { return m_client; }

    static std::vector<uint8_t> Identity() { return Concat({Le32(APP_ID_HALLISTO), Le32(ServerSoftwareVersion().Pack())}); }

private:
    RawTcpClient m_client;
};

/**
 * Asks the secondary for a picture it lacks: its answer comes once it has taken every message sent
 * before, and has ended the turn that took them.
 */
bool AwaitTaken(ScriptedPrimary& primary)
{
    FailoverFileName request{};
    request.name.Set(u"absent.png");
    return primary.Send(FAILOVER_GRAPHICS_FILE_REQUEST, 0, BytesOf(request)) &&
           primary.Await(FAILOVER_GRAPHICS_FILE_RESPONSE, 30000).id == FAILOVER_GRAPHICS_FILE_RESPONSE;
}

/** A file record as the link carries it; `announced` may differ from the bytes carried. */
std::vector<uint8_t> FileRecord(std::u16string_view name, const std::string& bytes, uint32_t announced)
{
    FailoverFileHead head{};
    head.name.Set(name);
    head.byteCount = announced;
    std::vector<uint8_t> record(sizeof head + bytes.size());
    std::memcpy(record.data(), &head, sizeof head);
    std::memcpy(record.data() + sizeof head, bytes.data(), bytes.size());
    return record;
}

std::vector<uint8_t> Le16(int16_t value)
{
    return {uint8_t(value & 0xFF), uint8_t(uint16_t(value) >> 8)};
}

void StoreLocalLabel(int labelId, int client)
{
    CConfigurationData& configuration = *GetConfigurationData();
    std::lock_guard lock(configuration.GetExchangeLock());
    const LabelInfo label = MakeLabelRecord(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, 19, u"Local");
    configuration.StoreLabelInfo(labelId, &label, sizeof label);
}

/** Asks the in-process server's configuration while the link stores into it: under the exchange lock. */
template <typename Question>
bool AskConfiguration(Question&& question)
{
    CConfigurationData& configuration = *GetConfigurationData();
    std::lock_guard lock(configuration.GetExchangeLock());
    return question(configuration);
}

class FailoverLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_secondary.SetRegistryDword("FailoverLocalServerState", 0);
        m_secondary.SetRegistryDword("IpPortForFailover", kFailoverPort);
        if (m_pinPrimary)
            m_secondary.SetRegistryString("IpAddressForPrimaryServer", kPrimaryAddress);
        WritePrimaryConfiguration();
        m_secondary.Start();
        ASSERT_TRUE(WaitUntil([this] { return FindLine(m_secondary.PaneLines(), "Secondary Server ready for connection") >= 0; }));
    }

    /** The primary's own file: where its secondary is and how long the secondary waits before it takes over. */
    void WritePrimaryConfiguration()
    {
        auto file = std::make_unique<CConfigurationDataFile>();
        file->SetConfigurationFilePath(m_primaryFolder.File("SystemConfiguration.txt"));
        SystemOptions& options = file->GetSystemOptions();
        options.primaryServerAddress = IpAddressFromText(kPrimaryAddress);
        options.secondaryServerAddress = IpAddressFromText(kSecondaryAddress);
        options.failoverDataPort = kFailoverPort;
        options.failoverActivationDelay = kActivationDelaySeconds;
        ASSERT_EQ(file->Write(), 0);
    }

    /**
     * Linked, the secondary STANDBY under the ACTIVE primary with the primary's configuration, its
     * link settled and its services stopped (a secondary that steps down passes through
     * UNCONFIGURED as they stop, and takes the configuration again), and the primary has last
     * heard it report STANDBY on this link.
     */
    bool PairSettled(const ServerProcess& primary) const
    {
        const CFailoverThread& failover = *GetFailoverThread();
        if (!failover.IsLinkEstablished() || LocalState() != FAILOVER_STATE_STANDBY ||
            failover.GetRemoteState() != FAILOVER_STATE_ACTIVE || failover.IsDeactivatedByClientCount() ||
            GetApplication().AreServicesRunning() || GetConnectionBudget().GetSettled("pool:failover") != 1 ||
            !AskConfiguration([](CConfigurationData& c) {
                return c.GetSystemOptions().failoverActivationDelay == kActivationDelaySeconds;
            }))
            return false;
        const std::string link = TextAfterLast(primary.Errors(), "[Failover]: Connection established with Secondary Server");
        if (link.find("[Failover]: Connection lost with Secondary Server") != std::string::npos)
            return false;
        const std::string heard = TextAfterLast(link, "[Failover]: Remote Server State ... ");
        return heard.substr(0, heard.find('\n')).find("-> STANDBY") != std::string::npos;
    }

    /**
     * Waits until the pair has settled and stays so while the secondary takes three more turns,
     * one for each status the primary sends a second apart: the secondary has finished taking the
     * primary's configuration and the primary has heard from it since. On a busy machine taking the
     * configuration may outlast the primary's receive time-out; the pair then links again, and
     * this waits for that.
     */
    bool WaitForSettledPair(const ServerProcess& primary, uint32_t timeoutMs = 180000) const
    {
        const uint64_t end = MonotonicMicroseconds() + uint64_t(timeoutMs) * 1000;
        const auto left = [end] { return uint32_t(std::max<int64_t>(int64_t(end - MonotonicMicroseconds()) / 1000, 0)); };
        while (MonotonicMicroseconds() < end) {
            if (!WaitUntil([&] { return PairSettled(primary); }, left()))
                return false;
            const uint32_t turns = GetFailoverThread()->GetTurnCount();
            WaitUntil([turns] {
                const CFailoverThread& failover = *GetFailoverThread();
                return failover.GetTurnCount() >= turns + 3 || !failover.IsLinkEstablished();
            }, left());
            if (PairSettled(primary))
                return true;
        }
        return false;
    }

    static constexpr uint16_t kActivationDelaySeconds = 2;

    bool StartPrimary(ServerProcess& primary) { return primary.Start({"--folder", m_primaryFolder.Path()}); }

    /** The registry value that pins the secondary's partner: the way the README tells to set it up. */
    bool m_pinPrimary = true;
    DebugCapture m_debug;
    InProcessServer m_secondary;
    TempDir m_primaryFolder;
};

/** A secondary set up without the registry value: it takes any server on its failover port, and says so. */
class UnpinnedFailoverLinkTest : public FailoverLinkTest {
protected:
    void SetUp() override
    {
        m_pinPrimary = false;
        FailoverLinkTest::SetUp();
    }
};

TEST_F(FailoverLinkTest, SecondaryFollowsThePrimaryTakesOverAndHandsBack)
{
    auto primary = std::make_unique<ServerProcess>();
    ASSERT_TRUE(StartPrimary(*primary));
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_STANDBY));
    ASSERT_TRUE(primary->WaitForErrors("[Failover]: Local Server State ... UNCONFIGURED -> ACTIVE "));
    ASSERT_TRUE(WaitUntil([] { return GetFailoverThread()->GetRemoteState() == FAILOVER_STATE_ACTIVE; }));
    EXPECT_EQ(GetFailoverThread()->GetFailoverStatus(), 2) << "the primary in charge";
    EXPECT_TRUE(WaitUntil([this] {
        return FindLine(m_secondary.PaneLines(), "[Failover]: Connection established with Primary Server @ IP Address: 10.200.0.1:") >= 0;
    }));

    // The whole configuration came over: the secondary knows the delay it must wait. A link that a
    // busy machine lost meanwhile is made again, and carries the whole configuration again.
    ASSERT_TRUE(WaitUntil([] {
        return AskConfiguration(
            [](CConfigurationData& c) { return c.GetSystemOptions().failoverActivationDelay == kActivationDelaySeconds; });
    }, 120000)) << FailoverLines(*primary, m_secondary);

    // A label made on the ACTIVE primary reaches the STANDBY secondary.
    {
        TestConsole console;
        // The primary opens its data port once its services have started.
        ASSERT_TRUE(WaitUntil([&] {
            return console.Connect(kDataPort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion,
                                   IpAddressFromText(kPrimaryAddress));
        }));
        console.StartKeepAlive();
        ASSERT_FALSE(console.Login(u"admin", u"").empty());
        const LabelInfo label = MakeLabelRecord(10007, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, 7, 19, u"Replicated");
        ASSERT_TRUE(console.Send(ADMIN_CLIENT_INFO_UPDATE, 10007, BytesOf(label)));
        EXPECT_TRUE(WaitUntil([] {
            return AskConfiguration([](CConfigurationData& c) {
                const LabelInfo* stored = c.GetLabelInfo(10007);
                return stored && stored->selectorName.Get() == u"Replicated";
            });
        }, 120000)) << FailoverLines(*primary, m_secondary);
    }

    // The primary goes away: the secondary waits out the activation delay, then takes over. The
    // delay runs from the loss, which came after the link was last seen up (a busy machine may lose
    // the link before the kill, and the secondary makes it again).
    std::chrono::steady_clock::time_point seenUp;
    ASSERT_TRUE(WaitUntil([&] {
        seenUp = std::chrono::steady_clock::now();
        return GetFailoverThread()->IsLinkEstablished();
    }, 120000));
    primary->Signal(SIGKILL);
    primary->WaitForExit();
    ASSERT_TRUE(WaitUntil([] { return !GetFailoverThread()->IsLinkEstablished(); }));
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_ACTIVE));
    EXPECT_GE(std::chrono::steady_clock::now() - seenUp, std::chrono::milliseconds(1500)) << "not before the 2 s delay";
    EXPECT_TRUE(m_secondary.WaitUntilRunning());
    EXPECT_EQ(GetFailoverThread()->GetFailoverStatus(), 4) << "the secondary in charge";

    // Restarted, the primary takes charge again from a secondary without clients (which steps down
    // by the rules or by the debug filter that ends the configuration the primary sends).
    primary = std::make_unique<ServerProcess>();
    ASSERT_TRUE(StartPrimary(*primary));
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_STANDBY));
    ASSERT_TRUE(primary->WaitForErrors("[Failover]: Local Server State ... UNCONFIGURED -> ACTIVE "));

    // A forced failover on the primary hands control to the secondary over the link. The console
    // must log in on the primary, not on the secondary that is leaving the same port: the secondary,
    // active, listened on every address of the namespace, the primary's too.
    ASSERT_TRUE(primary->WaitForErrors("[-]: Kurento Server Thread started."));
    ASSERT_TRUE(WaitUntil([this] { return m_debug.Count("[-] Client and System Admin Listening thread stopped") > 0; }));
    {
        TestConsole console;
        ASSERT_TRUE(WaitUntil([&] {
            console.Close();
            if (!console.Connect(kDataPort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion,
                                 IpAddressFromText(kPrimaryAddress)))
                return false;
            const std::vector<FramedMessage> login = console.Login(u"admin", u"");
            return !login.empty() && login[0].id == ADMIN_LOGIN_ACCEPTED;
        }));
        console.StartKeepAlive();
        ASSERT_TRUE(WaitUntil([] { return GetFailoverThread()->GetRemoteState() == FAILOVER_STATE_ACTIVE; }));
        ASSERT_TRUE(console.Send(ADMIN_FORCE_FAILOVER, 0));
        ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_ACTIVE));
    }
    EXPECT_TRUE(primary->WaitForErrors("[Failover]: Local Server State ... ACTIVE -> STANDBY "));
    EXPECT_TRUE(WaitUntil([this] {
        return FindLine(m_secondary.PaneLines(), "[Failover]: Local Server Activating / Remote Server Deactivating") >= 0;
    }));
    m_secondary.Stop();
    primary->Signal(SIGTERM);
    EXPECT_EQ(primary->WaitForExit(), 0);
}

TEST_F(FailoverLinkTest, OnlyTheConfiguredPrimaryIsAdmitted)
{
    RawTcpClient stranger;
    ASSERT_TRUE(WaitUntil([&] {
        return stranger.Connect(kFailoverPort, IpAddressFromText(kSecondaryAddress), IpAddressFromText(kSecondaryAddress));
    }));
    ASSERT_TRUE(stranger.Send(Frame(APPLICATION_ID, 0, ScriptedPrimary::Identity())));
    EXPECT_TRUE(stranger.WaitClosed(3000));
    EXPECT_FALSE(GetFailoverThread()->IsLinkEstablished());
    EXPECT_EQ(LocalState(), FAILOVER_STATE_UNCONFIGURED);

    // The configured partner's announcement is taken: the secondary asks whether it is compatible.
    ScriptedPrimary partner;
    ASSERT_TRUE(partner.Connect());
    EXPECT_TRUE(WaitUntil([] { return GetFailoverThread()->IsLinkEstablished(); }, 3000));
    EXPECT_EQ(partner.Await(APPLICATION_COMPATIBILITY_REQUEST).payload, ScriptedPrimary::Identity());
    partner.Client().Close();
    EXPECT_TRUE(WaitUntil([] { return !GetFailoverThread()->IsLinkEstablished(); }, 3000));
    m_secondary.Stop();
}

TEST_F(FailoverLinkTest, ASecondLinkFromThePrimarysAddressThatEndsLeavesTheSecondaryLinkedUnderItsActivePrimary)
{
    ScriptedPrimary primary;
    ASSERT_TRUE(WaitUntil([&] { return primary.Connect(); }));
    ASSERT_TRUE(primary.ReportUntil(FAILOVER_STATE_ACTIVE, [] { return LocalState() == FAILOVER_STATE_STANDBY; }));

    // Another link from the primary's address (a stale one, or another program on that host)
    // comes and goes while the primary's link stays up.
    {
        ScriptedPrimary second;
        ASSERT_TRUE(second.Connect());
        ASSERT_EQ(second.Await(APPLICATION_COMPATIBILITY_REQUEST).id, APPLICATION_COMPATIBILITY_REQUEST);
        second.Client().Close();
    }
    ASSERT_TRUE(primary.ReportUntil(FAILOVER_STATE_ACTIVE, [] { return GetFailoverConnectionCount() == 1; }));

    // Well past the activation delay the secondary is still linked and STANDBY: it neither took
    // the primary's link for lost nor took over beside the ACTIVE primary.
    bool leftStandby = false;
    primary.ReportUntil(
        FAILOVER_STATE_ACTIVE,
        [&] {
            leftStandby |= !GetFailoverThread()->IsLinkEstablished() || LocalState() != FAILOVER_STATE_STANDBY;
            return false;
        },
        (kActivationDelaySeconds + 3) * 1000);
    EXPECT_FALSE(leftStandby);
    EXPECT_TRUE(GetFailoverThread()->IsLinkEstablished());
    EXPECT_EQ(LocalState(), FAILOVER_STATE_STANDBY);
    m_secondary.Stop();
}

TEST_F(UnpinnedFailoverLinkTest, ThePrimaryIsTakenAndTheStartWarnsThatTheLinkIsNotPinned)
{
    EXPECT_GE(FindLine(m_secondary.PaneLines(), "[Failover]: WARNING: The failover link is not pinned"), 0);
    ServerProcess primary;
    ASSERT_TRUE(StartPrimary(primary));
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_STANDBY));
    ASSERT_TRUE(WaitUntil([] { return GetFailoverThread()->GetRemoteState() == FAILOVER_STATE_ACTIVE; }));
    m_secondary.Stop();
    primary.Signal(SIGTERM);
    EXPECT_EQ(primary.WaitForExit(), 0);
}

TEST_F(FailoverLinkTest, ReplicatedItemsFromThePeerAreCheckedBeforeUse)
{
    ScriptedPrimary primary;
    ASSERT_TRUE(WaitUntil([&] { return primary.Connect(); }));
    ASSERT_TRUE(WaitUntil([] { return GetFailoverThread()->IsLinkEstablished(); }));
    for (int client : {0, 1}) {
        const LabelInfo label = MakeLabelRecord(10000 + client, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, 19, u"Panel");
        ASSERT_TRUE(primary.Send(CONFIGURATION_DATA_LABEL_LIST_UPDATE, uint16_t(10000 + client), BytesOf(label)));
    }

    // A listen list replaces the sets; an empty one clears them.
    ASSERT_TRUE(primary.Send(FAILOVER_BLOCKED_LISTEN_UPDATE, 0, Concat({Le16(1), Le16(0), Le16(1)})));
    EXPECT_TRUE(WaitUntil([] { return AskConfiguration([](CConfigurationData& c) { return c.GetBlockedListens(0)->Test(1); }); }));
    ASSERT_TRUE(primary.Send(FAILOVER_BLOCKED_LISTEN_UPDATE, 0, Le16(0)));
    EXPECT_TRUE(WaitUntil([] { return AskConfiguration([](CConfigurationData& c) { return c.GetBlockedListens(0)->IsEmpty(); }); }));

    // A talk state shorter than the set sets what it carries and clears the rest.
    ASSERT_TRUE(primary.Send(TALK_LABEL_STATE, 0, {0xFF, 0x01}));
    EXPECT_TRUE(WaitUntil([] { return GetActiveTalkLabels().Test(0, 8); }));
    EXPECT_TRUE(GetActiveTalkLabels().Test(0, 0));
    EXPECT_FALSE(GetActiveTalkLabels().Test(0, 9));

    // Files: only plain names inside the folder, and only whole.
    const std::string graphics = m_secondary.File("Graphics Files");
    ASSERT_TRUE(primary.Send(FAILOVER_GRAPHICS_FILE_RESPONSE, 0, FileRecord(u"../escape.png", "evil", 4)));
    ASSERT_TRUE(primary.Send(FAILOVER_SOUND_FILE_RESPONSE, 0, FileRecord(u"ring.wav", "RIFF", 100)));
    ASSERT_TRUE(primary.Send(FAILOVER_GRAPHICS_FILE_RESPONSE, 0, FileRecord(u"logo.png", "PNG!", 4)));
    EXPECT_TRUE(WaitUntil([&] { return ReadWholeFile(graphics + "/logo.png") == "PNG!"; }));
    EXPECT_FALSE(std::filesystem::exists(m_secondary.File("escape.png")));
    EXPECT_FALSE(std::filesystem::exists(m_secondary.File("Sound Files/ring.wav")));
    FailoverFileName request{};
    request.name.Set(u"../SystemConfiguration.txt");
    ASSERT_TRUE(primary.Send(FAILOVER_GRAPHICS_FILE_REQUEST, 0, BytesOf(request)));
    const FramedMessage answer = primary.Await(FAILOVER_GRAPHICS_FILE_RESPONSE);
    ASSERT_EQ(answer.payload.size(), sizeof(FailoverFileHead));
    EXPECT_EQ(RecordOf<FailoverFileHead>(answer).byteCount, 0u);

    // A change made on the STANDBY secondary stays there; once ACTIVE its changes go to the peer.
    ASSERT_TRUE(primary.SendStatus(FAILOVER_STATE_ACTIVE));
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_STANDBY));
    // Each status is answered at once with the state the secondary holds then.
    EXPECT_EQ(RecordOf<FailoverStatus>(primary.Await(FAILOVER_STATUS_RESPONSE)).state, FAILOVER_STATE_UNCONFIGURED);
    ASSERT_TRUE(primary.SendStatus(FAILOVER_STATE_ACTIVE));
    EXPECT_EQ(RecordOf<FailoverStatus>(primary.Await(FAILOVER_STATUS_RESPONSE)).state, FAILOVER_STATE_STANDBY);
    StoreLocalLabel(10002, 2);
    EXPECT_TRUE(primary.Collect(CONFIGURATION_DATA_LABEL_LIST_UPDATE, 500).empty());
    ASSERT_TRUE(primary.SendStatus(FAILOVER_STATE_STANDBY));
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_ACTIVE));
    StoreLocalLabel(10003, 3);
    const FramedMessage label = primary.Await(CONFIGURATION_DATA_LABEL_LIST_UPDATE);
    EXPECT_EQ(label.parameter, 10003);
    EXPECT_EQ(RecordOf<LabelInfo>(label).selectorName.Get(), u"Local");
    m_secondary.Stop();
}

// Who pays for the credentials labels' administrators made crosses the link: the standby takes the
// active server's records after the labels and credentials they name and keeps them in its own file,
// so that once it takes over a maker's credentials still pay as one; and sends its own once active.
TEST_F(FailoverLinkTest, WhoPaysForMadeCredentialsCrossesTheLinkBothWays)
{
    ScriptedPrimary primary;
    ASSERT_TRUE(WaitUntil([&] { return primary.Connect(); }));
    ASSERT_TRUE(WaitUntil([] { return GetFailoverThread()->IsLinkEstablished(); }));
    ASSERT_TRUE(primary.SendStatus(FAILOVER_STATE_ACTIVE));
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_STANDBY));
    for (int client = 0; client < 5; ++client) {
        const LabelInfo label = MakeLabelRecord(10000 + client, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, 19, u"Panel");
        ASSERT_TRUE(primary.Send(CONFIGURATION_DATA_LABEL_LIST_UPDATE, uint16_t(10000 + client), BytesOf(label)));
        if (client == 4)
            continue;   // a label without a login: nothing to pay for
        LoginCredentials credentials{};
        credentials.loginName.Set(u"login" + std::u16string(1, char16_t(u'0' + client)));
        credentials.loginPassword.Set(u"secret");
        ASSERT_TRUE(primary.Send(CONFIGURATION_DATA_CLIENT_CREDENTIALS, uint16_t(client), BytesOf(credentials)));
    }
    const auto payer = [](int client) { return GetConfigurationData()->CredentialPayer(client); };
    const auto text = [](const std::string& lines) { return std::vector<uint8_t>(lines.begin(), lines.end()); };

    // Dropped: an index without a login, a payer charged to another, a line that does not parse.
    ASSERT_TRUE(primary.Send(FAILOVER_CREDENTIAL_MAKERS, 0, text("; made\n1 0\n2 0\n4 0\n3 1\n3 x\n")));
    ASSERT_TRUE(AwaitTaken(primary));
    EXPECT_EQ(payer(1), payer(0));
    EXPECT_EQ(payer(2), payer(0));
    EXPECT_NE(payer(3), payer(0));
    EXPECT_NE(payer(3), payer(1));
    // A text beyond the file's bound is refused whole.
    ASSERT_TRUE(primary.Send(FAILOVER_CREDENTIAL_MAKERS, 0, text("3 0\n" + std::string(kCredentialMakersFileBytes, '\n'))));
    ASSERT_TRUE(AwaitTaken(primary));
    EXPECT_NE(payer(3), payer(0));
    // The standby's own file holds them for its restart, once it has saved.
    EXPECT_TRUE(primary.ReportUntil(FAILOVER_STATE_ACTIVE, [this] {
        const std::string file = ReadWholeFile(m_secondary.File(kCredentialMakersFileName));
        return file.find("\n1 0\n2 0\n") != std::string::npos;
    }));

    // Active, it sends what its labels' administrators make, after the credentials.
    ASSERT_TRUE(primary.SendStatus(FAILOVER_STATE_STANDBY));
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_ACTIVE));
    {
        CConfigurationData& configuration = *GetConfigurationData();
        std::lock_guard lock(configuration.GetExchangeLock());
        configuration.SetClientLoginPassword(3, u"made", 0);
    }
    bool sent = false;
    const uint64_t end = MonotonicMicroseconds() + 60000000;
    while (!sent && MonotonicMicroseconds() < end) {
        primary.SendStatus(FAILOVER_STATE_STANDBY);
        for (const FramedMessage& message : primary.Collect(FAILOVER_CREDENTIAL_MAKERS, 300)) {
            const std::string lines(message.payload.begin(), message.payload.end());
            sent = sent || lines.find("\n1 0\n2 0\n3 0\n") != std::string::npos;
        }
    }
    EXPECT_TRUE(sent);
    m_secondary.Stop();
}

// The standby makes credentials from its peer their own payer until the text of who pays follows
// them: an ACTIVE server sends that text after every change of credentials, also when the text is
// the same as before (a made label's new password, an administrator's own), or the standby would
// part a maker's credentials into payers of their own.
TEST_F(FailoverLinkTest, EveryChangeOfCredentialsIsFollowedByWhoPaysForThem)
{
    ScriptedPrimary primary;
    ASSERT_TRUE(WaitUntil([&] { return primary.Connect(); }));
    ASSERT_TRUE(primary.ReportUntil(FAILOVER_STATE_ACTIVE, [] { return LocalState() == FAILOVER_STATE_STANDBY; }));
    for (const int client : {0, 3}) {
        const LabelInfo label = MakeLabelRecord(10000 + client, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, 19, u"Panel");
        ASSERT_TRUE(primary.Send(CONFIGURATION_DATA_LABEL_LIST_UPDATE, uint16_t(10000 + client), BytesOf(label)));
        LoginCredentials credentials{};
        credentials.loginName.Set(client == 0 ? u"maker" : u"made");
        credentials.loginPassword.Set(u"secret");
        ASSERT_TRUE(primary.Send(CONFIGURATION_DATA_CLIENT_CREDENTIALS, uint16_t(client), BytesOf(credentials)));
    }
    ASSERT_TRUE(AwaitTaken(primary));
    ASSERT_TRUE(primary.SendStatus(FAILOVER_STATE_STANDBY));
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_ACTIVE));
    // Label 0's administrator sets label 3's password, then again, then its own: after the
    // credentials of each, the text naming label 3 as made by label 0.
    for (const auto& [client, password] : {std::pair(3, u"first"), std::pair(3, u"second"), std::pair(0, u"own")}) {
        {
            CConfigurationData& configuration = *GetConfigurationData();
            std::lock_guard lock(configuration.GetExchangeLock());
            configuration.SetClientLoginPassword(client, password, 0);
        }
        bool credentialsSent = false, followed = false;
        const uint64_t end = MonotonicMicroseconds() + 60000000;
        while (!followed && MonotonicMicroseconds() < end) {
            primary.SendStatus(FAILOVER_STATE_STANDBY);
            for (int frame = 0; frame < 3 && !followed; ++frame) {
                const FramedMessage message = ReadFrame(primary.Client(), 100);
                if (message.id == CONFIGURATION_DATA_CLIENT_CREDENTIALS && message.parameter == client)
                    credentialsSent = true;
                const std::string lines(message.payload.begin(), message.payload.end());
                followed = credentialsSent && message.id == FAILOVER_CREDENTIAL_MAKERS &&
                           lines.find("\n3 0\n") != std::string::npos;
            }
        }
        EXPECT_TRUE(credentialsSent) << "client " << client;
        EXPECT_TRUE(followed) << "client " << client;
    }
    m_secondary.Stop();
}

// Strangers from sixteen addresses announce a server program on the failover port all along, spending
// the strangers' share of debug lines; the configured primary's links write theirs all the same, from
// their start on, while the strangers' lines stay within their share.
TEST_F(FailoverLinkTest, TheLinksDebugLinesAreWrittenWhileStrangersSpendTheirShare)
{
    const DebugFilterWords saved = GetDebugFilter().GetFilters();
    const uint32_t everything = 0x7FFFFFFF;
    GetDebugFilter().SetFilters(1, &everything, false);
    std::atomic<bool> stop{false};
    std::atomic<int> strangers{0};
    std::vector<std::jthread> flood;
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t n = 40; n < 40 + 16; ++n)
        flood.emplace_back([&, from = htonl(0x7F000000u | n)] {
            while (!stop) {
                RawTcpClient stranger;
                if (stranger.Connect(kFailoverPort, LoopbackAddress(), from) &&
                    stranger.Send(Frame(APPLICATION_ID, 0, ScriptedPrimary::Identity())) && stranger.WaitClosed(3000))
                    ++strangers;
            }
        });
    // Each refused stranger is a few lines (its start, its refusal, its end): many times the share.
    EXPECT_TRUE(WaitUntil([&] { return strangers >= 600; }, 120000)) << strangers;

    constexpr int kLinks = 3;
    for (int i = 0; i < kLinks; ++i) {
        SCOPED_TRACE(i);
        ScriptedPrimary primary;
        ASSERT_TRUE(primary.Connect());
        ASSERT_TRUE(WaitUntil([] { return GetFailoverThread()->IsLinkEstablished(); }));
        EXPECT_EQ(primary.Await(APPLICATION_COMPATIBILITY_REQUEST, 30000).id, APPLICATION_COMPATIBILITY_REQUEST);
        primary.Client().Close();
        ASSERT_TRUE(WaitUntil([] { return !GetFailoverThread()->IsLinkEstablished(); }));
    }
    const int strangersMeanwhile = strangers;
    stop = true;
    flood.clear();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    GetDebugFilter().SetFilters(saved.count, saved.words.data(), false);

    const auto lines = [this](const std::string& first, const std::string& second) {
        const std::vector<std::string> all = m_debug.Lines();
        return int(std::count_if(all.begin(), all.end(), [&](const std::string& line) {
            return line.find(first) != std::string::npos && line.find(second) != std::string::npos;
        }));
    };
    // Each link's first turn (its handler attached on the announcement) and its start before it.
    EXPECT_EQ(m_debug.Count("[Failover]: Received APPLICATION_ID"), size_t(kLinks));
    EXPECT_EQ(lines(std::string("[") + kPrimaryAddress + ":", "Connection thread started"), kLinks);
    // The strangers' lines: at most their share in each interval the flood touched.
    const int intervals = int(seconds.count()) * 1000 / int(kStrangerDebugLineIntervalMs) + 2;
    EXPECT_LE(lines("[127.0.0.", "] Connection thread"), int(kStrangersDebugLinesPerInterval) * intervals)
        << strangersMeanwhile << " strangers";
}

TEST_F(FailoverLinkTest, AReportOfNoStateAPeerCanBeInIsIgnoredWithItsLinesHeldBack)
{
    ScriptedPrimary primary;
    ASSERT_TRUE(WaitUntil([&] { return primary.Connect(); }));
    ASSERT_TRUE(primary.ReportUntil(FAILOVER_STATE_ACTIVE, [] { return LocalState() == FAILOVER_STATE_STANDBY; }));

    // UNKNOWN, taken, would read as the primary lost: the secondary would take over beside it.
    const auto start = std::chrono::steady_clock::now();
    constexpr int kRounds = 10;
    for (int round = 0; round < kRounds; ++round)
        for (const uint8_t state : {uint8_t(FAILOVER_STATE_UNKNOWN), uint8_t(4), uint8_t(0xFF)})
            ASSERT_TRUE(primary.SendStatus(FailoverState(state)));
    ASSERT_TRUE(AwaitTaken(primary));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

    EXPECT_EQ(m_debug.Count("[Failover]: Remote Server State ... ACTIVE -> "), 0u) << "the peer's state stayed ACTIVE";
    EXPECT_EQ(GetFailoverThread()->GetRemoteState(), FAILOVER_STATE_ACTIVE);
    EXPECT_EQ(LocalState(), FAILOVER_STATE_STANDBY);
    const size_t lines = m_debug.Count("[Failover]: ***WARNING*** Status report ignored ... State ");
    EXPECT_GE(lines, 1u);
    EXPECT_LE(lines, size_t(seconds.count() / 10 + 1)) << "one line per 10 s, the rest held back";
    m_secondary.Stop();
}

/**
 * The peer asks `requests` times for a sound file of the largest size and takes one answer now and
 * then, which keeps the link up while the answers wait. A report after the requests is the barrier:
 * taken once they all have been. The answers the peer took, -1 when the barrier was not taken.
 */
int AskForLargeSoundFiles(const std::string& soundFolder, ScriptedPrimary& primary, int requests)
{
    std::filesystem::create_directories(soundFolder);
    WriteWholeFile(soundFolder + "/large.wav", std::string(kFailoverSoundFileMaxBytes, 'w'));
    FailoverFileName request{};
    request.name.Set(u"large.wav");
    for (int i = 0; i < requests; ++i)
        if (!primary.Send(FAILOVER_SOUND_FILE_REQUEST, 0, BytesOf(request)))
            return -1;
    if (!primary.SendStatus(FAILOVER_STATE_ACTIVE))
        return -1;
    int taken = 0;
    const bool barrier = WaitUntil([&] {
        taken += ReadFrame(primary.Client(), 100).id == FAILOVER_SOUND_FILE_RESPONSE;
        std::this_thread::sleep_for(std::chrono::milliseconds(400));
        return GetFailoverThread()->GetRemoteState() == FAILOVER_STATE_ACTIVE;
    }, 120000);
    return barrier ? taken : -1;
}

TEST_F(FailoverLinkTest, APeerThatAsksForFilesWithoutReadingTheAnswersMakesTheLinkHoldNoMoreThanItsBytes)
{
    const FailoverLinkCounts before = GetFailoverLinkCounts();
    ScriptedPrimary primary;
    ASSERT_TRUE(WaitUntil([&] { return primary.Connect(); }));
    ASSERT_TRUE(WaitUntil([] { return GetFailoverThread()->IsLinkEstablished(); }));

    // Answers of twice the link's bytes: nearly all of them wait.
    constexpr int kRequests = 2 * CFailoverConnectionHandler::kQueueBytes / kFailoverSoundFileMaxBytes;
    const int taken = AskForLargeSoundFiles(m_secondary.File("Sound Files"), primary, kRequests);
    ASSERT_GE(taken, 0);
    const FailoverLinkCounts after = GetFailoverLinkCounts();
    EXPECT_LE(after.mostQueuedBytes, CFailoverConnectionHandler::kQueueBytes);
    EXPECT_GT(after.refusedRecords, before.refusedRecords) << "the bound was met; " << taken << " answers taken";
    EXPECT_TRUE(GetFailoverThread()->IsLinkEstablished());
    m_secondary.Stop();
}

TEST_F(FailoverLinkTest, AFileAnswerTheLinkCannotTakeIsRefusedWithoutReadingTheFile)
{
    ScriptedPrimary primary;
    ASSERT_TRUE(WaitUntil([&] { return primary.Connect(); }));
    ASSERT_TRUE(WaitUntil([] { return GetFailoverThread()->IsLinkEstablished(); }));

    // Six queues' worth of requests: most are refused, and a refused one costs no read of the file.
    const FailoverLinkCounts before = GetFailoverLinkCounts();
    constexpr int kRequests = 6 * CFailoverConnectionHandler::kQueueBytes / kFailoverSoundFileMaxBytes;
    ASSERT_GE(AskForLargeSoundFiles(m_secondary.File("Sound Files"), primary, kRequests), 0);
    const FailoverLinkCounts after = GetFailoverLinkCounts();
    EXPECT_GE(after.refusedRecords - before.refusedRecords, uint64_t(kRequests / 2));
    EXPECT_LE(after.filesRead - before.filesRead, uint64_t(kRequests / 2));
    EXPECT_LE(after.mostQueuedBytes, CFailoverConnectionHandler::kQueueBytes);
    EXPECT_TRUE(GetFailoverThread()->IsLinkEstablished());
    m_secondary.Stop();
}

TEST_F(FailoverLinkTest, AServerThatIsNotActiveSendsNoConfigurationToAPeerThatGoesUnconfigured)
{
    ScriptedPrimary primary;
    ASSERT_TRUE(WaitUntil([&] { return primary.Connect(); }));
    const uint64_t sends = GetFailoverLinkCounts().wholeSends;
    // Met STANDBY, then UNCONFIGURED: a primary that restarts its services. The secondary, itself
    // UNCONFIGURED, has no configuration to give it.
    ASSERT_TRUE(primary.ReportUntil(FAILOVER_STATE_STANDBY, [this] {
        return m_debug.Count("[Failover]: Remote Server state change from UNKNOWN to STANDBY") == 1;
    }));
    ASSERT_TRUE(primary.ReportUntil(FAILOVER_STATE_UNCONFIGURED, [this] {
        return m_debug.Count("[Failover]: Remote Server state change from STANDBY to UNCONFIGURED") == 1;
    }));
    // The turn that evaluated it has ended (reports wake the thread), then the link has taken a turn.
    const uint32_t turns = GetFailoverThread()->GetTurnCount();
    ASSERT_TRUE(primary.ReportUntil(FAILOVER_STATE_UNCONFIGURED,
                                    [turns] { return GetFailoverThread()->GetTurnCount() >= turns + 2; }));
    ASSERT_TRUE(AwaitTaken(primary));

    EXPECT_EQ(GetFailoverLinkCounts().wholeSends, sends);
    EXPECT_LT(FindLine(m_secondary.PaneLines(), "[Failover]: Sending Configuration to Primary Server"), 0);
    EXPECT_EQ(LocalState(), FAILOVER_STATE_UNCONFIGURED);
    m_secondary.Stop();
}

TEST_F(FailoverLinkTest, ThePairKeepsItsLinkAndOneActiveServerWhileTwentyFourAddressesFloodBareConnections)
{
    auto primary = std::make_unique<ServerProcess>();
    ASSERT_TRUE(StartPrimary(*primary));
    // The flood meets a settled pair: the secondary accepted the link and settled it as the
    // failover pool's.
    ASSERT_TRUE(WaitForSettledPair(*primary)) << FailoverLines(*primary, m_secondary);
    const std::string lost = "[Failover]: Connection lost with Primary Server";
    const int lostBefore = CountLines(m_secondary.PaneLines(), lost);
    const std::string steppedDown = "[Failover]: Local Server State ... ACTIVE -> STANDBY";
    const int steppedDownBefore = CountOccurrences(primary->Errors(), steppedDown);

    // The secondary as a server with few descriptors: 256 connections, 192 of them anonymous,
    // which the flood on its failover port fills many times over.
    CConnectionBudget& budget = GetConnectionBudget();
    const int savedTotal = budget.GetTotal();
    budget.SetTotal(256);
    std::atomic<bool> done{false};
    std::atomic<int> linkDown{0};
    std::atomic<int> secondaryActive{0};
    std::atomic<int> mostAnonymous{0};
    std::thread watch([&] {
        while (!done) {
            linkDown += !GetFailoverThread()->IsLinkEstablished();
            secondaryActive += LocalState() == FAILOVER_STATE_ACTIVE;
            mostAnonymous = std::max(mostAnonymous.load(), budget.GetNotLoggedIn());
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    {
        std::vector<uint32_t> hosts;
        for (int n = 10; n < 10 + 24; ++n)
            hosts.push_back(htonl(0x7F000000u | uint32_t(n)));
        ConnectionFlood flood(hosts, LoopbackAddress(), kFailoverPort, 250);
        EXPECT_TRUE(WaitUntil([&] { return flood.Opened() >= 24 * 250; }, 180000));
        // Longer than the secondary's activation delay.
        const uint64_t opened = flood.Opened();
        std::this_thread::sleep_for(std::chrono::seconds(kActivationDelaySeconds + 1));
        EXPECT_GT(flood.Opened(), opened) << "the flood went on";
    }
    done = true;
    watch.join();
    budget.SetTotal(savedTotal);
    EXPECT_GE(mostAnonymous, 191) << "the flood filled the strangers' part of the budget, less the link's own place";
    EXPECT_EQ(linkDown, 0) << "the link held throughout" << FailoverLines(*primary, m_secondary);
    EXPECT_EQ(CountLines(m_secondary.PaneLines(), lost), lostBefore) << "no link was lost and made again between samples";
    EXPECT_EQ(secondaryActive, 0) << "the secondary stayed in standby";
    EXPECT_EQ(int(LocalState()), int(FAILOVER_STATE_STANDBY)) << FailoverLines(*primary, m_secondary);
    EXPECT_EQ(CountOccurrences(primary->Errors(), steppedDown), steppedDownBefore) << "the primary stayed active";
    m_secondary.Stop();
    primary->Signal(SIGTERM);
    EXPECT_EQ(primary->WaitForExit(), 0);
}

} // namespace
