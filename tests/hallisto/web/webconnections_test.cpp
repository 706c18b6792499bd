// The web server's connections in the hallisto program when descriptors are scarce: a budget that
// one address's idle connections fill still admits another address, a web session keeps only a few
// connections from newcomers and only while it lives, and the HTTP listener takes connections
// again once the descriptors it ran out of come back.

#include "common/administrationmessages.h"
#include "common/applicationids.h"
#include "common/softwareversion.h"
#include "platform/clock.h"
#include "support/heldconnections.h"
#include "support/inprocessserver.h"
#include "support/rawtcpclient.h"
#include "support/testconsole.h"
#include "support/testpanel.h"
#include "support/websocketclient.h"
#include "support/webtestserver.h"

#include <arpa/inet.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace webconnectionstest {

namespace {

using namespace webfixture;

constexpr const char* kHoldingAddress = "10.200.0.1";
constexpr const char* kOtherAddress = "10.200.0.2";

/** The status of a GET from the local address; 0 when no answer came. */
int StatusFrom(const std::string& localAddress)
{
    const CommandResult result = RunCommand("curl -s --max-time 10 -o /dev/null -w '%{http_code}' --interface " +
                                            localAddress + " " + std::string(kHttpUrl) + "/");
    return std::atoi(result.output.c_str());
}

/** Idle connections to the HTTP port from the local address. */
std::vector<std::unique_ptr<RawTcpClient>> OpenIdle(int count, const std::string& localAddress)
{
    std::vector<std::unique_ptr<RawTcpClient>> connections;
    for (int i = 0; i < count; ++i) {
        connections.push_back(std::make_unique<RawTcpClient>());
        EXPECT_TRUE(connections.back()->Connect(kHttpPort, ServerTestAddress(), inet_addr(localAddress.c_str()))) << i;
    }
    return connections;
}

/** 127.0.0.n in network order: each a source address of its own towards the server on 127.0.0.1. */
uint32_t Loopback(int n)
{
    return htonl(0x7F000000u | uint32_t(n));
}

/** Runs the program with a budget of its least, 64 connections, 48 of them for those not logged in. */
bool StartWithLeastBudget(WebTestServer& server)
{
    server.Process().SetOpenFiles(1100);
    return server.Start() && server.Process().Errors().find("connections are capped at 64 in all") != std::string::npos;
}

size_t OpenDescriptors(pid_t pid)
{
    std::error_code error;
    size_t count = 0;
    for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end; !error && it != end;
         it.increment(error))
        ++count;
    return count;
}

/**
 * A level-1 administrator makes two labels, which log in with every session they may hold, each
 * session on four connections of an address of its own, every connection answered: settled, they
 * would hold every place of the least budget.
 */
void SettleTwoLabelsEverySession(std::vector<std::unique_ptr<WebClient>>& held)
{
    const uint32_t local = inet_addr("127.0.0.1");
    {
        WebClient maker(kHttpPort, local, Loopback(9));
        const std::string standard = PostLogin(maker, "std", "pw").token;
        ASSERT_FALSE(standard.empty());
        for (const char* name : {"m0", "m1"})
            ASSERT_EQ(PostClientLabel(maker, standard, name, "STANDARD_PRIVILEGES"), 200) << name;
    }
    int answered = 0;
    int address = 10;
    for (const char* name : {"m0", "m1"})
        for (int session = 0; session < 8; ++session) {
            held.push_back(std::make_unique<WebClient>(kHttpPort, local, Loopback(address)));
            const LoginAnswer login = PostLogin(*held.back(), name, "pw");
            const std::string& token = login.token;
            ASSERT_FALSE(token.empty()) << name << " " << session << ": " << login.status << " " << login.body;
            for (int i = 0; i < 3; ++i) {
                held.push_back(std::make_unique<WebClient>(kHttpPort, local, Loopback(address)));
                answered += held.back()->Request("GET", "/api/v1/status/system", {{"Authorization", token}}, {}, 5000).status == 200;
            }
            ++address;
        }
    ASSERT_EQ(answered, 16 * 3) << "every connection of theirs was answered";
}

/** One idle connection to the HTTP port from each of 127.0.0.100 to .199: more than the least budget holds. */
std::vector<std::unique_ptr<RawTcpClient>> ConnectNewcomers()
{
    std::vector<std::unique_ptr<RawTcpClient>> newcomers;
    for (int a = 0; a < 100; ++a) {
        newcomers.push_back(std::make_unique<RawTcpClient>());
        newcomers.back()->Connect(kHttpPort, inet_addr("127.0.0.1"), Loopback(100 + a));
    }
    return newcomers;
}

/** A console connected to the data port and logged in with the credential; false when it was not. */
bool LogInConsole(TestConsole& console, const std::u16string& name, const std::u16string& password)
{
    if (!console.Connect(1000))
        return false;
    const std::vector<FramedMessage> login = console.Login(name, password);
    return !login.empty() && login.back().id == ADMIN_LOGIN_COMPLETE;
}

/**
 * p1 logged in as a web panel from one address on four connections, the login's and three answered
 * after it (a session's settled HTTP connections at most), kept alive on the first every 500 ms.
 */
class WebPanelSession {
public:
    explicit WebPanelSession(int address)
    {
        const uint32_t local = inet_addr("127.0.0.1");
        m_connections.push_back(std::make_unique<WebClient>(kHttpPort, local, Loopback(address)));
        const LoginAnswer login = PostLogin(*m_connections.back(), "p1", "pw1", "PLQ");
        if (login.token.empty()) {
            ADD_FAILURE() << "p1's login: " << login.status << " " << login.body;
            return;
        }
        m_token = login.token;
        for (int i = 0; i < 3; ++i) {
            m_connections.push_back(std::make_unique<WebClient>(kHttpPort, local, Loopback(address)));
            if (Poll(*m_connections.back()) != 200) {
                ADD_FAILURE() << "p1's connection " << i + 1;
                m_token.clear();
                return;
            }
        }
        m_keeper = std::thread([this] {
            while (m_keep.load()) {
                Poll(*m_connections.front());
                SleepMs(500);
            }
        });
    }
    ~WebPanelSession() { StopKeeping(); }
    WebPanelSession(const WebPanelSession&) = delete;
    WebPanelSession& operator=(const WebPanelSession&) = delete;

    /** Empty when the login or one of its first requests failed. */
    const std::string& Token() const { return m_token; }
    /** The login's connection first; use them only once StopKeeping has returned, but for the others. */
    std::vector<std::unique_ptr<WebClient>>& Connections() { return m_connections; }
    int Poll(WebClient& client) const
    {
        return client.Request("GET", "/api/v1/status/system", {{"Authorization", m_token}}, {}, 5000).status;
    }
    /** Its connections other than the login's that answer a request. */
    int AnsweringOthers()
    {
        int answered = 0;
        for (size_t i = 1; i < m_connections.size(); ++i)
            answered += Poll(*m_connections[i]) == 200;
        return answered;
    }
    void StopKeeping()
    {
        m_keep.store(false);
        if (m_keeper.joinable())
            m_keeper.join();
    }

private:
    std::string m_token;
    std::vector<std::unique_ptr<WebClient>> m_connections;
    std::atomic<bool> m_keep{true};
    std::thread m_keeper;
};

} // namespace

TEST(WebConnectionsTest, AFullBudgetAdmitsANewcomerByEndingTheOldestConnectionNotLoggedIn)
{
    WebTestServer server;
    ASSERT_TRUE(StartWithLeastBudget(server));

    // One address opens as many connections as the budget holds, and never sends a request: the
    // newest 48 are held.
    std::vector<std::unique_ptr<RawTcpClient>> idle = OpenIdle(64, kHoldingAddress);

    // Another address is answered: the oldest idle connections made room.
    EXPECT_GT(StatusFrom(kOtherAddress), 0);
    EXPECT_TRUE(idle.front()->WaitClosed(5000));
    EXPECT_FALSE(idle.back()->WaitClosed(100));
    EXPECT_GT(StatusFrom(kOtherAddress), 0) << "and again, on a connection of its own";
}

TEST(WebConnectionsTest, AWebPanelsConnectionsFromManyAddressesLeaveRoomForEveryoneAndItsLogoutFreesThem)
{
    WebTestServer server;
    ASSERT_TRUE(StartWithLeastBudget(server));
    const uint32_t local = inet_addr("127.0.0.1");
    // Its first four connections settle, the login's own first (settled before its answer); the
    // session is kept alive on them.
    WebPanelSession session(9);
    const std::string token = session.Token();
    ASSERT_FALSE(token.empty());
    const auto poll = [&](WebClient& client) { return session.Poll(client); };
    std::vector<std::unique_ptr<WebClient>>& settled = session.Connections();
    // Then twice the budget from 8 addresses, each connection kept alive by a request of the session.
    std::vector<std::unique_ptr<WebClient>> flood;
    for (int i = 0; i < 16; ++i)
        for (int a = 0; a < 8; ++a) {
            flood.push_back(std::make_unique<WebClient>(kHttpPort, local, Loopback(10 + a)));
            poll(*flood.back());
        }
    EXPECT_EQ(session.AnsweringOthers(), 3) << "the session's settled connections are never ended for a newcomer";

    // Every service still takes a newcomer.
    WebClient admin(kHttpPort, local, Loopback(2));
    EXPECT_EQ(PostLogin(admin, "admin", "").status, 200) << "the administrator's REST login";
    TestConsole console;
    const std::vector<FramedMessage> consoleLogin =
        console.Connect(1000) ? console.Login(u"admin", u"") : std::vector<FramedMessage>();
    EXPECT_TRUE(!consoleLogin.empty() && consoleLogin.back().id == ADMIN_LOGIN_COMPLETE) << "a console";
    TestPanel panel;
    EXPECT_TRUE(panel.Connect(1000) &&
                panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {u"std", u"pw"})
                    .accepted)
        << "a panel";
    WebSocketClient browser;
    EXPECT_TRUE(browser.Open(81, local, "/x", 10000, Loopback(3))) << "a browser's WebSocket";

    // The panel's page binds its WebSocket with the session, a kind of its own beside the four
    // HTTP connections: bare connections from 50 addresses, more than the budget, end none of it.
    WebSocketClient page;
    ASSERT_TRUE(page.Open(81, local, "/x?Authorization=" + token, 10000, Loopback(5)));
    std::vector<std::unique_ptr<RawTcpClient>> bare;
    for (int i = 0; i < 2; ++i)
        for (int a = 0; a < 50; ++a) {
            bare.push_back(std::make_unique<RawTcpClient>());
            bare.back()->Connect(81, local, Loopback(200 + a));
        }
    EXPECT_GE(CountClosed(bare, 40, 15000), 40) << "the bare connections filled the budget";
    std::string text;
    page.Receive(text, 200);
    EXPECT_FALSE(page.IsClosed()) << "the bound WebSocket is the session's";

    // The logout makes its places anonymous: a newcomer from each of 100 addresses ends the oldest.
    session.StopKeeping();
    for (auto& client : settled)
        ASSERT_EQ(poll(*client), 200);
    const auto refreshed = std::chrono::steady_clock::now();
    WebClient logout(kHttpPort, local, Loopback(4));
    ASSERT_EQ(logout.Request("DELETE", "/api/v1/authentication", {{"Authorization", token}}).status, 200);
    std::vector<std::unique_ptr<RawTcpClient>> newcomers;
    for (int a = 0; a < 100; ++a) {
        newcomers.push_back(std::make_unique<RawTcpClient>());
        newcomers.back()->Connect(kHttpPort, local, Loopback(100 + a));
    }
    // Well before their 30 s of silence would close them.
    int ended = 0;
    for (auto& client : settled) {
        const auto left = refreshed + std::chrono::seconds(15) - std::chrono::steady_clock::now();
        ended += client->WaitClosed(int(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(left).count())));
    }
    EXPECT_EQ(ended, 4);
}

// At the least budget, a level-1 administrator's two labels log in with every session they may
// hold, each session with its four connections: settled, they would hold every place. They settle
// only their part of the budget, and the system administrator connects and logs in, over REST and
// by console.
TEST(WebConnectionsTest, AtTheLeastBudgetCredentialsSettledConnectionsLeaveTheSystemAdministratorItsLogin)
{
    WebTestServer server;
    ASSERT_TRUE(StartWithLeastBudget(server));
    std::vector<std::unique_ptr<WebClient>> held;
    ASSERT_NO_FATAL_FAILURE(SettleTwoLabelsEverySession(held));

    WebClient admin(kHttpPort, inet_addr("127.0.0.1"), Loopback(2));
    const LoginAnswer login = PostLogin(admin, "admin", "");
    ASSERT_EQ(login.status, 200) << "the administrator's REST login";
    EXPECT_EQ(admin.Request("GET", "/api/v1/status/system", {{"Authorization", login.token}}).status, 200);
    TestConsole console;
    const std::vector<FramedMessage> consoleLogin =
        console.Connect(1000) ? console.Login(u"admin", u"") : std::vector<FramedMessage>();
    EXPECT_TRUE(!consoleLogin.empty() && consoleLogin.back().id == ADMIN_LOGIN_COMPLETE) << "the administrator's console";
}

// At the least budget, with the labels' sessions settled up to their part, the system
// administrator's REST and console connections settle beside them: newcomers from more addresses
// than the budget holds, one connection each, end neither.
TEST(WebConnectionsTest, AtTheLeastBudgetTheSystemAdministratorKeepsItsConnectionsBesideTheLabelsSettledPart)
{
    WebTestServer server;
    ASSERT_TRUE(StartWithLeastBudget(server));
    std::vector<std::unique_ptr<WebClient>> held;
    ASSERT_NO_FATAL_FAILURE(SettleTwoLabelsEverySession(held));
    const uint32_t local = inet_addr("127.0.0.1");
    WebClient admin(kHttpPort, local, Loopback(2));
    const LoginAnswer login = PostLogin(admin, "admin", "");
    ASSERT_EQ(login.status, 200) << login.body;
    ApiSessionKeeper keeper(login.token);
    TestConsole console;
    ASSERT_TRUE(LogInConsole(console, u"admin", u""));

    std::vector<std::unique_ptr<RawTcpClient>> newcomers = ConnectNewcomers();
    EXPECT_GE(CountClosed(newcomers, 40, 15000), 40) << "the newcomers filled the budget";
    EXPECT_FALSE(admin.WaitClosed(500)) << "its REST connection";
    EXPECT_EQ(admin.Request("GET", "/api/v1/status/system", {{"Authorization", login.token}}).status, 200);
    EXPECT_FALSE(console.WaitClosed(500)) << "its console";
}

// At the least budget, a level-1 administrator's two labels log in with every session they may
// hold: together they settle only their payer's share of the labels' part. A web panel and a
// console of other payers then settle their connections beside them: newcomers from more addresses
// than the budget holds end none of the panel's four HTTP connections, its page's WebSocket, nor
// the console.
TEST(WebConnectionsTest, AtTheLeastBudgetOneAdministratorsLabelsLeaveOtherPayersTheirSettledConnections)
{
    WebTestServer server;
    ASSERT_TRUE(StartWithLeastBudget(server));
    std::vector<std::unique_ptr<WebClient>> held;
    ASSERT_NO_FATAL_FAILURE(SettleTwoLabelsEverySession(held));
    const uint32_t local = inet_addr("127.0.0.1");

    WebPanelSession panel(5);
    ASSERT_FALSE(panel.Token().empty());
    WebSocketClient page;
    ASSERT_TRUE(page.Open(81, local, "/x?Authorization=" + panel.Token(), 10000, Loopback(6)));
    TestConsole console;
    ASSERT_TRUE(LogInConsole(console, u"diag", u"pw"));

    std::vector<std::unique_ptr<RawTcpClient>> newcomers = ConnectNewcomers();
    EXPECT_GE(CountClosed(newcomers, 40, 15000), 40) << "the newcomers filled the budget";
    EXPECT_EQ(panel.AnsweringOthers(), 3) << "the panel's connections";
    std::string text;
    page.Receive(text, 200);
    EXPECT_FALSE(page.IsClosed()) << "the panel's page";
    EXPECT_FALSE(console.WaitClosed(500)) << "the console";
}

TEST(WebConnectionsTest, TheHttpListenerAcceptsAgainOnceDescriptorsAreFree)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    EXPECT_GT(StatusFrom(kOtherAddress), 0);
    // The program may open only a few descriptors more than it holds: connections exhaust them.
    const pid_t pid = server.Process().Pid();
    const rlim_t held = OpenDescriptors(pid);
    const rlimit tight{held + 16, held + 16};
    ASSERT_EQ(prlimit(pid, RLIMIT_NOFILE, &tight, nullptr), 0);
    std::vector<std::unique_ptr<RawTcpClient>> idle = OpenIdle(40, kHoldingAddress);
    EXPECT_TRUE(server.Process().WaitForErrors("Unable to accept a connection", 1, 30000));
    EXPECT_EQ(StatusFrom(kOtherAddress), 0) << "no descriptor left for an answer";
    // A panel waiting on the data port meanwhile: its listener says so once, not at every try.
    RawTcpClient panel;
    ASSERT_TRUE(panel.Connect(1000, ServerTestAddress()));
    EXPECT_TRUE(server.Process().WaitForErrors("Socket accept error: ", 1, 30000));
    SleepMs(2000);
    EXPECT_EQ(CountOccurrences(server.Process().Errors(), "Socket accept error"), 1);

    idle.clear();
    EXPECT_GT(StatusFrom(kOtherAddress), 0);
}

} // namespace webconnectionstest
