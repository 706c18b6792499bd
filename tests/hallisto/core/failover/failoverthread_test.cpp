#include "hallisto/core/failover/failoverthread.h"

#include "common/applicationids.h"
#include "common/applicationmessages.h"
#include "common/clientmessages.h"
#include "common/textutilities.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/config/testconfiguration.h"
#include "hallisto/core/clients/clientsets.h"
#include "common/administrationmessages.h"
#include "common/messageframe.h"
#include "hallisto/core/failover/failoverconnectionhandler.h"
#include "hallisto/core/failover/failovermessages.h"
#include "support/fakeclock.h"
#include "support/rawtcpclient.h"
#include "common/softwareversion.h"
#include "support/debugcapture.h"
#include "support/fastclock.h"
#include "support/inprocessserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

class FailoverTest : public ::testing::Test {
protected:
    void SetUp() override { SetConfigurationData(m_configuration.get()); }
    void TearDown() override
    {
        DeleteFailoverThread();
        SetConfigurationData(nullptr);
    }

    bool WaitForLocalState(FailoverState state)
    {
        return WaitUntil([&] { return GetFailoverThread()->GetLocalState() == state; });
    }

    FastClock m_clock{50};
    InProcessServer m_server; // registry profile and log pane
    DebugCapture m_debug;
    std::unique_ptr<CConfigurationData> m_configuration = std::make_unique<CConfigurationData>();
};

TEST_F(FailoverTest, PrimaryWithoutSecondaryBecomesActiveWithStatus1)
{
    CreateFailoverThread(true);
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_ACTIVE));
    EXPECT_EQ(GetFailoverThread()->GetFailoverStatus(), 1);
    EXPECT_EQ(m_debug.Count("[Failover]: Primary Failover Thread started"), 1u);
    EXPECT_EQ(m_debug.Count("[Failover]: Local Server State ... UNKNOWN -> UNCONFIGURED "), 1u);
    EXPECT_EQ(m_debug.Count("[Failover]: Local Server State ... UNCONFIGURED -> ACTIVE "), 1u);

    DeleteFailoverThread();
    EXPECT_EQ(GetFailoverThread(), nullptr);
    EXPECT_EQ(m_debug.Count("[Failover]: Primary Failover Thread stopped"), 1u);
}

TEST_F(FailoverTest, UnreachableSecondaryIsReportedOnceAndThePrimaryTakesCharge)
{
    m_configuration->GetSystemOptions().secondaryServerAddress = IpAddressFromText("10.200.0.2");
    CreateFailoverThread(true);
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_ACTIVE));
    EXPECT_EQ(GetFailoverThread()->GetFailoverStatus(), 2);

    // Several 10 s retries later the failure is still reported only once.
    for (int i = 0; i < 4; ++i) {
        m_clock.Advance(10000);
        SleepMs(30);
    }
    int reported = 0;
    for (const auto& line : m_server.PaneLines())
        reported += line.find("[Failover]: Unable to establish connection with secondary server at 10.200.0.2:1001") !=
                    std::string::npos;
    EXPECT_EQ(reported, 1);
    EXPECT_EQ(GetFailoverThread()->GetLocalState(), FAILOVER_STATE_ACTIVE);
}

TEST_F(FailoverTest, StatusFollowsRoleLocalStateAndPeerStandby)
{
    m_configuration->GetSystemOptions().secondaryServerAddress = IpAddressFromText("10.200.0.2");
    CPrimaryFailoverThread primary;
    CSecondaryFailoverThread secondary;
    const struct {
        CFailoverThread* thread;
        FailoverState local, remote;
        uint8_t status;
    } cases[] = {
        {&primary, FAILOVER_STATE_ACTIVE, FAILOVER_STATE_UNKNOWN, 2},
        {&primary, FAILOVER_STATE_ACTIVE, FAILOVER_STATE_STANDBY, 3},
        {&primary, FAILOVER_STATE_STANDBY, FAILOVER_STATE_ACTIVE, 4},
        {&secondary, FAILOVER_STATE_ACTIVE, FAILOVER_STATE_STANDBY, 5},
        {&secondary, FAILOVER_STATE_ACTIVE, FAILOVER_STATE_UNKNOWN, 4},
        {&secondary, FAILOVER_STATE_STANDBY, FAILOVER_STATE_ACTIVE, 2},
    };
    for (const auto& c : cases) {
        c.thread->SetLocalState(c.local);
        c.thread->SetRemoteState(c.remote, 3);
        EXPECT_EQ(c.thread->GetFailoverStatus(), c.status) << int(c.local) << " " << int(c.remote);
    }
    m_configuration->GetSystemOptions().secondaryServerAddress = 0;
    primary.SetRemoteState(FAILOVER_STATE_UNKNOWN, 0);
    EXPECT_EQ(primary.GetFailoverStatus(), 1);
}

TEST_F(FailoverTest, OnlyTheSecondaryStoresItsLocalStateInTheRegistry)
{
    CPrimaryFailoverThread primary;
    primary.SetLocalState(FAILOVER_STATE_ACTIVE);
    uint32_t stored = 0;
    EXPECT_FALSE(m_server.Profile().ReadRegistryDword("FailoverLocalServerState", stored));

    CSecondaryFailoverThread secondary;
    secondary.SetLocalState(FAILOVER_STATE_STANDBY);
    secondary.SetLocalState(FAILOVER_STATE_STANDBY); // unchanged: neither logged nor written again
    ASSERT_TRUE(m_server.Profile().ReadRegistryDword("FailoverLocalServerState", stored));
    EXPECT_EQ(stored, 2u);
    EXPECT_EQ(m_debug.Count("[Failover]: Local Server State ... UNKNOWN -> STANDBY "), 1u);
}

/** Connected clients of this server for the length of a scope. */
class ConnectedClients {
public:
    explicit ConnectedClients(int count) : m_count(count)
    {
        for (int i = 0; i < count; ++i)
            IncrementConnectedClientCount();
    }
    ~ConnectedClients()
    {
        for (int i = 0; i < m_count; ++i)
            DecrementConnectedClientCount();
    }

private:
    int m_count;
};

struct RemoteReport {
    FailoverState state;
    uint16_t clients;
};

TEST_F(FailoverTest, TransitionRulesFollowThePeersReports)
{
    m_configuration->GetSystemOptions().failoverAutomaticFailbackType = FAILBACK_RELATIVE;
    m_configuration->GetSystemOptions().failoverAutomaticFailbackHour = 1;
    const struct {
        const char* name;
        bool primary;
        FailoverState local;
        int localClients;
        std::vector<RemoteReport> reports;
        FailoverState expected;
        bool fullSend, deactivatedByCount, failbackRunning;
    } cases[] = {
        {"primary meets a fresh secondary", true, FAILOVER_STATE_UNCONFIGURED, 0, {{FAILOVER_STATE_UNCONFIGURED, 0}},
         FAILOVER_STATE_ACTIVE, true, false, false},
        {"fresh secondary meets an active primary", false, FAILOVER_STATE_UNCONFIGURED, 0, {{FAILOVER_STATE_ACTIVE, 3}},
         FAILOVER_STATE_STANDBY, false, false, false},
        {"fresh primary meets an active secondary without clients", true, FAILOVER_STATE_UNCONFIGURED, 0,
         {{FAILOVER_STATE_ACTIVE, 0}}, FAILOVER_STATE_ACTIVE, true, false, false},
        {"fresh primary meets an active secondary with clients", true, FAILOVER_STATE_UNCONFIGURED, 0,
         {{FAILOVER_STATE_ACTIVE, 2}}, FAILOVER_STATE_STANDBY, false, false, false},
        {"both active, equal counts: the secondary steps down", false, FAILOVER_STATE_ACTIVE, 3, {{FAILOVER_STATE_ACTIVE, 3}},
         FAILOVER_STATE_STANDBY, false, true, false},
        {"both active, equal counts: the primary stays", true, FAILOVER_STATE_ACTIVE, 3, {{FAILOVER_STATE_ACTIVE, 3}},
         FAILOVER_STATE_ACTIVE, false, false, false},
        {"both active: the primary with fewer clients steps down", true, FAILOVER_STATE_ACTIVE, 2, {{FAILOVER_STATE_ACTIVE, 5}},
         FAILOVER_STATE_STANDBY, false, true, false},
        {"the active peer steps down", false, FAILOVER_STATE_STANDBY, 0,
         {{FAILOVER_STATE_ACTIVE, 0}, {FAILOVER_STATE_STANDBY, 0}}, FAILOVER_STATE_ACTIVE, false, false, true},
        {"the active peer goes away", false, FAILOVER_STATE_STANDBY, 0,
         {{FAILOVER_STATE_ACTIVE, 0}, {FAILOVER_STATE_UNKNOWN, 0}}, FAILOVER_STATE_ACTIVE, false, false, true},
        {"the active peer restarted", false, FAILOVER_STATE_STANDBY, 0,
         {{FAILOVER_STATE_ACTIVE, 0}, {FAILOVER_STATE_UNCONFIGURED, 0}}, FAILOVER_STATE_ACTIVE, true, false, true},
        {"a standby peer turns active beside an active server", true, FAILOVER_STATE_ACTIVE, 0,
         {{FAILOVER_STATE_STANDBY, 0}, {FAILOVER_STATE_ACTIVE, 4}}, FAILOVER_STATE_STANDBY, false, true, false},
        {"active secondary without clients meets a restarted primary", false, FAILOVER_STATE_ACTIVE, 0,
         {{FAILOVER_STATE_UNCONFIGURED, 0}}, FAILOVER_STATE_STANDBY, false, false, false},
        {"active secondary with clients meets a restarted primary", false, FAILOVER_STATE_ACTIVE, 2,
         {{FAILOVER_STATE_UNCONFIGURED, 0}}, FAILOVER_STATE_ACTIVE, true, false, false},
        {"active primary meets its standby secondary on a new link", true, FAILOVER_STATE_ACTIVE, 0,
         {{FAILOVER_STATE_STANDBY, 0}}, FAILOVER_STATE_ACTIVE, true, false, false},
        {"active secondary meets its standby primary on a new link", false, FAILOVER_STATE_ACTIVE, 0,
         {{FAILOVER_STATE_STANDBY, 0}}, FAILOVER_STATE_ACTIVE, true, false, false},
        {"the peer that stepped down is next seen without its configuration", true, FAILOVER_STATE_ACTIVE, 0,
         {{FAILOVER_STATE_ACTIVE, 0}, {FAILOVER_STATE_UNCONFIGURED, 0}}, FAILOVER_STATE_ACTIVE, true, false, false},
        {"a standby primary sends nothing to a peer that restarts", true, FAILOVER_STATE_STANDBY, 0,
         {{FAILOVER_STATE_STANDBY, 0}, {FAILOVER_STATE_UNCONFIGURED, 0}}, FAILOVER_STATE_STANDBY, false, false, false},
        {"an unconfigured secondary sends nothing to a peer that restarts", false, FAILOVER_STATE_UNCONFIGURED, 0,
         {{FAILOVER_STATE_STANDBY, 0}, {FAILOVER_STATE_UNCONFIGURED, 0}}, FAILOVER_STATE_UNCONFIGURED, false, false, false},
    };
    for (const auto& c : cases) {
        std::unique_ptr<CFailoverThread> thread;
        if (c.primary)
            thread = std::make_unique<CPrimaryFailoverThread>();
        else
            thread = std::make_unique<CSecondaryFailoverThread>();
        ConnectedClients clients(c.localClients);
        thread->SetLocalState(c.local);
        for (const RemoteReport& report : c.reports) {
            thread->SetRemoteState(report.state, report.clients);
            thread->EvaluateRemoteState();
        }
        EXPECT_EQ(thread->GetLocalState(), c.expected) << c.name;
        EXPECT_EQ(thread->TakeFullConfigurationRequest(), c.fullSend) << c.name;
        EXPECT_EQ(thread->IsDeactivatedByClientCount(), c.deactivatedByCount) << c.name;
        EXPECT_EQ(thread->IsFailbackTimerRunning(), c.failbackRunning) << c.name;
    }
    EXPECT_EQ(m_debug.Count("ERROR: Remote server changed to active but local server is Active"), 1u);
}

TEST_F(FailoverTest, ForcedHandOverIsNotUndoneByThePeersPendingStepDown)
{
    // The primary is forced while the peer's step to STANDBY is still to be evaluated.
    CPrimaryFailoverThread primary;
    primary.SetLocalState(FAILOVER_STATE_ACTIVE);
    primary.SetRemoteState(FAILOVER_STATE_ACTIVE, 0);
    primary.EvaluateRemoteState();
    ASSERT_EQ(primary.GetLocalState(), FAILOVER_STATE_ACTIVE);
    primary.SetRemoteState(FAILOVER_STATE_STANDBY, 0);
    primary.RequestForce();
    primary.ActOnForceRequest();
    primary.EvaluateRemoteState();
    EXPECT_EQ(primary.GetLocalState(), FAILOVER_STATE_STANDBY);

    // A force without a STANDBY peer is dropped.
    CSecondaryFailoverThread secondary;
    secondary.SetLocalState(FAILOVER_STATE_ACTIVE);
    secondary.RequestForce();
    secondary.ActOnForceRequest();
    secondary.SetRemoteState(FAILOVER_STATE_STANDBY, 0);
    secondary.ActOnForceRequest();
    EXPECT_EQ(secondary.GetLocalState(), FAILOVER_STATE_ACTIVE);
}

TEST_F(FailoverTest, AForceWaitsForTheLaggingStandbyReportOfALinkedPeerAndIsLoggedWhenItNeverComes)
{
    // The peer has stepped down, but its report of it is still on the way.
    CPrimaryFailoverThread primary;
    primary.SetLocalState(FAILOVER_STATE_ACTIVE);
    primary.SetRemoteState(FAILOVER_STATE_ACTIVE, 0);
    primary.RequestForce();
    primary.ActOnForceRequest();
    primary.SetRemoteState(FAILOVER_STATE_UNCONFIGURED, 0);
    primary.ActOnForceRequest();
    EXPECT_EQ(primary.GetLocalState(), FAILOVER_STATE_ACTIVE);
    primary.SetRemoteState(FAILOVER_STATE_STANDBY, 0);
    primary.ActOnForceRequest();
    EXPECT_EQ(primary.GetLocalState(), FAILOVER_STATE_STANDBY);

    // A peer that never reports STANDBY: the request ends after the wait, with a line that says so.
    CPrimaryFailoverThread other;
    other.SetLocalState(FAILOVER_STATE_ACTIVE);
    other.SetRemoteState(FAILOVER_STATE_ACTIVE, 0);
    other.RequestForce();
    other.ActOnForceRequest();
    m_clock.Advance(CFailoverThread::kForceWaitMs);
    other.ActOnForceRequest();
    other.SetRemoteState(FAILOVER_STATE_STANDBY, 0);
    other.ActOnForceRequest();
    EXPECT_EQ(other.GetLocalState(), FAILOVER_STATE_ACTIVE);
    size_t refused = 0;
    for (const auto& line : m_server.PaneLines())
        refused += line.find("[Failover]: Forced failover not possible ... Local Server State: ACTIVE, Remote Server State: ACTIVE") !=
                   std::string::npos;
    EXPECT_EQ(refused, 1u);
}

TEST_F(FailoverTest, APeerSteppingDownWhileThisServerSettlesAfterItsOwnStepDownIsFollowed)
{
    // The secondary gave up ACTIVE by the client counts; its services are stopping.
    CSecondaryFailoverThread secondary;
    secondary.SetLocalState(FAILOVER_STATE_STANDBY);
    secondary.SetRemoteState(FAILOVER_STATE_ACTIVE, 0);
    secondary.EvaluateRemoteState();
    // The primary is forced over meanwhile; the application thread's reset comes after it.
    ASSERT_FALSE(secondary.ChangeLocalState(FAILOVER_STATE_ACTIVE, FAILOVER_STATE_UNCONFIGURED));
    ASSERT_TRUE(secondary.ChangeLocalState(FAILOVER_STATE_STANDBY, FAILOVER_STATE_UNCONFIGURED));
    secondary.SetRemoteState(FAILOVER_STATE_STANDBY, 0);
    secondary.EvaluateRemoteState();
    EXPECT_EQ(secondary.GetLocalState(), FAILOVER_STATE_UNCONFIGURED);
    // The configuration the primary sends makes it STANDBY: now it takes over.
    secondary.SetLocalState(FAILOVER_STATE_STANDBY);
    secondary.EvaluateRemoteState();
    EXPECT_EQ(secondary.GetLocalState(), FAILOVER_STATE_ACTIVE);
}

/** A primary whose secondary is played here: a listener on the secondary's address takes its link. */
class PrimaryLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        SystemOptions& options = m_configuration->GetSystemOptions();
        options.primaryServerAddress = IpAddressFromText("10.200.0.1");
        options.secondaryServerAddress = IpAddressFromText("10.200.0.2");
        options.failoverDataPort = kPort;
        SetConfigurationData(m_configuration.get());
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const int on = 1;
        ::setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = IpAddressFromText("10.200.0.2");
        address.sin_port = htons(kPort);
        ASSERT_EQ(::bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        ASSERT_EQ(::listen(m_listener, 1), 0);
    }
    void TearDown() override
    {
        DeleteFailoverThread();
        ::close(m_listener);
        SetConfigurationData(nullptr);
    }

    /** Takes the primary's next link (it tries again 5 s after a loss) for a secondary that reports the state. */
    bool AcceptLink(RawTcpClient& link, FailoverState state, uint16_t clients = 0)
    {
        const std::vector<uint8_t> identity = Concat({Le32(APP_ID_HALLISTO), Le32(ServerSoftwareVersion().Pack())});
        const std::vector<uint8_t> status{uint8_t(state), 0, uint8_t(clients), uint8_t(clients >> 8), 0, 0, 0, 0,
                                          0, 0, 0, 0, 0, 0, 0, 0};
        m_report = Frame(FAILOVER_STATUS, 0, status);
        return link.Accept(m_listener, 60000) &&
               link.Send(Concat({Frame(APPLICATION_COMPATIBILITY_REQUEST, 0, identity), m_report}));
    }

    /**
     * Whether a message with the ID and parameter comes over the link within the time; the others
     * are skipped. The secondary reports its state meanwhile, as it answers the primary's reports,
     * so that the link outlasts the primary's receive time-out however long the wait.
     */
    bool Receives(RawTcpClient& link, uint16_t id, uint16_t parameter, int timeoutMs = 30000)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        auto reported = std::chrono::steady_clock::now();
        while (std::chrono::steady_clock::now() < end) {
            if (std::chrono::steady_clock::now() - reported > std::chrono::milliseconds(500)) {
                link.Send(m_report);
                reported = std::chrono::steady_clock::now();
            }
            const FramedMessage message = ReadFrame(link, 100);
            if (message.id == id && message.parameter == parameter)
                return true;
        }
        return false;
    }

    /** The state the secondary reports from now on. */
    void SetReport(FailoverState state)
    {
        m_report = Frame(FAILOVER_STATUS, 0, {uint8_t(state), 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
    }
    /** Reports the state every 300 ms, as a secondary keeps its link, until the condition holds (within a minute). */
    template <typename Condition>
    bool ReportUntil(RawTcpClient& link, Condition&& condition)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (std::chrono::steady_clock::now() < end) {
            if (!link.Send(m_report))
                return false;
            if (WaitUntil(condition, 300))
                return true;
        }
        return false;
    }

    static constexpr uint16_t kPort = 1733;
    InProcessServer m_server; // registry profile and log pane
    std::unique_ptr<CConfigurationData> m_configuration = std::make_unique<CConfigurationData>();
    int m_listener = -1;
    std::vector<uint8_t> m_report;
};

TEST_F(PrimaryLinkTest, StandbyPrimaryTakesOverWhenTheActiveSecondaryGoesAway)
{
    CreateFailoverThread(true);
    RawTcpClient link;
    // An ACTIVE secondary with clients keeps charge; the primary goes STANDBY.
    ASSERT_TRUE(AcceptLink(link, FAILOVER_STATE_ACTIVE, 2));
    EXPECT_TRUE(WaitUntil([] { return GetFailoverThread()->GetLocalState() == FAILOVER_STATE_STANDBY; }));

    // The secondary goes away: nobody would run the services unless the primary takes over.
    link.Close();
    EXPECT_TRUE(WaitUntil([] { return GetFailoverThread()->GetLocalState() == FAILOVER_STATE_ACTIVE; }));
}

TEST_F(PrimaryLinkTest, ASecondaryLinkedAgainInStandbyIsSentTheWholeConfigurationWithWhatChangedMeanwhile)
{
    CreateFailoverThread(true);
    RawTcpClient link;
    // A fresh secondary: the primary takes charge and sends it the whole configuration, which
    // starts with the system options.
    ASSERT_TRUE(AcceptLink(link, FAILOVER_STATE_UNCONFIGURED));
    ASSERT_TRUE(Receives(link, CONFIGURATION_DATA_SYSTEM_OPTIONS, 0));
    EXPECT_EQ(GetFailoverThread()->GetLocalState(), FAILOVER_STATE_ACTIVE);

    // The link is lost before the secondary has taken it all (its receive time-out passed on a
    // busy machine); a label is made on the primary meanwhile.
    link.Close();
    ASSERT_TRUE(WaitUntil([] { return GetFailoverThread()->GetRemoteState() == FAILOVER_STATE_UNKNOWN; }));
    {
        std::lock_guard lock(m_configuration->GetExchangeLock());
        const LabelInfo label = MakeLabelRecord(10007, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, 7, 19, u"Meanwhile");
        m_configuration->StoreLabelInfo(10007, &label, sizeof label);
    }

    // Linked again, the secondary reports STANDBY, as it went on the primary's first report: it
    // is sent the whole configuration again, the label among it.
    ASSERT_TRUE(AcceptLink(link, FAILOVER_STATE_STANDBY));
    EXPECT_TRUE(Receives(link, CONFIGURATION_DATA_SYSTEM_OPTIONS, 0));
    EXPECT_TRUE(Receives(link, CONFIGURATION_DATA_LABEL_LIST_UPDATE, 10007));
    EXPECT_EQ(GetFailoverThread()->GetLocalState(), FAILOVER_STATE_ACTIVE);
}

/**
 * The primary's link as a secondary that reads it at a pace of its own: frames are counted by ID,
 * and until Hurry 16 KB each 250 ms are taken, far below what the link sends, yet enough that its
 * output never stands still for long. Bytes are taken as they come and split into frames here, so
 * that a frame that comes in parts is never lost.
 */
class PacedReader {
public:
    explicit PacedReader(RawTcpClient& link)
        : m_thread([this, &link](std::stop_token stop) {
              std::vector<uint8_t> pending;
              while (!stop.stop_requested()) {
                  const auto due = std::chrono::steady_clock::now() + std::chrono::milliseconds(250);
                  const std::vector<uint8_t> bytes = link.Receive(m_hurry ? 1024 * 1024 : 16 * 1024, 100);
                  pending.insert(pending.end(), bytes.begin(), bytes.end());
                  TakeFrames(pending);
                  if (!m_hurry)
                      std::this_thread::sleep_until(due);
              }
          })
    {
    }
    void Hurry() { m_hurry = true; }
    /** Bytes that made no frame: the count of frames is no longer whole. */
    int Unframed() const { return m_unframed; }
    int Count(uint16_t id) const
    {
        std::lock_guard lock(m_lock);
        const auto found = m_counts.find(id);
        return found == m_counts.end() ? 0 : found->second;
    }

private:
    void TakeFrames(std::vector<uint8_t>& pending)
    {
        size_t offset = 0;
        while (pending.size() - offset >= sizeof(MessageFrameHeader)) {
            const uint32_t length = ReadLe32(pending.data() + offset + offsetof(MessageFrameHeader, totalLength));
            if (length < uint32_t(CMessageQueue::kFrameOverheadBytes)) {
                ++m_unframed;
                pending.clear();
                return;
            }
            if (pending.size() - offset < length)
                break;
            std::lock_guard lock(m_lock);
            ++m_counts[ReadLe16(pending.data() + offset + offsetof(MessageFrameHeader, messageId))];
            offset += length;
        }
        pending.erase(pending.begin(), pending.begin() + std::ptrdiff_t(offset));
    }

    mutable std::mutex m_lock;
    std::map<uint16_t, int> m_counts;
    std::atomic<bool> m_hurry{false};
    std::atomic<int> m_unframed{0};
    std::jthread m_thread; // last: it stops before the members it uses go
};

TEST_F(PrimaryLinkTest, APeerFlippingItsStateWhileItReadsSlowlyIsQueuedOneWholeConfigurationAtATimeAndTheOwedOneLast)
{
    // Every client with a full selector list: a whole configuration of about 12 MB, far more than
    // the sockets and the link's buffer take in. The secondary's receive buffer is fixed, so that
    // the link moves on each time it takes a part of it.
    SelectorAssignments list{};
    list.entryCount = kMaxSelectorAssignments;
    for (SelectorAssignment& entry : list.entries)
        entry.label = -1;
    for (int client = 0; client < kClientCount; ++client) {
        const LabelInfo label = MakeLabelRecord(kFirstLabelId + client, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, 19);
        ASSERT_TRUE(m_configuration->StoreLabelInfo(kFirstLabelId + client, &label, sizeof label));
        ASSERT_TRUE(m_configuration->StoreSelectorAssignments(client, &list, sizeof list, false));
    }
    const int receiveBytes = 64 * 1024;
    ASSERT_EQ(::setsockopt(m_listener, SOL_SOCKET, SO_RCVBUF, &receiveBytes, sizeof receiveBytes), 0);
    DebugCapture debug;
    const uint64_t sends = GetFailoverLinkCounts().wholeSends;
    CreateFailoverThread(true);
    RawTcpClient link;
    ASSERT_TRUE(AcceptLink(link, FAILOVER_STATE_UNCONFIGURED));
    PacedReader reader(link);
    ASSERT_TRUE(ReportUntil(link, [&] { return GetFailoverLinkCounts().wholeSends == sends + 1; }));

    // STANDBY then UNCONFIGURED, ten times, each seen and asked for while the first still waits.
    constexpr int kFlips = 10;
    for (int flip = 1; flip <= kFlips; ++flip) {
        SCOPED_TRACE(flip);
        SetReport(FAILOVER_STATE_STANDBY);
        ASSERT_TRUE(ReportUntil(link, [&] {
            return debug.Count("Remote Server state change from UNCONFIGURED to STANDBY") == size_t(flip);
        }));
        SetReport(FAILOVER_STATE_UNCONFIGURED);
        ASSERT_TRUE(ReportUntil(link, [&] {
            return debug.Count("Remote Server state change from STANDBY to UNCONFIGURED") == size_t(flip) &&
                   !GetFailoverThread()->IsFullConfigurationRequested();
        }));
    }
    EXPECT_EQ(GetFailoverLinkCounts().wholeSends, sends + 1) << "none queued behind the first";
    EXPECT_EQ(reader.Count(ADMIN_DEBUG_FILTER_UPDATE), 0) << "the first had not drained: the peer read too fast";

    // Read at once, the first is followed by one more, and no other.
    reader.Hurry();
    ASSERT_TRUE(ReportUntil(link, [&] { return reader.Count(ADMIN_DEBUG_FILTER_UPDATE) == 2; }));
    EXPECT_EQ(reader.Count(CONFIGURATION_DATA_SYSTEM_OPTIONS), 2);
    EXPECT_EQ(GetFailoverLinkCounts().wholeSends, sends + 2);
    EXPECT_EQ(reader.Unframed(), 0);
    EXPECT_EQ(GetFailoverThread()->GetLocalState(), FAILOVER_STATE_ACTIVE);
}

TEST(FailbackDelayTest, RelativeAndFixedTimes)
{
    const auto at = [](int hour, int minute, int second) {
        std::tm now{};
        now.tm_hour = hour;
        now.tm_min = minute;
        now.tm_sec = second;
        return now;
    };
    const struct {
        uint8_t type;
        uint16_t hour, minute;
        std::tm now;
        uint32_t expected;
    } cases[] = {
        {FAILBACK_FIXED, 3, 0, at(2, 59, 30), 30000},
        {FAILBACK_FIXED, 3, 0, at(3, 0, 0), 86400000},
        {FAILBACK_FIXED, 3, 0, at(3, 0, 20), 86380000},
        {FAILBACK_FIXED, 1, 15, at(23, 0, 0), 8100000},
        {FAILBACK_RELATIVE, 1, 30, at(12, 0, 0), 5400000},
        {FAILBACK_DISABLED, 1, 30, at(12, 0, 0), 0},
        {7, 1, 30, at(12, 0, 0), 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(FailbackDelayAt(c.type, c.hour, c.minute, c.now), c.expected)
            << int(c.type) << " " << c.hour << ":" << c.minute << " at " << c.now.tm_hour << ":" << c.now.tm_min;
}

/** The secondary's thread on a clock the test moves, its link reported by hand as its handler would. */
class SecondaryThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server.SetRegistryDword("IpPortForFailover", 1731);
        SystemOptions& options = m_configuration->GetSystemOptions();
        options.failoverActivationDelay = 30;
        options.failoverAutomaticFailbackType = FAILBACK_RELATIVE;
        options.failoverAutomaticFailbackMinute = 1;
        SetConfigurationData(m_configuration.get());
        m_thread = CreateFailoverThread(false);
    }
    void TearDown() override
    {
        DeleteFailoverThread();
        SetConfigurationData(nullptr);
    }

    /** Under the settings key that the thread reads (the server is not started on its folder). */
    void SetRegistryDword(const std::string& name, uint32_t value)
    {
        m_server.Store().SetDword(RegistryHive::Users, m_server.Profile().GetUsersSettingsKey(), name, value);
    }
    /** Lets the thread see what the test changed, moves the clock and lets it take a few turns. */
    void Pass(uint64_t ms)
    {
        WaitTurns();
        m_clock.Advance(ms);
        WaitTurns();
    }
    /** Two whole turns: the one under way may have read the state before the change. */
    void WaitTurns()
    {
        const uint32_t start = m_thread->GetTurnCount();
        EXPECT_TRUE(WaitUntil([&] { return m_thread->GetTurnCount() >= start + 2; }));
    }
    bool WaitForLocalState(FailoverState state)
    {
        return WaitUntil([&] { return m_thread->GetLocalState() == state; });
    }

    FakeClock m_clock;
    InProcessServer m_server;
    DebugCapture m_debug;
    std::unique_ptr<CConfigurationData> m_configuration = std::make_unique<CConfigurationData>();
    CFailoverThread* m_thread = nullptr;
};

TEST_F(SecondaryThreadTest, ActivationDelayThenAutomaticFailback)
{
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_UNCONFIGURED));
    Pass(0); // the thread has set the peer UNKNOWN at its start
    m_thread->SetLinkEstablished(true);
    m_thread->SetRemoteState(FAILOVER_STATE_ACTIVE, 0);
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_STANDBY));

    // A link back within the delay keeps the secondary STANDBY.
    m_thread->SetLinkEstablished(false);
    Pass(20000);
    m_thread->SetLinkEstablished(true);
    Pass(0);
    Pass(30000);
    EXPECT_EQ(m_thread->GetLocalState(), FAILOVER_STATE_STANDBY);

    m_thread->SetLinkEstablished(false);
    Pass(29000);
    EXPECT_EQ(m_thread->GetLocalState(), FAILOVER_STATE_STANDBY);
    Pass(1000);
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_ACTIVE));
    EXPECT_TRUE(m_thread->IsFailbackTimerRunning());
    uint32_t stored = 0;
    ASSERT_TRUE(m_server.Profile().ReadRegistryDword("FailoverLocalServerState", stored));
    EXPECT_EQ(stored, uint32_t(FAILOVER_STATE_ACTIVE));

    // The primary is back and STANDBY: a minute later control goes back to it.
    m_thread->SetLinkEstablished(true);
    m_thread->SetRemoteState(FAILOVER_STATE_STANDBY, 0);
    Pass(30000);
    EXPECT_EQ(m_thread->GetLocalState(), FAILOVER_STATE_ACTIVE);
    Pass(30000);
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_STANDBY));
    EXPECT_EQ(m_debug.Count("[Failover]: Relative Automatic Failback time in 60 seconds"), 1u);
    EXPECT_FALSE(m_thread->IsFailbackTimerRunning());
    int failbacks = 0;
    for (const auto& line : m_server.PaneLines())
        failbacks += line.find("[Failover]: Initiating Automatic Failback") != std::string::npos;
    EXPECT_EQ(failbacks, 1);
}

TEST_F(SecondaryThreadTest, SecondaryActiveBeforeItsRestartTakesOverAfter20sWithoutPrimary)
{
    DeleteFailoverThread();
    SetRegistryDword("FailoverLocalServerState", FAILOVER_STATE_ACTIVE);
    auto file = std::make_unique<CConfigurationDataFile>();
    file->SetConfigurationFilePath(m_server.File("SystemConfiguration.txt"));
    SetConfigurationData(file.get());
    m_thread = CreateFailoverThread(false);
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_UNCONFIGURED));
    Pass(19000);
    EXPECT_EQ(m_thread->GetLocalState(), FAILOVER_STATE_UNCONFIGURED);
    Pass(1000);
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_ACTIVE));
    EXPECT_FALSE(ReadUtf16File(m_server.File("SystemConfiguration.txt")).empty()) << "created when missing";
    DeleteFailoverThread();
    SetConfigurationData(nullptr);
}

} // namespace

/** The secondary's thread on the real clock: it sleeps between turns until woken or a deadline. */
class SecondaryWakeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        m_server.SetRegistryDword("IpPortForFailover", 1732);
        m_configuration->GetSystemOptions().failoverActivationDelay = 1;
        SetConfigurationData(m_configuration.get());
        m_thread = CreateFailoverThread(false);
    }
    void TearDown() override
    {
        DeleteFailoverThread();
        SetConfigurationData(nullptr);
    }

    InProcessServer m_server;
    DebugCapture m_debug;
    std::unique_ptr<CConfigurationData> m_configuration = std::make_unique<CConfigurationData>();
    CFailoverThread* m_thread = nullptr;
};

TEST_F(SecondaryWakeTest, APeerReportWakesTheLinkedThreadAtOnceAndTheActivationDelayStillEnds)
{
    ASSERT_TRUE(WaitUntil([&] { return m_thread->GetLocalState() == FAILOVER_STATE_UNCONFIGURED; }));
    // Counted before the link is set: the turn its wake-up gives may end before the test reads the
    // count again, and a further turn may never come, since nothing is due for a minute. (A turn
    // under way may end first; the wake-up it leaves behind still gives the turn that sees the link.)
    const uint32_t start = m_thread->GetTurnCount();
    m_thread->SetLinkEstablished(true);
    ASSERT_TRUE(WaitUntil([&] { return m_thread->GetTurnCount() >= start + 1; }));
    // Linked, the thread has nothing due for a minute: only the report's wake-up can move it.
    m_thread->SetRemoteState(FAILOVER_STATE_ACTIVE, 0);
    EXPECT_TRUE(WaitUntil([&] { return m_thread->GetLocalState() == FAILOVER_STATE_STANDBY; }, 5000));

    // The lost link starts the 1 s activation delay; its end makes this server ACTIVE.
    m_thread->SetLinkEstablished(false);
    EXPECT_TRUE(WaitUntil([&] { return m_thread->GetLocalState() == FAILOVER_STATE_ACTIVE; }, 10000));
    EXPECT_EQ(m_debug.Count("Started Activate Delay Time of 1"), 1u);
}
