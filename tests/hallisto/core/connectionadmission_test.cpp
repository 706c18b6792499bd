// The real server's data port under peers that hold places without logging in: those that never
// log in, those that never name an application and tally sessions from a few addresses never
// lock out a peer from another address.

#include "common/applicationids.h"
#include "common/applicationmessages.h"
#include "common/sessionadmission.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdatafile.h"
#include "support/clientsessionserver.h"
#include "support/inprocessserver.h"
#include "support/rawtcpclient.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/testpanel.h"
#include "support/testserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>
#include <vector>

namespace connectionadmissiontest {

constexpr uint16_t kDataPort = 1000;
constexpr const char* kRunning = "[-]: Kurento Server Thread started.";
constexpr int kHolderAddresses = 8;

/** 127.0.0.n in network order: every one reaches the server listening on any address. */
uint32_t Loopback(int n)
{
    return htonl(0x7F000000u | uint32_t(n));
}

uint32_t PanelVersion()
{
    return PackedVersion(5, 6, 1, 1, PLATFORM_LINUX);
}

/** Runs the server on a data folder whose configuration has one panel, "p" / "pw". */
class ConnectionAdmissionTest : public ::testing::Test {
protected:
    /** Starts the server, with at most openFiles descriptors when not 0. */
    void StartServer(rlim_t openFiles = 0)
    {
        const auto file = std::make_unique<CConfigurationDataFile>();
        file->SetConfigurationFilePath(m_folder.File(kConfigurationFileName));
        AddTestClient(*file, {0, 10, u"Panel", u"p", u"pw"});
        file->Write();
        rlimit saved{};
        getrlimit(RLIMIT_NOFILE, &saved);
        if (openFiles != 0) {
            // The server raises its limit to the hard one: the test (root in its namespace) lowers both for it.
            const rlimit low{openFiles, openFiles};
            ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
        }
        const bool started = m_server.Start({"--folder", m_folder.Path()});
        setrlimit(RLIMIT_NOFILE, &saved);
        ASSERT_TRUE(started);
        ASSERT_TRUE(m_server.WaitForErrors(kRunning));
        RawTcpClient probe;
        ASSERT_TRUE(WaitUntil([&] { return probe.Connect(kDataPort); }));
    }

    void TearDown() override
    {
        m_server.Signal(SIGTERM);
        EXPECT_EQ(m_server.WaitForExit(), 0);
    }

    /** A panel from the address logs in. */
    static bool PanelLogsIn(TestPanel& panel, uint32_t localAddress)
    {
        return panel.Connect(kDataPort, Loopback(1), localAddress) &&
               panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PanelVersion(), TestPanel::Login(u"p", u"pw"), 5000).accepted;
    }

    TempDir m_folder;
    ServerProcess m_server;
};

/** A peer connected from the address that has sent the frames; null when it could not connect. */
std::unique_ptr<RawTcpClient> Holder(uint32_t localAddress, const std::vector<std::vector<uint8_t>>& frames)
{
    auto client = std::make_unique<RawTcpClient>();
    if (!client->Connect(kDataPort, Loopback(1), localAddress))
        return nullptr;
    for (const auto& frame : frames)
        client->Send(frame);
    return client;
}

std::vector<uint8_t> InfoRequest()
{
    return Frame(APPLICATION_INFO_REQUEST, 0, Le32(APP_ID_CONTROL_PANEL_FOR_JAVA));
}

std::vector<uint8_t> KeepAlive()
{
    return Frame(0xFFFF, 0);
}

/**
 * Sends the frame to each open holder, and a keep-alive on the panel's connection, every 2 s for
 * the time; the holders the server closed meanwhile.
 */
int KeepSending(std::vector<std::unique_ptr<RawTcpClient>>& holders, const std::vector<uint8_t>& frame, int seconds,
                TestPanel& panel)
{
    int closed = 0;
    for (int round = 0; round < seconds / 2; ++round) {
        for (auto& holder : holders)
            if (holder)
                holder->Send(frame);
        panel.Send(0xFFFF, 0);
        std::this_thread::sleep_for(std::chrono::seconds(2));
        for (auto& holder : holders) {
            // Only those with something to read (a close, or replies to discard) are waited for.
            if (holder && !holder->IsQuiet(0) && holder->WaitClosed(5)) {
                holder.reset();
                ++closed;
            }
        }
    }
    return closed;
}

TEST_F(ConnectionAdmissionTest, APanelLogsInWhileEveryPlaceBeforeLoginIsHeldAndTheHoldersAreClosedAtTheirDeadline)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // 8 addresses hold all 128 places of connections that have not logged in, each asking for
    // update information (which the server answers) and never logging in.
    std::vector<std::unique_ptr<RawTcpClient>> holders;
    const auto identity = IdentityFrame(APPLICATION_ID, APP_ID_CONTROL_PANEL_FOR_JAVA, PanelVersion());
    for (int a = 0; a < kHolderAddresses; ++a) {
        for (int i = 0; i < CSessionAdmission::kUnauthenticatedPerAddress; ++i) {
            holders.push_back(Holder(Loopback(2 + a), {identity, InfoRequest()}));
            ASSERT_NE(holders.back(), nullptr);
            ASSERT_EQ(ReadFrame(*holders.back(), 5000).id, APPLICATION_INFO_RESPONSE) << a << " " << i;
        }
    }
    // A holder's address is at its cap.
    const auto refused = Holder(Loopback(2), {identity});
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->WaitClosed(2000));

    TestPanel panel;
    EXPECT_TRUE(PanelLogsIn(panel, Loopback(2 + kHolderAddresses))) << "a panel from a ninth address";

    // Asking for information is no progress towards a login: every holder is closed.
    EXPECT_EQ(KeepSending(holders, InfoRequest(), 12, panel), int(holders.size())) << "the one ended for the panel too";
    EXPECT_FALSE(panel.WaitClosed(100)) << "the logged-in panel stays";
}

TEST_F(ConnectionAdmissionTest, ConnectionsThatNameNoApplicationLeaveRoomForAPanelAndAreClosedAtTheirDeadline)
{
    // A budget of 64 connections.
    ASSERT_NO_FATAL_FAILURE(StartServer(1024));
    std::vector<std::unique_ptr<RawTcpClient>> nameless;
    const auto unknown = IdentityFrame(APPLICATION_ID, 0x0BADBEEF, 1);
    for (int a = 0; a < kHolderAddresses; ++a) {
        for (int i = 0; i < 8; ++i) {
            // Half name an application the server does not know, half none.
            nameless.push_back(Holder(Loopback(2 + a), i % 2 ? std::vector<std::vector<uint8_t>>{unknown}
                                                              : std::vector<std::vector<uint8_t>>{}));
            ASSERT_NE(nameless.back(), nullptr);
        }
    }
    // The budget is spent: one more from a holder's address is closed.
    const auto refused = Holder(Loopback(2), {});
    ASSERT_NE(refused, nullptr);
    EXPECT_TRUE(refused->WaitClosed(2000));

    TestPanel panel;
    EXPECT_TRUE(PanelLogsIn(panel, Loopback(2 + kHolderAddresses))) << "a panel from a ninth address";

    // Keep-alives keep a connection from timing out, not from its deadline to name its application.
    EXPECT_EQ(KeepSending(nameless, KeepAlive(), 12, panel), int(nameless.size())) << "the one ended for the panel too";
    EXPECT_FALSE(panel.WaitClosed(100));
}

TEST_F(ConnectionAdmissionTest, TallySessionsFromFourAddressesLeaveRoomForATallyClientFromAFifth)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    const auto tally = IdentityFrame(APPLICATION_ID, APP_ID_TALLY_CLIENT, PackedVersion(4, 0, 0, 1, 0));
    std::vector<std::unique_ptr<RawTcpClient>> sessions;
    for (int a = 0; a < 4; ++a) {
        for (int i = 0; i < 4; ++i) {
            sessions.push_back(Holder(Loopback(2 + a), {tally}));
            ASSERT_NE(sessions.back(), nullptr);
        }
    }
    // Served: the connection states come once a second. The tally client's keep-alives keep its
    // session from timing out.
    for (auto& session : sessions) {
        session->Send(KeepAlive());
        ASSERT_NE(ReadFrame(*session, 3000).id, 0);
    }
    const auto newcomer = Holder(Loopback(6), {tally});
    ASSERT_NE(newcomer, nullptr);
    EXPECT_NE(ReadFrame(*newcomer, 3000).id, 0) << "the fifth address is served";
    int ended = 0;
    for (auto& session : sessions)
        ended += !session->IsQuiet(0) && session->WaitClosed(5);
    EXPECT_EQ(ended, 1) << "one session of an address holding most made room";
}

} // namespace connectionadmissiontest
