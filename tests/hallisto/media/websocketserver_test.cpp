// The WebSocket signalling server driven by a node "ws" peer against the server run in-process on
// the web fixture (WS 81, WSS 444): admission by the token of a web control-panel login, texts to
// the client's peer thread and back on the bound connection, refusals that leave a connection
// open but unbound, the reconnect binding, the restart's close, bad frames, and the table itself.
// The peer thread is a stand-in that answers every text with "echo <text>" on the client's bound
// connection, as the real one answers offers.

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/media/webrtc/webrtcpeerthread.h"
#include "hallisto/media/websocket/websocketendpoint.h"
#include "hallisto/media/websocketthread.h"
#include "hallisto/core/clients/peermessagetarget.h"
#include "hallisto/core/clients/webrtcpeerthreads.h"
#include "common/administrationmessages.h"
#include "common/connectionbudget.h"
#include "common/loginthrottle.h"
#include "platform/clock.h"
#include "support/debugcapture.h"
#include "support/inprocessserver.h"
#include "support/processcpu.h"
#include "support/rawtcpclient.h"
#include "support/verbosedebugfilter.h"
#include "support/websocketclient.h"
#include "support/webtestserver.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kPlainUrl = "ws://10.200.0.1:81/x";
constexpr const char* kTlsUrl = "wss://10.200.0.1:444/x";
constexpr const char* kPlainReady = "Server ready for Unsecure Websocket connections ...  IP Address: 10.200.0.1:81";
constexpr const char* kTlsReady = "Server ready for Secure Websocket connections ...  IP Address: 10.200.0.1:444";
constexpr const char* kDropped = "unbound connection: text dropped";
constexpr const char* kSendFailed = "[Web Socket]: ***ERROR*** 'send' terminated with exception.";
// Generating a key pair takes seconds on a busy machine.
constexpr int kKeyRequestMs = 60000;

uint32_t ServerAddress()
{
    return inet_addr("10.200.0.1");
}

class EchoPeerThread : public CThread, public IPeerMessageTarget {
public:
    explicit EchoPeerThread(int16_t client) : CThread("Echo Peer"), m_client(client) {}
    void PostPeerMessage(const std::string& text) override
    {
        const std::string answer = "echo " + text;
        CWebSocketThread& server = GetWebSocketThread();
        server.Send(server.GetClientConnection(m_client), answer.data(), answer.size());
    }

protected:
    void Thread() override
    {
        while (!IsStopRequested())
            SleepMs(5);
    }

private:
    int16_t m_client;
};

class EchoPeerFactory : public IWebrtcPeerThreadFactory {
public:
    std::unique_ptr<CThread> CreatePeerThread(int16_t client) override
    {
        return std::make_unique<EchoPeerThread>(client);
    }
};

/** What the probe printed, and whether all its steps completed. */
struct ProbeRun {
    bool done = false;
    std::string output;
    bool Has(const std::string& text) const { return output.find(text) != std::string::npos; }
};

/**
 * Runs tests/support/browser/wsprobe.js with the sockets and steps (JSON texts without single
 * quotes); returns when it has ended.
 */
ProbeRun RunProbe(const std::vector<std::string>& urls, const std::string& steps, bool quiet = false,
                  int stepTimeoutMs = 30000)
{
    std::string sockets;
    for (const std::string& url : urls)
        sockets += (sockets.empty() ? "\"" : ",\"") + url + "\"";
    const std::string plan = "{\"quiet\":" + std::string(quiet ? "true" : "false") +
                             ",\"timeoutMs\":" + std::to_string(stepTimeoutMs) + ",\"sockets\":[" + sockets +
                             "],\"steps\":[" + steps + "]}";
    const CommandResult result =
        RunCommand("node " + std::string(HALLISTO_TESTS_SOURCE_DIR) + "/support/browser/wsprobe.js '" + plan + "'");
    return {result.exitCode == 0 && result.output.find("done\n") != std::string::npos, result.output};
}

class WebSocketServerTest : public ::testing::Test {
protected:
    void SetUp() override { WebrtcPeerThreads().SetFactory(&m_factory); }
    void TearDown() override
    {
        StopKeepAlive();
        m_server.Stop();
        WebrtcPeerThreads().SetFactory(nullptr);
    }

    void StartServer(const WebFixtureOptions& options = {}, bool tls = true)
    {
        WriteWebFixtureFolder(m_server.Folder(), options);
        m_server.Start();
        ASSERT_TRUE(m_server.WaitUntilRunning());
        ASSERT_TRUE(WaitForDebug(kPlainReady));
        ASSERT_TRUE(WaitForDebug("Server ready for HTTP connections"));
        if (tls) {
            ASSERT_TRUE(WaitForDebug(kTlsReady));
        }
    }
    bool WaitForDebug(const std::string& fragment, size_t count = 1)
    {
        return WaitUntil([&] { return m_debug.Count(fragment) >= count; }, 10000);
    }
    /**
     * A web control-panel login of p1 (client 0); its token. The session is kept alive by a
     * status poll every 500 ms, as the panel's page polls.
     */
    std::string LoginPanel(const std::string& password = "pw1")
    {
        StopKeepAlive();
        WebClient web(webfixture::kHttpPort);
        const LoginAnswer login = PostLogin(web, "p1", password, "PLQ");
        EXPECT_EQ(login.status, 200) << login.body;
        EXPECT_TRUE(WaitUntil([] { return GetClientPort(0) && GetClientPort(0)->IsLoggedIn(); }, 10000));
        m_keepAlive = std::thread([this, token = login.token] {
            WebClient web(webfixture::kHttpPort);
            while (!m_keepAliveStop) {
                web.Request("GET", "/api/v1/status/system", {{"Authorization", token}});
                SleepMs(500);
            }
        });
        return login.token;
    }
    void StopKeepAlive()
    {
        m_keepAliveStop = true;
        if (m_keepAlive.joinable())
            m_keepAlive.join();
        m_keepAliveStop = false;
    }
    VerboseDebugFilter m_verbose;
    DebugCapture m_debug;
    EchoPeerFactory m_factory;
    InProcessServer m_server;
    WebClient m_web{webfixture::kHttpPort};
    std::atomic<bool> m_keepAliveStop{false};
    std::thread m_keepAlive;
};

TEST_F(WebSocketServerTest, ABrowserWithItsPanelTokenExchangesTextsWithItsPeerOverWsAndWss)
{
    StartServer();
    const std::string token = LoginPanel();
    for (const char* url : {kPlainUrl, kTlsUrl}) {
        SCOPED_TRACE(url);
        const ProbeRun run = RunProbe({std::string(url) + "?Authorization=" + token},
                                      R"({"open":true},{"text":"offer one"},{"expect":1},{"text":"offer two"},{"expect":2})");
        EXPECT_TRUE(run.done) << run.output;
        EXPECT_TRUE(run.Has("0 message echo offer one")) << run.output;
        EXPECT_TRUE(run.Has("0 message echo offer two")) << run.output;
    }
    EXPECT_EQ(m_debug.Count(kDropped), 0u);
    // Neither the handlers nor the library's access log show the token.
    EXPECT_GE(m_debug.Count("on_open called"), 2u);
    EXPECT_EQ(m_debug.Text().find(token), std::string::npos);
}

TEST_F(WebSocketServerTest, ConnectionsWithoutAPanelTokenStayOpenUnboundAndTheirTextsAreDropped)
{
    StartServer({}, false);
    const std::string panelToken = LoginPanel();
    // An administrator of the browser's own label: a level-0 session that names client 0.
    GetConfigurationData()->SetAdministrationPrivilegeLevel(webfixture::kP1Label, MASTER_PRIVILEGES);
    // Administrator sessions expire 3.5 s after their last request: they are kept alive through the probe.
    const std::string adminToken = PostLogin(m_web, "admin", "").token;
    const std::string labelAdminToken = PostLogin(m_web, "p1", "pw1").token;
    ASSERT_FALSE(adminToken.empty());
    ASSERT_FALSE(labelAdminToken.empty());
    ApiSessionKeeper keepAdmin(adminToken);
    ApiSessionKeeper keepLabelAdmin(labelAdminToken);

    const std::vector<std::string> queries = {
        "",
        "?Authorization=",
        "?Authorization=0123456789abcdef",
        "?Authorization=" + panelToken + "&video=1",  // the token runs to the end of the request
        "?Authorization=" + adminToken,
        "?Authorization=" + labelAdminToken,
    };
    std::vector<std::string> urls;
    std::string steps;
    for (size_t s = 0; s < queries.size(); ++s) {
        urls.push_back(kPlainUrl + queries[s]);
        const std::string socket = "{\"s\":" + std::to_string(s) + ",";
        steps += (s ? "," : "") + socket + "\"open\":true}," + socket + "\"text\":\"offer\"}";
    }
    const ProbeRun run = RunProbe(urls, steps);
    EXPECT_TRUE(run.done) << run.output;
    EXPECT_TRUE(WaitForDebug(kDropped, queries.size()));
    EXPECT_EQ(m_debug.Count("Authentication Failed"), 3u);
    EXPECT_EQ(m_debug.Count("Reference ID invalid"), 1u);
    EXPECT_EQ(m_debug.Count("Not a web control-panel session"), 1u);
    EXPECT_EQ(run.output.find("message"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("close"), std::string::npos) << run.output;
    const std::string debug = m_debug.Text();
    for (const std::string& token : {panelToken, adminToken, labelAdminToken})
        EXPECT_EQ(debug.find(token), std::string::npos);
}

TEST_F(WebSocketServerTest, ABrowserBindsAtOnceWhileEveryOldTokenOfItsAddressFails)
{
    StartServer({}, false);
    const std::string good = std::string(kPlainUrl) + "?Authorization=" + LoginPanel();
    // After a restart every browser of a site tries its old token once: far more failures than
    // the address's free ones, then the new token of one of them.
    constexpr uint32_t kOldTokens = 2 * CLoginThrottle::kFreeAddressFailures;
    std::vector<std::string> urls;
    std::string steps;
    for (uint32_t s = 0; s < kOldTokens; ++s) {
        urls.push_back(std::string(kPlainUrl) + "?Authorization=old" + std::to_string(s));
        steps += "{\"s\":" + std::to_string(s) + ",\"open\":true},";
    }
    const std::string last = std::to_string(urls.size());
    urls.push_back(good);
    steps += "{\"s\":" + last + ",\"open\":true},{\"s\":" + last + ",\"text\":\"at once\"},{\"s\":" + last +
             ",\"expect\":1}";
    const ProbeRun run = RunProbe(urls, steps);
    EXPECT_TRUE(run.done) << run.output;
    EXPECT_TRUE(run.Has(last + " message echo at once")) << run.output;
    EXPECT_EQ(m_debug.Count("Authentication Failed"), kOldTokens);
    EXPECT_EQ(m_debug.Count("Authentication refused for now"), 0u);
}

TEST_F(WebSocketServerTest, TheBindingFollowsTheNewestConnectionAndTheTableRefusesUnknownHandles)
{
    StartServer({}, false);
    const std::string url = std::string(kPlainUrl) + "?Authorization=" + LoginPanel();
    const ProbeRun run = RunProbe({url, url}, R"({"s":0,"open":true},{"s":0,"text":"old"},{"s":0,"expect":1},)"
                                              R"({"s":1,"open":true},{"s":1,"text":"new"},{"s":1,"expect":1},)"
                                              R"({"s":0,"close":true},{"s":1,"text":"after"},{"s":1,"expect":2})");
    EXPECT_TRUE(run.done) << run.output;
    EXPECT_TRUE(run.Has("0 message echo old")) << run.output;
    EXPECT_TRUE(run.Has("1 message echo new")) << run.output;
    EXPECT_TRUE(run.Has("1 message echo after")) << run.output;

    CWebSocketThread& server = GetWebSocketThread();
    auto first = std::make_shared<int>(1);
    auto second = std::make_shared<int>(2);
    try {
        server.GetConnectionData(first);
        FAIL() << "no exception";
    } catch (const std::invalid_argument& error) {
        EXPECT_STREQ(error.what(), "No data avaliable for session");
    }
    CWebSocketThread::ConnectionData data;
    data.client = 0;
    data.tls = true;
    server.SetConnectionData(first, data);
    EXPECT_EQ(server.GetConnectionData(first).client, 0);
    EXPECT_TRUE(server.GetConnectionData(first).tls);
    server.EraseConnectionData(first);
    EXPECT_THROW(server.GetConnectionData(first), std::invalid_argument);

    server.BindClientConnection(0, first);
    server.BindClientConnection(0, second);
    EXPECT_EQ(server.GetClientConnection(0).lock(), second);

    // A send without a record: one line per text, nothing else.
    const size_t failures = m_debug.Count(kSendFailed);
    server.Send(second, "a", 1);
    server.Send(std::weak_ptr<void>(), "b", 1);
    EXPECT_EQ(m_debug.Count(kSendFailed), failures + 2);
}

TEST_F(WebSocketServerTest, ARestartClosesEveryConnectionWithServerShutdownAndTheEndpointsComeBack)
{
    StartServer();
    const std::string query = "?Authorization=" + LoginPanel();
    std::thread restart([&] {
        if (WaitForDebug("on_open called", 2))
            GetWebSocketThread().RequestRestart();
    });
    const ProbeRun closed = RunProbe({kPlainUrl + query, kTlsUrl + query},
                                     R"({"s":0,"open":true},{"s":1,"open":true},{"s":0,"waitClose":true},)"
                                     R"({"s":1,"waitClose":true})");
    restart.join();
    EXPECT_TRUE(closed.done) << closed.output;
    EXPECT_TRUE(closed.Has("0 close 1001 Server Shutdown")) << closed.output;
    EXPECT_TRUE(closed.Has("1 close 1001 Server Shutdown")) << closed.output;

    ASSERT_TRUE(WaitForDebug(kPlainReady, 2));
    ASSERT_TRUE(WaitForDebug(kTlsReady, 2));
    EXPECT_TRUE(GetWebSocketThread().GetClientConnection(0).expired());
    const ProbeRun again = RunProbe({kTlsUrl + query}, R"({"open":true},{"text":"back"},{"expect":1})");
    EXPECT_TRUE(again.Has("0 message echo back")) << again.output;
}

TEST_F(WebSocketServerTest, ACertificateInstalledThroughRestClosesClientsAndTheEndpointsComeBackWithIt)
{
    StartServer();
    const std::string query = "?Authorization=" + LoginPanel();
    std::thread install([&] {
        if (!WaitForDebug("on_open called"))
            return;
        WebClient web(webfixture::kHttpPort);
        const std::string admin = PostLogin(web, "admin", "").token;
        const HttpAnswer answer = web.Request("POST", "/api/v1/ssl/generatecrt",
                                              {{"Authorization", admin}, {"Content-Type", "application/json"}},
                                              R"({"DOMAIN_NAME_SERVERS":"new.example"})", kKeyRequestMs);
        EXPECT_EQ(answer.status, 204) << answer.body;
    });
    // Its close comes once the key pair is made.
    const ProbeRun closed = RunProbe({kTlsUrl + query}, R"({"open":true},{"waitClose":true})", false, 2 * kKeyRequestMs);
    install.join();
    // The WebSocket endpoint's restart closes it, or the web server's, which ends its login session, first.
    EXPECT_TRUE(closed.Has("0 close 1001 Server Shutdown") || closed.Has("0 close 1008 Session ended")) << closed.output;

    ASSERT_TRUE(WaitForDebug(kTlsReady, 2));
    const CommandResult served = RunCommand("openssl s_client -connect 10.200.0.1:444 </dev/null 2>/dev/null | "
                                            "openssl x509 -noout -subject -ext subjectAltName");
    EXPECT_NE(served.output.find("DNS:new.example"), std::string::npos) << served.output;
    // The web server's restart ended the login sessions: the page logs in again.
    const ProbeRun again =
        RunProbe({kTlsUrl + ("?Authorization=" + LoginPanel())}, R"({"open":true},{"text":"back"},{"expect":1})");
    EXPECT_TRUE(again.Has("0 message echo back")) << again.output;
}

TEST_F(WebSocketServerTest, BadFramesAreIgnoredOrCloseOnlyTheirOwnConnection)
{
    StartServer({}, false);
    const std::string bound = std::string(kPlainUrl) + "?Authorization=" + LoginPanel();
    // A burst whose echoes fit what the connection may hold even when none goes out before the last
    // is echoed: the connection outlives it however slowly the machine writes.
    const size_t burst = kWebSocketMaxHeldBytes / (kWebSocketMessageChargeBytes + 64);
    const ProbeRun run = RunProbe(
        {bound, kPlainUrl, kPlainUrl},
        R"({"s":0,"open":true},{"s":0,"binary":100},{"s":0,"ping":true},{"s":0,"text":"first"},{"s":0,"expect":1},)"
        R"({"s":1,"open":true},{"s":1,"invalidUtf8":true},{"s":1,"waitClose":true},)"
        R"({"s":2,"open":true},{"s":2,"big":1048576},{"s":2,"waitClose":true},)"
        R"({"s":0,"burst":)" + std::to_string(burst) + R"(},{"s":0,"text":"last"},{"s":0,"expect":)" +
            std::to_string(burst + 2) + "}",
        true);
    EXPECT_TRUE(run.done) << run.output;
    EXPECT_TRUE(run.Has("1 close 1007 ")) << run.output;
    // The server closes with 1009; a sender still writing its frame may see the connection drop (1006) first.
    EXPECT_TRUE(run.Has("2 close 1009 ") || run.Has("2 close 1006 ")) << run.output;
    EXPECT_TRUE(WaitForDebug("closed (1009)"));
    EXPECT_EQ(run.output.find("0 close"), std::string::npos) << run.output;
}

TEST_F(WebSocketServerTest, EndpointsFollowTheCertificateFilesAndTheWebServerPorts)
{
    WebFixtureOptions options;
    options.dhParameters = false;
    StartServer(options, false);
    const std::string missing = "[Web Socket]: ***ERROR***: Unable to open HTTPS Diffie-Hellman file ... File: " +
                                m_server.Folder() + "/SSL Certificates/dh2048.pem";
    ASSERT_TRUE(WaitForDebug(missing));
    EXPECT_EQ(m_debug.Count("[Web Socket]: ***ERROR***"), 1u);
    EXPECT_EQ(m_debug.Count(kTlsReady), 0u);
    EXPECT_TRUE(RunProbe({kPlainUrl}, R"({"open":true})").Has("0 open"));
    EXPECT_FALSE(RunProbe({kTlsUrl}, R"({"open":true})").Has("0 open"));

    // Without web server ports the thread idles after its restart: nothing listens.
    GetConfigurationData()->SetWebServerHttpPort(0);
    GetConfigurationData()->SetWebServerHttpsPort(0);
    GetWebSocketThread().RequestRestart();
    ASSERT_TRUE(WaitForDebug("[Web Socket]: Deleting Non-TLS Endpoint"));
    const ProbeRun refused = RunProbe({kPlainUrl}, R"({"open":true})");
    EXPECT_TRUE(refused.Has("0 error connect ECONNREFUSED 10.200.0.1:81")) << refused.output;
    EXPECT_EQ(m_debug.Count(kPlainReady), 1u);

    // The idle thread sleeps until the options change: a web server port again brings the endpoint back.
    {
        CConfigurationData* data = GetConfigurationData();
        std::lock_guard lock(data->GetExchangeLock());
        data->GetSystemOptions().webServerHttpPort = webfixture::kHttpPort;
        data->MarkConfigurationChanged(CHANGE_SYSTEM_OPTIONS, 0);
    }
    ASSERT_TRUE(WaitForDebug(kPlainReady, 2));
    EXPECT_TRUE(RunProbe({kPlainUrl}, R"({"open":true})").Has("0 open"));
}

TEST_F(WebSocketServerTest, AnUnboundConnectionIsClosedAfterFiveSecondsABoundOneStays)
{
    StartServer({}, false);
    const std::string token = LoginPanel();
    WebSocketClient bound;
    WebSocketClient unbound;
    ASSERT_TRUE(bound.Open(81, ServerAddress(), "/x?Authorization=" + token));
    const uint64_t opened = MonotonicMs64();
    ASSERT_TRUE(unbound.Open(81, ServerAddress(), "/x"));
    std::string text;
    EXPECT_FALSE(unbound.Receive(text, 10000));
    EXPECT_TRUE(unbound.IsClosed());
    EXPECT_EQ(unbound.CloseCode(), kWebSocketClosePolicy);
    EXPECT_GE(MonotonicMs64() - opened, uint64_t(kWebSocketUnboundCloseMs) - 500);

    ASSERT_TRUE(bound.Send("still here"));
    ASSERT_TRUE(bound.Receive(text, 5000));
    EXPECT_EQ(text, "echo still here");
}

TEST_F(WebSocketServerTest, ConnectionsTakeTheirShareOfTheProcessBudget)
{
    StartServer({}, false);
    CConnectionBudget& budget = GetConnectionBudget();
    const int before = budget.GetInUse();
    std::vector<std::unique_ptr<WebSocketClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(std::make_unique<WebSocketClient>());
        ASSERT_TRUE(clients.back()->Open(81, ServerAddress(), "/x"));
    }
    EXPECT_TRUE(WaitUntil([&] { return budget.GetInUse() == before + 3; }, 5000)) << budget.GetInUse();
    EXPECT_EQ(budget.GetInUse(ConnectionKind::WebSocket, "10.200.0.1"), 3);

    // The budget spent: a further connection ends the oldest one, the others go on.
    const int total = budget.GetTotal();
    budget.SetTotal(budget.GetInUse());
    WebSocketClient newcomer;
    EXPECT_TRUE(newcomer.Open(81, ServerAddress(), "/x", 30000));
    std::string text;
    EXPECT_FALSE(clients[0]->Receive(text, 3000));
    EXPECT_TRUE(clients[0]->IsClosed());
    EXPECT_FALSE(clients[1]->IsClosed());

    // Closed connections give their share back, and a new one is taken.
    clients.clear();
    EXPECT_TRUE(WaitUntil([&] { return budget.GetInUse() == before + 1; }, 5000)) << budget.GetInUse();
    WebSocketClient again;
    EXPECT_TRUE(again.Open(81, ServerAddress(), "/x"));
    budget.SetTotal(total);
}

TEST_F(WebSocketServerTest, PlainHttpRequestsGiveTheirShareBack)
{
    // The library answers a request without an upgrade and ends the connection with neither a
    // close nor a failure: more such requests than one address may hold leave the budget as it was.
    StartServer({}, false);
    CConnectionBudget& budget = GetConnectionBudget();
    const int before = budget.GetInUse();
    const std::string get = "GET /x HTTP/1.1\r\nHost: test\r\n\r\n";
    for (int i = 0; i < CWebSocketThread::kConnectionsPerAddress + 44; ++i) {
        RawTcpClient http;
        ASSERT_TRUE(http.Connect(81, ServerAddress())) << i;
        ASSERT_TRUE(http.Send(std::vector<uint8_t>(get.begin(), get.end())));
        ASSERT_TRUE(http.WaitClosed(5000)) << "request " << i << " answered and ended";
    }
    EXPECT_TRUE(WaitUntil([&] { return budget.GetInUse() == before; }, 5000)) << budget.GetInUse();
    EXPECT_EQ(budget.GetInUse(ConnectionKind::WebSocket, "10.200.0.1"), 0);
    WebSocketClient after;
    EXPECT_TRUE(after.Open(81, ServerAddress(), "/x"));
}

TEST_F(WebSocketServerTest, AFullBudgetEndsTheOldestUnboundConnectionNeverABoundOne)
{
    StartServer({}, false);
    const std::string token = LoginPanel();
    CConnectionBudget& budget = GetConnectionBudget();
    // The login's connection gone, the status polls' logged-in one stays.
    ASSERT_TRUE(WaitUntil([&] { return budget.GetInUse(ConnectionKind::Web, "10.200.0.1") == 1; }, 5000));
    // One address holds a bound connection, then unbound ones, and the budget is full.
    WebSocketClient bound;
    ASSERT_TRUE(bound.Open(81, ServerAddress(), "/x?Authorization=" + token));
    std::vector<std::unique_ptr<WebSocketClient>> idle;
    for (int i = 0; i < 3; ++i) {
        idle.push_back(std::make_unique<WebSocketClient>());
        ASSERT_TRUE(idle.back()->Open(81, ServerAddress(), "/x"));
    }
    const int total = budget.GetTotal();
    budget.SetTotal(budget.GetInUse());

    // A browser of another address is admitted: the oldest unbound connection goes, never the
    // bound one (the status polls' new connections may end further unbound ones).
    WebSocketClient other;
    EXPECT_TRUE(other.Open(81, ServerAddress(), "/x", 30000, inet_addr("10.200.0.2")));
    std::string text;
    for (int second = 0; second < 30 && !idle[0]->IsClosed(); ++second)
        EXPECT_FALSE(idle[0]->Receive(text, 1000)) << text;
    EXPECT_TRUE(idle[0]->IsClosed());
    EXPECT_FALSE(bound.IsClosed());
    ASSERT_TRUE(bound.Send("still bound"));
    ASSERT_TRUE(bound.Receive(text, 5000));
    EXPECT_EQ(text, "echo still bound");
    EXPECT_TRUE(WaitUntil([&] { return budget.GetInUse() <= budget.GetTotal(); }, 5000)) << budget.GetInUse();
    budget.SetTotal(total);
}

/** A bare TCP connection to the port from the nth address of 2001:db8:64::/64; -1 when it failed. */
int ConnectFromSlash64(uint16_t port, uint32_t n)
{
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    const int on = 1;
    sockaddr_in6 local{};
    local.sin6_family = AF_INET6;
    inet_pton(AF_INET6, "2001:db8:64::", &local.sin6_addr);
    const uint32_t host = htonl(n);
    std::memcpy(&local.sin6_addr.s6_addr[12], &host, sizeof host);
    sockaddr_in6 server = local;
    server.sin6_port = htons(port);
    server.sin6_addr.s6_addr[12] = server.sin6_addr.s6_addr[13] = server.sin6_addr.s6_addr[14] = 0;
    server.sin6_addr.s6_addr[15] = 1;
    if (fd < 0 || ::setsockopt(fd, SOL_IP, IP_FREEBIND, &on, sizeof on) != 0 ||
        ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        ::connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    return fd;
}

TEST_F(WebSocketServerTest, OneHostsSlash64IsOneAddressAndABrowserConnectsWhileItHoldsBareConnections)
{
    StartServer({}, false);
    // The host may send from any address of its /64.
    ASSERT_EQ(std::system("ip -6 addr add 2001:db8:64::1/64 dev lo nodad && ip -6 route add local 2001:db8:64::/64 dev lo"),
              0);
    CConnectionBudget& budget = GetConnectionBudget();
    const int total = budget.GetTotal();
    const int before = budget.GetInUse();
    budget.SetTotal(before + 1024);
    constexpr uint32_t kAddresses = 3000;
    std::vector<int> held;
    for (uint32_t n = 2; n < 2 + kAddresses; ++n) {
        const int fd = ConnectFromSlash64(81, n);
        ASSERT_GE(fd, 0) << n;
        held.push_back(fd);
    }
    // Accepted or refused in turn: the browser's connection comes after all of them.
    WebSocketClient browser;
    EXPECT_TRUE(browser.Open(81, ServerAddress(), "/x", 30000, inet_addr("10.200.0.2")));
    EXPECT_LE(budget.GetInUse(ConnectionKind::WebSocket, "2001:db8:64::ffff"), CWebSocketThread::kConnectionsPerAddress);
    EXPECT_LE(budget.GetInUse(), before + CWebSocketThread::kConnectionsPerAddress + 1) << "the rest were refused";
    for (const int fd : held)
        ::close(fd);
    budget.SetTotal(total);
}

TEST_F(WebSocketServerTest, NewPortsRestartTheEndpointsOnThem)
{
    StartServer({}, false);
    {
        CConfigurationData* data = GetConfigurationData();
        std::lock_guard lock(data->GetExchangeLock());
        data->GetSystemOptions().webServerWsPort = 8181;
        // As every writer of the options does: the change wakes the thread, which sleeps until then.
        data->MarkConfigurationChanged(CHANGE_SYSTEM_OPTIONS, 0);
    }
    ASSERT_TRUE(WaitForDebug("Server ready for Unsecure Websocket connections ...  IP Address: 10.200.0.1:8181"));
    WebSocketClient moved;
    EXPECT_TRUE(moved.Open(8181, ServerAddress(), "/x"));
    WebSocketClient old;
    EXPECT_FALSE(old.Open(81, ServerAddress(), "/x", 2000));
}

TEST_F(WebSocketServerTest, ASessionsEndClosesItsConnectionAndNoneOfItsTextsReachTheNextLogin)
{
    StartServer({}, false);
    struct Ending {
        const char* name;
        std::function<void(const std::string& token)> end;
        const char* nextPassword;
    };
    const std::vector<Ending> endings = {
        {"logout",
         [&](const std::string& token) {
             EXPECT_EQ(m_web.Request("DELETE", "/api/v1/authentication", {{"Authorization", token}}).status, 200);
         },
         "pw1"},
        {"password changed by an administrator",
         [&](const std::string&) {
             const std::string admin = PostLogin(m_web, "admin", "").token;
             const HttpAnswer put =
                 m_web.Request("PUT", "/api/v1/config/clients/" + std::to_string(webfixture::kP1Label),
                               {{"Authorization", admin}, {"Content-Type", "application/json"}}, R"({"LOGIN_PASSWORD":"pw2"})");
             EXPECT_EQ(put.status, 204) << put.body;
         },
         "pw2"},
    };
    std::string token = LoginPanel();
    for (const Ending& ending : endings) {
        SCOPED_TRACE(ending.name);
        WebSocketClient old;
        ASSERT_TRUE(old.Open(81, ServerAddress(), "/x?Authorization=" + token));
        std::string text;
        ASSERT_TRUE(old.Send("before"));
        ASSERT_TRUE(old.Receive(text, 5000));
        EXPECT_EQ(text, "echo before");

        ending.end(token);
        EXPECT_FALSE(old.Receive(text, 5000)) << text;
        EXPECT_TRUE(old.IsClosed());
        EXPECT_EQ(old.CloseCode(), kWebSocketClosePolicy);

        // The client's next login: the old connection drives nothing of it, a new one does.
        const std::string next = LoginPanel(ending.nextPassword);
        old.Send("from the old connection");
        EXPECT_FALSE(old.Receive(text, 1000)) << text;
        WebSocketClient fresh;
        ASSERT_TRUE(fresh.Open(81, ServerAddress(), "/x?Authorization=" + next));
        ASSERT_TRUE(fresh.Send("after"));
        ASSERT_TRUE(fresh.Receive(text, 5000));
        EXPECT_EQ(text, "echo after");
        EXPECT_FALSE(fresh.Receive(text, 300)) << "only its own text is answered: " << text;
        token = next;
    }
}

TEST_F(WebSocketServerTest, PingsOfAPeerThatNeverReadsCloseItsConnectionAtItsBound)
{
    StartServer({}, false);
    const std::string query = "/x?Authorization=" + LoginPanel();
    // The panel's bound connection, and at once an unbound one of another address.
    WebSocketClient floods[2];
    ASSERT_TRUE(floods[0].Open(81, ServerAddress(), query));
    ASSERT_TRUE(floods[1].Open(81, ServerAddress(), "/x", 30000, inet_addr("10.200.0.2")));
    // The server's start touches its pools for a while: the flood is measured from where that ended.
    uint64_t residentBefore = ResidentBytes(getpid());
    for (int sample = 0; sample < 50; ++sample) {
        SleepMs(100);
        const uint64_t now = ResidentBytes(getpid());
        const bool settled = now < residentBefore + 256 * 1024;
        residentBefore = now;
        if (settled)
            break;
    }
    // Far more pongs than both sides' socket buffers and the connection's bound take together.
    constexpr size_t kPings = 300000;
    size_t sent[2] = {0, 0};
    std::vector<std::thread> senders;
    for (int f = 0; f < 2; ++f)
        senders.emplace_back([&, f] {
            const std::string payload(125, 'p');
            while (sent[f] < kPings && floods[f].Ping(payload))
                ++sent[f];
        });
    for (std::thread& sender : senders)
        sender.join();
    const uint64_t residentAfter = ResidentBytes(getpid());
    EXPECT_TRUE(WaitForDebug("it would hold over", 2));
    // Reading now drains what the server queued before its close, then its close.
    std::string text;
    for (int f = 0; f < 2; ++f) {
        SCOPED_TRACE(f);
        while (floods[f].Receive(text, 10000)) {
        }
        EXPECT_TRUE(floods[f].IsClosed());
        EXPECT_LT(floods[f].PongsReceived(), sent[f]);
    }
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' shadow memory grows with every byte touched: judged in the plain build only.
    EXPECT_LT(residentAfter - std::min(residentAfter, residentBefore), 16u * 1024 * 1024);
#else
    (void)residentBefore;
    (void)residentAfter;
#endif
    // The server serves on: a new connection of the panel is answered.
    WebSocketClient again;
    ASSERT_TRUE(again.Open(81, ServerAddress(), query));
    ASSERT_TRUE(again.Send("still served"));
    ASSERT_TRUE(again.Receive(text, 5000));
    EXPECT_EQ(text, "echo still served");
}

TEST_F(WebSocketServerTest, AStalledConnectionEndsThoughItsPeerSendsPongs)
{
    StartServer({}, false);
    const std::string query = "/x?Authorization=" + LoginPanel();
    // Small socket buffers in the test's own namespace: the server's send buffer grows to 64 KiB at most.
    ASSERT_EQ(RunCommand("sysctl -qw net.ipv4.tcp_wmem='4096 16384 65536'").exitCode, 0);
    WebSocketClient stalled;
    stalled.SetReceiveBuffer(4096);
    ASSERT_TRUE(stalled.Open(81, ServerAddress(), query));
    // 400 KiB of answers that the peer never reads: more than the small socket buffers take, less
    // than a connection may hold.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE(stalled.Send(std::string(10 * 1024, 'x')));
    // An empty pong every 5 s, as a peer that only keeps its connection open.
    std::atomic<bool> stop{false};
    std::thread keepAlive([&] {
        while (!stop && stalled.Pong(""))
            for (int slept = 0; slept < 5000 && !stop; slept += 100)
                SleepMs(100);
    });
    EXPECT_TRUE(WaitUntil([&] { return m_debug.Count("its output has not moved for") >= 1; }, 60000));
    stop = true;
    keepAlive.join();
}

TEST_F(WebSocketServerTest, ASessionBindsAFewConnectionsAndAFurtherOneEndsItsOldest)
{
    StartServer({}, false);
    const std::string query = "/x?Authorization=" + LoginPanel();
    std::vector<std::unique_ptr<WebSocketClient>> pages;
    for (int i = 0; i <= CWebSocketThread::kConnectionsPerSession; ++i) {
        pages.push_back(std::make_unique<WebSocketClient>());
        ASSERT_TRUE(pages.back()->Open(81, ServerAddress(), query));
    }
    std::string text;
    EXPECT_FALSE(pages.front()->Receive(text, 5000)) << text;
    EXPECT_TRUE(pages.front()->IsClosed());
    EXPECT_EQ(pages.front()->CloseCode(), kWebSocketClosePolicy);
    // The others stay bound: a text of the second oldest reaches the peer, whose answer goes to the newest.
    ASSERT_TRUE(pages[1]->Send("still bound"));
    ASSERT_TRUE(pages.back()->Receive(text, 5000));
    EXPECT_EQ(text, "echo still bound");
    for (size_t i = 1; i + 1 < pages.size(); ++i) {
        EXPECT_FALSE(pages[i]->Receive(text, 200)) << text;
        EXPECT_FALSE(pages[i]->IsClosed()) << i;
    }
}

TEST_F(WebSocketServerTest, PlainHttpToEitherWebSocketPortIsAnsweredUpgradeRequired)
{
    StartServer();
    for (const char* url : {"http://10.200.0.1:81/x", "https://10.200.0.1:444/x"}) {
        const CommandResult curl = RunCommand(std::string("curl -sk -o /dev/null -w '%{http_code}' --max-time 5 ") + url);
        EXPECT_EQ(curl.output, "426") << url;
    }
}

TEST_F(WebSocketServerTest, BothTlsPortsOfferForwardSecretAeadSuitesOnlyFromOneContextPerStart)
{
    StartServer();
    const auto established = [](uint16_t port, const std::string& options) {
        const CommandResult result = RunCommand("openssl s_client -brief -connect 10.200.0.1:" + std::to_string(port) +
                                                " " + options + " </dev/null 2>&1");
        return result.output.find("CONNECTION ESTABLISHED") != std::string::npos;
    };
    const struct {
        const char* options;
        bool accepted;
    } cases[] = {
        {"-tls1_2 -cipher AES128-SHA", false},                 // static RSA, CBC
        {"-tls1_2 -cipher AES256-GCM-SHA384", false},          // static RSA
        {"-tls1_2 -cipher ECDHE-RSA-AES128-SHA256", false},    // CBC
        {"-tls1_2 -cipher ECDHE-RSA-AES128-GCM-SHA256", true},
        {"-tls1_2 -cipher DHE-RSA-AES256-GCM-SHA384", true},
        {"-tls1_3", true},
    };
    for (uint16_t port : {webfixture::kHttpsPort, uint16_t(444)})
        for (const auto& c : cases)
            EXPECT_EQ(established(port, c.options), c.accepted) << port << " " << c.options;

    // The WebSocket endpoint read its files once, when it started: new connections need them no more.
    const std::string certificate = m_server.Folder() + "/SSL Certificates/server-crt.pem";
    std::filesystem::rename(certificate, certificate + ".away");
    EXPECT_TRUE(established(444, "-tls1_2"));
    EXPECT_TRUE(established(444, "-tls1_3"));
    std::filesystem::rename(certificate + ".away", certificate);
}

/** The server with the browser clients' real peer threads. */
class WebSocketPeerTest : public WebSocketServerTest {
protected:
    void SetUp() override {}
};

TEST_F(WebSocketPeerTest, DeeplyNestedTextsOfALoggedInPanelAreDroppedAndTheServerServesOn)
{
    StartServer({}, false);
    const std::string query = "/x?Authorization=" + LoginPanel();
    // The page's first text waits for its peer, as the page waits for its login.
    ASSERT_TRUE(WaitUntil([] {
        bool ready = false;
        WebrtcPeerThreads().WithPeerThread(webfixture::kP1Client, [&](CThread& thread) {
            ready = static_cast<CWebrtcPeerThread&>(thread).GetConductor() != nullptr;
        });
        return ready;
    }, 10000));
    WebSocketClient panel;
    ASSERT_TRUE(panel.Open(81, ServerAddress(), query));
    const std::string deep = std::string(2000, '[') + std::string(2000, ']');
    for (const std::string& text : {deep, "{\"type\":" + deep + "}", "{\"sdpMid\":" + deep + "}"})
        ASSERT_TRUE(panel.Send(text));
    ASSERT_TRUE(panel.Send("not json"));
    EXPECT_TRUE(WaitForDebug("Received unknown message. [[[[", 1));
    EXPECT_TRUE(WaitForDebug("Received unknown message. not json"));
    EXPECT_EQ(m_debug.Count("Received unknown message. "), 4u);
    EXPECT_EQ(m_debug.Text().find(deep), std::string::npos) << "the text is logged cut";

    // The peer answers a real offer still, and a new connection and a login are served.
    WebSocketClient reloaded;
    ASSERT_TRUE(reloaded.Open(81, ServerAddress(), query));
    ASSERT_TRUE(reloaded.Send(R"({"type":"offer","sdp":"garbage"})"));
    EXPECT_TRUE(WaitForDebug("SdpParseError was: "));
    WebClient web(webfixture::kHttpPort);
    EXPECT_EQ(PostLogin(web, "admin", "").status, 200);
}

} // namespace
