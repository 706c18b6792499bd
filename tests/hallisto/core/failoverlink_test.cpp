// A primary (the hallisto program) and a secondary (in-process) on the test network's two
// addresses: the link, the state each takes, replication and the hand-over in both directions.

#include "common/applicationids.h"
#include "common/applicationmessages.h"
#include "common/softwareversion.h"
#include "common/textutilities.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/config/testconfiguration.h"
#include "hallisto/core/administrationmessages.h"
#include "hallisto/core/application.h"
#include "hallisto/core/failoverconnectionhandler.h"
#include "hallisto/core/failoverthread.h"
#include "support/inprocessserver.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/testconsole.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// Goes into both the secondary's registry and the primary's configuration file: the two ends meet
// only while they hold the same number.
constexpr uint16_t kFailoverPort = 1702;
constexpr uint16_t kDataPort = 1000;
constexpr const char* kPrimaryAddress = "10.200.0.1";
constexpr const char* kSecondaryAddress = "10.200.0.2";

// The thread pointer is fetched anew on each call, and a missing thread reads as UNKNOWN, so a
// wait may poll while no failover thread exists.
FailoverState LocalState()
{
    const CFailoverThread* failover = GetFailoverThread();
    return failover ? failover->GetLocalState() : FAILOVER_STATE_UNKNOWN;
}

bool WaitForLocalState(FailoverState state, uint32_t timeoutMs = 20000)
{
    return WaitUntil([state] { return LocalState() == state; }, timeoutMs);
}

/** A TCP connection from a chosen local address; -1 when it cannot be made. */
int ConnectFrom(const char* localAddress, const char* remoteAddress, uint16_t port)
{
    // The bind comes before the connect because it fixes the source address the other end sees.
    // The local port stays 0, which lets the system pick a free one.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(localAddress);
    sockaddr_in remote{};
    remote.sin_family = AF_INET;
    remote.sin_addr.s_addr = inet_addr(remoteAddress);
    remote.sin_port = htons(port);
    // A failed attempt closes its descriptor, so a caller may retry in a loop without using up
    // descriptors.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

/** True when the peer closes the connection within the time. */
bool ClosedByPeer(int fd, int timeoutMs)
{
    // The time is split into seconds and microseconds: 2500 ms becomes 2 s and 500000 us.
    timeval wait{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    uint8_t buffer[256];
    // Received bytes are thrown away, so an answer from the peer does not count as a close. An
    // orderly close gives 0 and a reset gives ECONNRESET; a time-out is also negative but yields
    // false.
    for (;;) {
        const ssize_t got = ::recv(fd, buffer, sizeof buffer, 0);
        if (got == 0)
            return true;
        if (got < 0)
            return errno == ECONNRESET;
    }
}

class FailoverLinkTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The registry values must be in place before Start. The state is among them because a
        // secondary stores its own there and could otherwise begin from an earlier one.
        m_secondary.SetRegistryDword("FailoverLocalServerState", 0);
        m_secondary.SetRegistryDword("IpPortForFailover", kFailoverPort);
        m_secondary.SetRegistryString("IpAddressForPrimaryServer", kPrimaryAddress);
        WritePrimaryConfiguration();
        m_secondary.Start();
        ASSERT_TRUE(WaitUntil([this] { return FindLine(m_secondary.PaneLines(), "Secondary Server ready for connection") >= 0; }));
    }

    /** The primary's own file: where its secondary is and how long the secondary waits before it takes over. */
    void WritePrimaryConfiguration()
    {
        // The primary is a separate process, so these settings can reach it only through the file
        // in its folder, which has to be written before StartPrimary.
        auto file = std::make_unique<CConfigurationDataFile>();
        file->SetConfigurationFilePath(m_primaryFolder.File("SystemConfiguration.txt"));
        SystemOptions& options = file->GetSystemOptions();
        options.primaryServerAddress = IpAddressFromText(kPrimaryAddress);
        options.secondaryServerAddress = IpAddressFromText(kSecondaryAddress);
        options.failoverDataPort = kFailoverPort;
        // The secondary is not given this value directly. It has to arrive by replication, and the
        // take-over check further down is timed around these two seconds.
        options.failoverActivationDelay = 2;
        ASSERT_EQ(file->Write(), 0);
    }

    // Each start uses the same folder, so a restarted primary finds the configuration of the one
    // before it.
    bool StartPrimary(ServerProcess& primary) { return primary.Start({"--folder", m_primaryFolder.Path()}); }

    // Runs inside the test process, which is why the tests can ask GetFailoverThread() and
    // GetConfigurationData() for the secondary's view. The primary is visible only through its
    // output and the network.
    InProcessServer m_secondary;
    TempDir m_primaryFolder;
};

// The secondary goes STANDBY, ACTIVE, STANDBY, ACTIVE in a single run. Each stage starts from the
// state the previous one left, so the stages cannot be reordered.
TEST_F(FailoverLinkTest, SecondaryFollowsThePrimaryTakesOverAndHandsBack)
{
    auto primary = std::make_unique<ServerProcess>();
    ASSERT_TRUE(StartPrimary(*primary));
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_STANDBY));
    ASSERT_TRUE(primary->WaitForErrors("[Failover]: Local Server State ... UNCONFIGURED -> ACTIVE "));
    // The remote state is what the secondary has learned of its peer and may lag behind the
    // primary's own log line, so it is awaited before the status that depends on it is read.
    ASSERT_TRUE(WaitUntil([] { return GetFailoverThread()->GetRemoteState() == FAILOVER_STATE_ACTIVE; }));
    EXPECT_EQ(GetFailoverThread()->GetFailoverStatus(), 2) << "the primary in charge";
    EXPECT_TRUE(WaitUntil([this] {
        return FindLine(m_secondary.PaneLines(), "[Failover]: Connection established with Primary Server @ IP Address: 10.200.0.1:") >= 0;
    }));

    // The whole configuration came over: the secondary knows the delay it must wait.
    ASSERT_TRUE(WaitUntil([] { return GetConfigurationData()->GetSystemOptions().failoverActivationDelay == 2; }));

    // A label made on the ACTIVE primary reaches the STANDBY secondary.
    {
        TestConsole console;
        ASSERT_TRUE(console.Connect(kDataPort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion,
                                    IpAddressFromText(kPrimaryAddress)));
        console.StartKeepAlive();
        ASSERT_FALSE(console.Login(u"admin", u"").empty());
        const LabelInfo label = MakeLabelRecord(10007, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, 7, 19, u"Replicated");
        ASSERT_TRUE(console.Send(ADMIN_CLIENT_INFO_UPDATE, 10007, BytesOf(label)));
        // The lookup reads the secondary's copy although the console spoke to the primary. It
        // gives null until the record has arrived, hence the check before the name is compared.
        EXPECT_TRUE(WaitUntil([] {
            const LabelInfo* stored = GetConfigurationData()->GetLabelInfo(10007);
            return stored && stored->selectorName.Get() == u"Replicated";
        }));
    }

    // The primary goes away: the secondary waits out the activation delay, then takes over.
    primary->Signal(SIGKILL);
    primary->WaitForExit();
    // The sleep starts only once the loss of the link has been noticed. One second later the 2 s
    // delay is still running, so STANDBY must hold; the 5 s allowed afterwards cover the rest of
    // it.
    ASSERT_TRUE(WaitUntil([] { return !GetFailoverThread()->IsLinkEstablished(); }));
    SleepMs(1000);
    EXPECT_EQ(LocalState(), FAILOVER_STATE_STANDBY) << "still within the 2 s delay";
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_ACTIVE, 5000));
    EXPECT_TRUE(m_secondary.WaitUntilRunning());
    // 4 rather than 5, because the dead primary is not known to be in STANDBY.
    EXPECT_EQ(GetFailoverThread()->GetFailoverStatus(), 4) << "the secondary in charge";

    // Restarted, the primary takes charge again from a secondary without clients.
    primary = std::make_unique<ServerProcess>();
    ASSERT_TRUE(StartPrimary(*primary));
    ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_STANDBY));
    EXPECT_TRUE(WaitUntil(
        [this] { return FindLine(m_secondary.PaneLines(), "[Failover]: Local Server Deactivating / Remote Server Active") >= 0; }));
    // The wait is on a new ServerProcess object, so the same line from the first run cannot
    // satisfy it.
    ASSERT_TRUE(primary->WaitForErrors("[Failover]: Local Server State ... UNCONFIGURED -> ACTIVE "));

    // A forced failover on the primary hands control to the secondary over the link. The console
    // must log in on the primary, not on the secondary that is leaving the same port.
    ASSERT_TRUE(primary->WaitForErrors("[-]: Kurento Server Thread started."));
    {
        TestConsole console;
        // Each try closes the previous connection first, as that one may have connected without
        // being accepted. Only ADMIN_LOGIN_ACCEPTED as the first answer ends the loop; the
        // emptiness test guards the index.
        ASSERT_TRUE(WaitUntil([&] {
            console.Close();
            if (!console.Connect(kDataPort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion,
                                 IpAddressFromText(kPrimaryAddress)))
                return false;
            const std::vector<FramedMessage> login = console.Login(u"admin", u"");
            return !login.empty() && login[0].id == ADMIN_LOGIN_ACCEPTED;
        }));
        console.StartKeepAlive();
        // The secondary is in STANDBY here and must also see the primary as ACTIVE before the
        // command goes out. The ACTIVE state awaited next can then only come from a new
        // transition.
        ASSERT_TRUE(WaitUntil([] { return GetFailoverThread()->GetRemoteState() == FAILOVER_STATE_ACTIVE; }));
        ASSERT_TRUE(console.Send(ADMIN_FORCE_FAILOVER, 0));
        ASSERT_TRUE(WaitForLocalState(FAILOVER_STATE_ACTIVE));
    }
    // The primary gives up control but keeps running, so it can still be stopped with SIGTERM and
    // exit with 0 below.
    EXPECT_TRUE(primary->WaitForErrors("[Failover]: Local Server State ... ACTIVE -> STANDBY "));
    EXPECT_TRUE(WaitUntil([this] {
        return FindLine(m_secondary.PaneLines(), "[Failover]: Local Server Activating / Remote Server Deactivating") >= 0;
    }));
    m_secondary.Stop();
    primary->Signal(SIGTERM);
    EXPECT_EQ(primary->WaitForExit(), 0);
}

// No primary program runs here: plain sockets play both the stranger and the partner.
TEST_F(FailoverLinkTest, OnlyTheConfiguredPrimaryIsAdmitted)
{
    // The identity is the application ID followed by the packed version. Both peers send exactly
    // these bytes, which leaves the source address as the only difference that can decide
    // admission.
    const std::vector<uint8_t> identity = Concat({Le32(APP_ID_HALLISTO), Le32(ServerSoftwareVersion().Pack())});
    const std::vector<uint8_t> announce = Frame(APPLICATION_ID, 0, identity);

    int stranger = -1;
    // The assignment inside the condition keeps the descriptor of the first attempt that succeeds;
    // failed ones return -1 and are repeated.
    ASSERT_TRUE(WaitUntil([&] { return (stranger = ConnectFrom(kSecondaryAddress, kSecondaryAddress, kFailoverPort)) >= 0; }));
    // Without MSG_NOSIGNAL, sending on a connection the peer has already closed could raise
    // SIGPIPE and end the test process, and the secondary with it.
    ASSERT_EQ(::send(stranger, announce.data(), announce.size(), MSG_NOSIGNAL), ssize_t(announce.size()));
    EXPECT_TRUE(ClosedByPeer(stranger, 3000));
    ::close(stranger);
    // Turning the stranger away must leave no trace: no link, and the state is the one from
    // before.
    EXPECT_FALSE(GetFailoverThread()->IsLinkEstablished());
    EXPECT_EQ(LocalState(), FAILOVER_STATE_UNCONFIGURED);

    // The configured partner's announcement is taken: the secondary answers with its own identity.
    const int partner = ConnectFrom(kPrimaryAddress, kSecondaryAddress, kFailoverPort);
    ASSERT_GE(partner, 0);
    ASSERT_EQ(::send(partner, announce.data(), announce.size(), MSG_NOSIGNAL), ssize_t(announce.size()));
    // The announcement alone brings the link up; the test never reads the answer.
    EXPECT_TRUE(WaitUntil([] { return GetFailoverThread()->IsLinkEstablished(); }, 3000));
    ::close(partner);
    EXPECT_TRUE(WaitUntil([] { return !GetFailoverThread()->IsLinkEstablished(); }, 3000));
    m_secondary.Stop();
}

} // namespace
