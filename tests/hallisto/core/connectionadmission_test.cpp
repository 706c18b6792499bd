// The real server's data port under peers that hold places without logging in: those that never
// log in, those that never name an application and tally sessions, from a few addresses or one
// place each from many, never lock out a peer from another address (nor another host behind the
// same address), nor end a logged-in panel or a tally client.

#include "common/administrationmessages.h"
#include "common/applicationids.h"
#include "common/applicationmessages.h"
#include "common/connectionbudget.h"
#include "common/sessionadmission.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdatafile.h"
#include "support/clientsessionserver.h"
#include "support/heldconnections.h"
#include "support/inprocessserver.h"
#include "support/rawtcpclient.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/testpanel.h"
#include "support/testconsole.h"
#include "support/testserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace connectionadmissiontest {

constexpr uint16_t kDataPort = 1000;
constexpr const char* kRunning = "[-]: Kurento Server Thread started.";
constexpr int kHolderAddresses = 8;
constexpr int kPanels = 300;
constexpr uint16_t kWebPort = 80;

/** 127.0.0.n in network order: every one reaches the server listening on any address. */
uint32_t Loopback(int n)
{
    return htonl(0x7F000000u | uint32_t(n));
}

uint32_t PanelVersion()
{
    return PackedVersion(5, 6, 1, 1, PLATFORM_LINUX);
}

/** 127.0.0.first and the count - 1 addresses after it. */
std::vector<uint32_t> Loopbacks(int first, int count)
{
    std::vector<uint32_t> addresses;
    for (int n = first; n < first + count; ++n)
        addresses.push_back(Loopback(n));
    return addresses;
}

/** "p" and its number. */
std::u16string PanelName(int n)
{
    std::u16string name = u"p";
    for (const char c : std::to_string(n))
        name += char16_t(c);
    return name;
}

/**
 * Panels kept alive from their login requests on, as panels keep themselves: a keep-alive each
 * every 500 ms by the clock from a thread of their own, however long a login or the case's own
 * rounds take on a busy machine.
 */
class KeptPanels {
public:
    KeptPanels() : m_thread([this] { Run(); }) {}
    ~KeptPanels()
    {
        {
            std::lock_guard lock(m_lock);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    KeptPanels(const KeptPanels&) = delete;
    KeptPanels& operator=(const KeptPanels&) = delete;

    /** A panel from the address logs in with the name; null when it was not accepted. */
    TestPanel* LogIn(uint32_t localAddress, const std::u16string& name = u"p")
    {
        auto panel = std::make_unique<TestPanel>();
        if (!panel->Connect(kDataPort, Loopback(1), localAddress))
            return nullptr;
        panel->SendApplicationId(APP_ID_CONTROL_PANEL_FOR_JAVA, PanelVersion());
        panel->SendLogin(TestPanel::Login(name, u"pw"));
        TestPanel& kept = *panel;
        {
            std::lock_guard lock(m_lock);
            m_panels.push_back(std::move(panel));
        }
        // The bound is reached only on failure.
        return kept.ReadLogin(60000).accepted ? &kept : nullptr;
    }

    /**
     * How many of them the server has closed (what they were sent is read and dropped); their
     * keep-alives go on meanwhile.
     */
    int Closed()
    {
        std::vector<TestPanel*> panels;
        {
            std::lock_guard lock(m_lock);
            for (auto& panel : m_panels)
                panels.push_back(panel.get());
        }
        int closed = 0;
        for (TestPanel* panel : panels)
            closed += panel->WaitClosed(10);
        return closed;
    }

private:
    void Run()
    {
        std::unique_lock lock(m_lock);
        auto due = std::chrono::steady_clock::now();
        while (!m_done) {
            for (auto& panel : m_panels)
                panel->Send(0xFFFF, 0);
            // Due by the clock: a round that took long leaves less of the wait, never more.
            due = std::max(due + std::chrono::milliseconds(500), std::chrono::steady_clock::now());
            m_wake.wait_until(lock, due, [this] { return m_done; });
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<std::unique_ptr<TestPanel>> m_panels;
    bool m_done = false;
    std::thread m_thread;
};

/** Runs the server on a data folder whose configuration has the panel "p" / "pw", and "p1" to "p300". */
class ConnectionAdmissionTest : public ::testing::Test {
protected:
    /** Starts the server, with at most openFiles descriptors when not 0. */
    void StartServer(rlim_t openFiles = 0)
    {
        const auto file = std::make_unique<CConfigurationDataFile>();
        file->SetConfigurationFilePath(m_folder.File(kConfigurationFileName));
        AddTestClient(*file, {0, 10, u"Panel", u"p", u"pw"});
        for (int n = 1; n <= kPanels; ++n)
            AddTestClient(*file, {n, 10, u"Panel " + PanelName(n), PanelName(n), u"pw"});
        file->Write();
        m_server.SetOpenFiles(openFiles);
        ASSERT_TRUE(m_server.Start({"--folder", m_folder.Path()}));
        ASSERT_TRUE(m_server.WaitForErrors(kRunning));
        RawTcpClient probe;
        ASSERT_TRUE(WaitUntil([&] { return probe.Connect(kDataPort); }));
    }

    void TearDown() override
    {
        m_server.Signal(SIGTERM);
        EXPECT_EQ(m_server.WaitForExit(), 0);
    }

    TempDir m_folder;
    ServerProcess m_server;
    /** The case's logged-in panels. */
    KeptPanels m_panels;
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

/** Sends the frame to each open holder every 2 s for the time; the holders the server closed meanwhile. */
int KeepSending(std::vector<std::unique_ptr<RawTcpClient>>& holders, const std::vector<uint8_t>& frame, int seconds)
{
    int closed = 0;
    for (int round = 0; round < seconds / 2; ++round) {
        for (auto& holder : holders)
            if (holder)
                holder->Send(frame);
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

TEST_F(ConnectionAdmissionTest, APanelLogsInWhileEveryPlaceBeforeLoginIsHeldFromManyAddressesAndTheHoldersAreClosedAtTheirDeadline)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // 128 addresses hold all places of connections that have not logged in, 8 each, each asking
    // for update information (which the server answers) and never logging in.
    constexpr int kAddresses = 128;
    constexpr int kEach = CSessionAdmission::kUnauthenticatedTotal / kAddresses;
    std::vector<std::unique_ptr<RawTcpClient>> holders;
    const auto identity = IdentityFrame(APPLICATION_ID, APP_ID_CONTROL_PANEL_FOR_JAVA, PanelVersion());
    for (int i = 0; i < kEach; ++i) {
        for (int a = 0; a < kAddresses; ++a) {
            holders.push_back(Holder(Loopback(2 + a), {identity, InfoRequest()}));
            ASSERT_NE(holders.back(), nullptr);
            ASSERT_EQ(ReadFrame(*holders.back(), 5000).id, APPLICATION_INFO_RESPONSE) << a << " " << i;
        }
    }

    ASSERT_NE(m_panels.LogIn(Loopback(2 + kAddresses)), nullptr) << "a panel from another address";
    EXPECT_TRUE(holders[0]->WaitClosed(30000)) << "the oldest holder made room";

    // Asking for information is no progress towards a login: every holder is closed.
    EXPECT_EQ(KeepSending(holders, InfoRequest(), 12), int(holders.size())) << "the one ended for the panel too";
    EXPECT_EQ(m_panels.Closed(), 0) << "the logged-in panel stays";
}

TEST_F(ConnectionAdmissionTest, PanelsLoggedInFromOneAddressKeepEverySessionWhileOtherAddressesFillTheBudget)
{
    // A budget of (2486 - 1024 - 621) / 2 = 420 connections, 315 of them for those not logged in.
    constexpr rlim_t kOpenFiles = 2486;
    const int total = CConnectionBudget::TotalForDescriptorLimit(kOpenFiles);
    ASSERT_GT(total, kPanels + 60);
    ASSERT_NO_FATAL_FAILURE(StartServer(kOpenFiles));
    // A gateway's panels, all from one address.
    for (int n = 1; n <= kPanels; ++n)
        ASSERT_NE(m_panels.LogIn(Loopback(2), PanelName(n)), nullptr) << n;
    // 60 other addresses open connections that never log in, twice as many as the budget has
    // room for: each newcomer beyond it ends the oldest of them.
    constexpr int kAddresses = 60;
    const int each = 2 * (total - kPanels) / kAddresses + 1;
    std::vector<std::unique_ptr<RawTcpClient>> anonymous;
    const auto identity = IdentityFrame(APPLICATION_ID, APP_ID_CONTROL_PANEL_FOR_JAVA, PanelVersion());
    for (int i = 0; i < each; ++i) {
        for (int a = 0; a < kAddresses; ++a) {
            anonymous.push_back(Holder(Loopback(3 + a), {identity}));
            ASSERT_NE(anonymous.back(), nullptr);
        }
    }
    const int room = total - kPanels;
    EXPECT_GE(CountClosed(anonymous, int(anonymous.size()) - room, 30000), int(anonymous.size()) - room);
    EXPECT_EQ(m_panels.Closed(), 0) << "every panel keeps its session";
}

TEST_F(ConnectionAdmissionTest, ConnectionsThatNameNoApplicationLeaveRoomForAPanelAndAreClosedAtTheirDeadline)
{
    // A budget of 64 connections, 48 for those not logged in: the oldest make room for the others.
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
    ASSERT_NE(m_panels.LogIn(Loopback(2 + kHolderAddresses)), nullptr) << "a panel from a ninth address";

    // Keep-alives keep a connection from timing out, not from its deadline to name its application.
    EXPECT_EQ(KeepSending(nameless, KeepAlive(), 12), int(nameless.size())) << "the one ended for the panel too";
    EXPECT_EQ(m_panels.Closed(), 0);
}

/** Sends each holder a keep-alive every half second while it lives, so that none reaches its receive time-out. */
class HoldersKeptAlive {
public:
    explicit HoldersKeptAlive(const std::vector<std::unique_ptr<RawTcpClient>>& holders)
        : m_holders(holders), m_thread([this] { Run(); })
    {
    }
    ~HoldersKeptAlive()
    {
        {
            std::lock_guard lock(m_lock);
            m_done = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }

private:
    void Run()
    {
        std::unique_lock lock(m_lock);
        while (!m_done) {
            for (const auto& holder : m_holders)
                holder->Send(KeepAlive());
            m_wake.wait_for(lock, std::chrono::milliseconds(500), [this] { return m_done; });
        }
    }

    const std::vector<std::unique_ptr<RawTcpClient>>& m_holders;
    std::mutex m_lock;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

/**
 * Every tally session is held, `each` from each of `addresses` addresses: a tally client from
 * another address is served, and one session alone made room.
 */
void ExpectATallyClientServedBeside(int addresses, int each)
{
    const auto tally = IdentityFrame(APPLICATION_ID, APP_ID_TALLY_CLIENT, PackedVersion(4, 0, 0, 1, 0));
    std::vector<std::unique_ptr<RawTcpClient>> sessions;
    for (int i = 0; i < each; ++i) {
        for (int a = 0; a < addresses; ++a) {
            sessions.push_back(Holder(Loopback(2 + a), {tally}));
            ASSERT_NE(sessions.back(), nullptr);
        }
    }
    // Served: the connection states come once a second. The tally client's keep-alives keep its
    // session from timing out, however long the case takes to read each one.
    const HoldersKeptAlive keptAlive(sessions);
    for (auto& session : sessions)
        ASSERT_NE(ReadFrame(*session, 3000).id, 0);
    const auto newcomer = Holder(Loopback(2 + addresses), {tally});
    ASSERT_NE(newcomer, nullptr);
    EXPECT_NE(ReadFrame(*newcomer, 3000).id, 0) << "the tally client of another address is served";
    int ended = 0;
    for (auto& session : sessions)
        ended += !session->IsQuiet(0) && session->WaitClosed(5);
    EXPECT_EQ(ended, 1) << "one session made room";
}

TEST_F(ConnectionAdmissionTest, TallySessionsFromFourAddressesLeaveRoomForATallyClientFromAFifth)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ExpectATallyClientServedBeside(4, 4);
}

TEST_F(ConnectionAdmissionTest, OneTallySessionFromEachOfSixteenAddressesLeavesRoomForATallyClient)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    ExpectATallyClientServedBeside(16, 1);
}

TEST_F(ConnectionAdmissionTest, AConsoleThatWaitsASecondBeforeItsLoginLogsInWhileFourAddressesChurnBareConnections)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // Four hosts hold more bare connections than there are places before login and keep opening
    // more: every newcomer ends one of those places.
    constexpr int kPlaces = CSessionAdmission::kUnauthenticatedTotal;
    ConnectionFlood flood(Loopbacks(2, 4), Loopback(1), kDataPort, kPlaces / 2);
    ASSERT_TRUE(WaitUntil([&] { return flood.Opened() >= 2 * kPlaces; }));

    // A console of a remote site: its login request follows a second after its connection, by
    // which time as many newcomers as there are places have come (within its login deadline).
    TestConsole console;
    ASSERT_TRUE(console.Connect(kDataPort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion, Loopback(1),
                                Loopback(9)));
    const uint64_t opened = flood.Opened();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    WaitUntil([&] { return flood.Opened() >= opened + 2 * kPlaces; }, 2500);
    EXPECT_GE(flood.Opened() - opened, uint64_t(kPlaces)) << "every place before login turned over meanwhile";
    const std::vector<FramedMessage> login = console.Login(u"admin", u"");
    ASSERT_FALSE(login.empty()) << "the console's connection was ended";
    EXPECT_EQ(login[0].id, ADMIN_LOGIN_ACCEPTED);
}

TEST_F(ConnectionAdmissionTest, APanelLogsInFromItsGatewaysAddressWhileAnotherHostThereHoldsEveryPlaceBeforeLogin)
{
    ASSERT_NO_FATAL_FAILURE(StartServer());
    // Another host behind the panel's gateway holds as many nameless connections as one address may.
    std::vector<std::unique_ptr<RawTcpClient>> nameless;
    for (int i = 0; i < CSessionAdmission::kUnauthenticatedPerAddress; ++i) {
        nameless.push_back(Holder(Loopback(2), {}));
        ASSERT_NE(nameless.back(), nullptr);
    }
    EXPECT_NE(m_panels.LogIn(Loopback(2)), nullptr) << "a panel from the gateway's address";
    EXPECT_TRUE(nameless[0]->WaitClosed(5000)) << "the address's own oldest made room";
}

/**
 * Tally sessions, `each` from each address, that reconnect whenever the server closes one (what
 * they are sent is read and dropped), until the object goes.
 */
class ReconnectingTallySessions {
public:
    ReconnectingTallySessions(const std::vector<uint32_t>& addresses, int each)
        : m_thread([this, addresses, each] {
              const auto tally = IdentityFrame(APPLICATION_ID, APP_ID_TALLY_CLIENT, PackedVersion(4, 0, 0, 1, 0));
              std::vector<std::unique_ptr<RawTcpClient>> sessions(addresses.size() * size_t(each));
              while (!m_done) {
                  for (size_t i = 0; i < sessions.size(); ++i) {
                      auto& session = sessions[i];
                      if (session && !session->IsQuiet(0) && session->WaitClosed(10))
                          session.reset();
                      if (!session) {
                          session = Holder(addresses[i % addresses.size()], {tally});
                          ++m_connects;
                      }
                  }
                  std::this_thread::sleep_for(std::chrono::milliseconds(2));
              }
          })
    {
    }
    ~ReconnectingTallySessions()
    {
        m_done = true;
        m_thread.join();
    }
    int Connects() const { return m_connects; }

private:
    std::atomic<bool> m_done{false};
    std::atomic<int> m_connects{0};
    std::thread m_thread;
};

/**
 * The tally client is answered each keep-alive it sends for the time; false once it is closed or
 * one goes unanswered far longer than a loaded machine takes to answer it.
 */
bool ServedThroughout(RawTcpClient& client, int seconds)
{
    constexpr int kAnswerMs = 20000;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < end) {
        client.Send(KeepAlive());
        if (ReadFrame(client, kAnswerMs).id == 0)
            return false;
    }
    return true;
}

TEST_F(ConnectionAdmissionTest, ATallyClientIsServedWhileTallySessionsOfFourAddressesReconnectAndBareConnectionsFloodTheWebPort)
{
    // A budget of 420 connections, 315 of them for anonymous ones.
    constexpr rlim_t kOpenFiles = 2486;
    const int total = CConnectionBudget::TotalForDescriptorLimit(kOpenFiles);
    ASSERT_NO_FATAL_FAILURE(StartServer(kOpenFiles));
    ASSERT_TRUE(WaitUntil([] { return IsTcpPortListening(kWebPort); }));
    const auto client = Holder(Loopback(50), {IdentityFrame(APPLICATION_ID, APP_ID_TALLY_CLIENT, PackedVersion(4, 0, 0, 1, 0))});
    ASSERT_NE(client, nullptr);
    ASSERT_NE(ReadFrame(*client, 20000).id, 0) << "served";
    {
        // Four addresses want every one of the 16 tally slots, 4 each (an address's most): their
        // newcomers end one another's.
        ReconnectingTallySessions others(Loopbacks(2, 4), 4);
        EXPECT_TRUE(ServedThroughout(*client, 5)) << "among tally sessions that reconnect";
        EXPECT_GT(others.Connects(), 16 + 2) << "they were ended and came back";
    }
    {
        // Twice the budget of bare connections on another port, from eight addresses.
        ConnectionFlood flood(Loopbacks(10, 8), Loopback(1), kWebPort, total / 4);
        // A sanitized server on a busy machine accepts and ends them slowly: the flood gets minutes.
        ASSERT_TRUE(WaitUntil([&] { return flood.Opened() >= uint64_t(4 * total); }, 180000)) << flood.Opened();
        EXPECT_TRUE(ServedThroughout(*client, 5)) << "while bare connections flood the web port";
    }
}

} // namespace connectionadmissiontest
