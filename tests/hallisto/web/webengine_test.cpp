// The HTTP engine and the request road over real sockets: dispatch and path rules, limits,
// keep-alive, the worker pool, the result-code table, the CORS headers and admission by session.

#include "hallisto/web/baseapiresource.h"
#include "hallisto/web/httpserver.h"
#include "hallisto/web/webpaths.h"
#include "support/rawtcpclient.h"
#include "support/tempdir.h"
#include "support/webclient.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <thread>
#include <vector>

namespace {

// Most tests start an in-process CHttpServer on one fixed port, mount small stub resources on it
// and send it requests over sockets. The plain stubs echo what the server handed them, path info
// and body size, or return a code picked by the query, so an answer shows which resource ran and
// on what input. The blocking stubs hold their thread until a promise is fulfilled, and tests wait
// on their entry counter before they assert. A promise can be fulfilled once only, so a test that
// releases a stub must put a new promise in place before TearDown releases it again. API sessions
// live outside the fixture and are cleared before and after each test.
constexpr uint16_t kPort = 8080;

/** Answers the result code named by the query "code" (0 with the body "ok" without it), at a fixed level. */
class CodeResource : public CBaseApiResource {
public:
    explicit CodeResource(uint8_t level) : m_level(level) {}

protected:
    // The method is ignored, so where the admission test sees GET pass and PUT fail on one path,
    // the difference comes from the session and not from this resource.
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return m_level; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t) override
    {
        return Answer(request, response);
    }
    ApiResultCode HandlePutRequest(const ApiRequest& request, ApiResponse& response, int16_t) override
    {
        return Answer(request, response);
    }
    ApiResultCode HandlePostRequest(const ApiRequest& request, ApiResponse& response, int16_t) override
    {
        return Answer(request, response);
    }
    ApiResultCode HandleDeleteRequest(const ApiRequest& request, ApiResponse& response, int16_t) override
    {
        return Answer(request, response);
    }

private:
    // All four handlers end here, so the body does not tell which method ran. A POST of 3 bytes to
    // /none/x gives "ok /x 3"; with no path info the two separators stand side by side, as in "ok
    // 0".
    static ApiResultCode Answer(const ApiRequest& request, ApiResponse& response)
    {
        // A code is returned before anything is written, so a body seen with it comes from the
        // server's own table. The number is not range-checked, which lets tests send -1, and
        // std::stoi throws on text such as "not-a-number", which is how a test makes a handler
        // raise.
        if (const std::string* code = request.GetParameter("code"))
            return std::stoi(*code);
        response.Write("ok " + request.pathInfo + " " + std::to_string(request.body.size()));
        return API_RESULT_OK_TEXT;
    }
    uint8_t m_level;
};

/** The same answers on the I/O thread that read the request. */
class IoThreadResource : public CodeResource {
public:
    IoThreadResource() : CodeResource(kAccessLevelNone) {}

protected:
    // Every request qualifies, so this resource still answers when all the workers are blocked.
    bool NeverWaits(ApiMethod, const ApiRequest&) const override { return true; }
};

/** GET blocks until released: a handler that waits must not stall the others. */
class BlockingResource : public CBaseApiResource {
public:
    std::promise<void> release;
    // A shared future lets several handlers wait on the one promise. It must be declared after
    // release, since members are initialised in declaration order. It stays tied to the first
    // promise: once that is fulfilled, later GETs pass straight through, even after release has
    // been replaced.
    std::shared_future<void> released = release.get_future().share();
    // Counts every entry since construction and never goes down, so it is a total and not the
    // number waiting now.
    std::atomic<int> entered{0};

protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return kAccessLevelNone; }
    ApiResultCode HandleGetRequest(const ApiRequest&, ApiResponse&, int16_t) override
    {
        // Counted before the wait, so a test that sees the count knows the handler already
        // occupies its thread.
        ++entered;
        released.wait();
        return API_RESULT_NO_CONTENT;
    }
};

/** The same blocking GET, declared long: it runs on the lane for long requests. */
class LongResource : public BlockingResource {
protected:
    bool IsLong(ApiMethod, const ApiRequest&) const override { return true; }
};

/** Requests to a blocking resource, each on a connection of its own, until `running` of them have entered it. */
class BlockedRequests {
public:
    // Returns once the resource's entry count reaches running, which may be less than count when
    // some requests have to queue. It has no timeout: running must not exceed what the server can
    // run at once. The count is a total, so the resource should not have been entered before.
    BlockedRequests(const std::string& path, int count, BlockingResource& resource, int running) : m_resource(resource)
    {
        for (int i = 0; i < count; ++i) {
            // Each client is held by pointer so that the reference its task captures stays valid
            // while the vector grows.
            m_clients.push_back(std::make_unique<WebClient>(kPort));
            // The async policy gives each request a thread of its own; a deferred one would not be
            // sent until its answer was asked for, and the wait below would never end. The path is
            // copied into the task because the parameter may not outlive it.
            m_answers.push_back(
                std::async(std::launch::async, [&client = *m_clients.back(), path] { return client.Request("GET", path).status; }));
        }
        while (resource.entered.load() < running)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Call it before the object is destroyed: the futures' destructors wait for their requests,
    // which cannot finish while the resource blocks.
    void ReleaseAndExpectAnswered()
    {
        m_resource.release.set_value();
        // A fresh promise, because TearDown fulfils release once more and a second set_value on
        // the same promise throws. The handlers are not blocked again, since they wait on the
        // future of the first one.
        m_resource.release = std::promise<void>();
        for (auto& answer : m_answers)
            EXPECT_EQ(answer.get(), 204);
    }

private:
    BlockingResource& m_resource;
    std::vector<std::unique_ptr<WebClient>> m_clients;
    // Declared after the clients so that it is destroyed first: a future from std::async waits for
    // its task, which still uses its client.
    std::vector<std::future<int>> m_answers;
};

/** Only GET is served, for everyone. */
class GetOnlyResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return kAccessLevelNone; }
    // The other methods are left to the base class, which answers them 404. The two bytes written
    // here are the length the HEAD test expects.
    ApiResultCode HandleGetRequest(const ApiRequest&, ApiResponse& response, int16_t) override
    {
        response.Write("{}");
        return API_RESULT_OK_JSON;
    }
};

// Gives each test its own server, document root and stubs, with no sessions left from the test
// before. The worker counts and paths set here are numbers and names the tests rely on.
class WebEngineTest : public testing::Test {
protected:
    void SetUp() override
    {
        ClearApiSessions();
        std::filesystem::create_directories(m_root.File("pages/css"));
        WriteWholeFile(m_root.File("pages/css/site.css"), "body{}");
        // Lies beside the document root, not in it, as the target for the paths and the link that
        // try to leave it.
        WriteWholeFile(m_root.File("secret.txt"), "secret");
        std::filesystem::create_symlink(m_root.File("secret.txt"), m_root.File("pages/link.txt"));
        WebServerConfiguration configuration;
        configuration.httpPort = kPort;
        configuration.documentRoot = m_root.File("pages");
        // Four workers and two long workers: the tests block exactly four requests to occupy every
        // worker, and send four long ones to see two run and two wait.
        configuration.workerThreads = 4;
        configuration.longWorkerThreads = 2;
        m_server.SetConfiguration(configuration);
        m_server.AddResource(&m_none, "/none");
        m_server.AddResource(&m_level0, "/level0");
        m_server.AddResource(&m_level1, "/level1");
        m_server.AddResource(&m_level2, "/level2");
        // Registered after its parent /none, so the dispatch test shows that the length of the
        // path decides between them.
        m_server.AddResource(&m_nested, "/none/deeper");
        m_server.AddResource(&m_getOnly, "/getonly");
        m_server.AddResource(&m_blocking, "/block");
        m_server.AddResource(&m_long, "/long");
        m_server.AddResource(&m_ioThread, "/io");
        // Takes what neither another resource nor a file in the document root answers, with the
        // whole path as its path info.
        m_server.AddResource(&m_root404, "/");
        std::string error;
        ASSERT_TRUE(m_server.Start(error)) << error;
    }
    void TearDown() override
    {
        // Both stubs are released before the server stops, so that a test that failed midway
        // leaves no handler waiting for ever.
        m_blocking.release.set_value();
        m_long.release.set_value();
        m_server.Stop();
        ClearApiSessions();
    }

    // Opens a new connection for each call. An empty token sends no Authorization header at all,
    // which the server reports as missing authentication and not as invalid.
    HttpAnswer Get(const std::string& target, const std::string& token = {})
    {
        WebClient client(kPort);
        return token.empty() ? client.Request("GET", target) : client.Request("GET", target, {{"Authorization", token}});
    }

    TempDir m_root;
    // The stubs are registered by address and declared after the server, so they are destroyed
    // before it; TearDown therefore has to stop the server first.
    CHttpServer m_server;
    // A lower number is the stricter level: the standard session of the admission test is refused
    // at level 0 and admitted at 1 and 2.
    CodeResource m_none{kAccessLevelNone}, m_level0{0}, m_level1{1}, m_level2{2}, m_nested{kAccessLevelNone};
    CodeResource m_root404{kAccessLevelNone};
    GetOnlyResource m_getOnly;
    BlockingResource m_blocking;
    LongResource m_long;
    IoThreadResource m_ioThread;
};

TEST(WebPathsTest, PlainNamesAndRequestTargets)
{
    // The longest name accepted: 255 characters pass and 256 do not.
    const std::string longest(255, 'a');
    // The name with a NUL is built with its length, 3; from a plain literal it would end at "a"
    // and count as a good name. Spaces are allowed, while control characters, DEL and both kinds
    // of slash are not, and of the names made of dots only "." and ".." are refused.
    const struct {
        std::string name;
        bool plain;
    } names[] = {{"logo.png", true}, {"a b.wav", true}, {longest, true}, {longest + "a", false}, {"", false},
                 {".", false},      {"..", false},     {"...", true},   {"a/b", false},        {"a\\b", false},
                 {std::string("a\0b", 3), false},       {"tab\there", false}, {"del\x7f", false}};
    for (const auto& c : names)
        EXPECT_EQ(IsPlainName(c.name), c.plain) << c.name;

    std::string path;
    ApiRequest::NameValues query;
    // The path and the query values are decoded, and a repeated key keeps both its values in
    // order: x=1, x=two words, then y=/, three entries in all.
    ASSERT_TRUE(ParseRequestTarget("/a%20b/c?x=1&x=two+words&y=%2F", path, query));
    EXPECT_EQ(path, "/a b/c");
    ASSERT_EQ(query.size(), 3u);
    EXPECT_EQ(query[1].second, "two words");
    EXPECT_EQ(query[2].second, "/");
    // The rules apply to the decoded text, so %2e%2e is refused like "..", and %5c like a
    // backslash. A target without a leading slash and an escape that is not hexadecimal are
    // refused too.
    for (const char* refused : {"/a/../b", "/..", "/a/%2e%2e/b", "/a%00b", "/a%5cb", "/a\\b", "relative", "/bad%zz"})
        EXPECT_FALSE(ParseRequestTarget(refused, path, query)) << refused;
}

TEST_F(WebEngineTest, DispatchPathInfoDocumentRootAndFallback)
{
    EXPECT_EQ(Get("/none").body, "ok  0");
    EXPECT_EQ(Get("/none/x/y").body, "ok /x/y 0");
    EXPECT_EQ(Get("/none/deeper/z").body, "ok /z 0") << "the longest registered path wins";
    // The text begins with /none, but the segment goes on, so the request falls to the resource at
    // "/".
    EXPECT_EQ(Get("/nonesuch").body, "ok /nonesuch 0") << "a path is matched by whole segments";

    // A file in the document root is served although a resource is registered at "/", which would
    // otherwise have echoed the path.
    const HttpAnswer css = Get("/css/site.css");
    EXPECT_EQ(css.status, 200);
    EXPECT_EQ(css.body, "body{}");
    EXPECT_EQ(css.Header("Content-Type"), "text/css");
    EXPECT_EQ(Get("/link.txt").body, "ok /link.txt 0") << "a link out of the document root is not served";
    EXPECT_EQ(Get("/missing.html").body, "ok /missing.html 0");

    // A 400 here, and not the "ok" of the resource at "/", shows that a bad target is refused
    // before dispatch.
    for (const char* refused : {"/css/../../secret.txt", "/none/%2e%2e/x", "/a%00b", "/a%5Cb"})
        EXPECT_EQ(Get(refused).status, 400) << refused;
}

TEST_F(WebEngineTest, LimitsKeepAliveAndBlockingHandlers)
{
    std::string admin;
    ASSERT_GE(CreateApiSession("Administrator", false, -1, 0, 3500, admin), 0);
    const std::pair<std::string, std::string> session{"Authorization", admin};
    WebClient client(kPort);
    // Exactly at the limit of 1048576 bytes; one byte more, below, is refused and ends the
    // connection.
    EXPECT_EQ(client.Request("POST", "/level0", {session}, std::string(kDefaultMaxBodyBytes, 'b')).body, "ok  1048576");
    EXPECT_EQ(client.Request("GET", "/level0", {session}).status, 200) << "the connection is kept";
    const HttpAnswer tooLarge = client.Request("POST", "/level0", {session}, std::string(kDefaultMaxBodyBytes + 1, 'b'));
    EXPECT_EQ(tooLarge.status, 413);
    EXPECT_EQ(tooLarge.Header("Connection"), "close");
    // Without a session a body stays small.
    WebClient anonymous(kPort);
    // The resource needs no session, but the limit still depends on having one: 4096 bytes pass
    // and 4097 do not.
    EXPECT_EQ(anonymous.Request("POST", "/none", {}, std::string(4096, 'b')).body, "ok  4096");
    EXPECT_EQ(anonymous.Request("POST", "/none", {}, std::string(4097, 'b')).status, 413);

    WebClient large(kPort);
    // The filler's value alone is as long as the header limit, so its name and the request line
    // take the header over it.
    EXPECT_EQ(large.Request("GET", "/none", {{"X-Filler", std::string(kMaxHeaderBytes, 'h')}}).status, 431);

    // A body announced above the limit with Expect is refused before it is sent.
    WebClient expecting(kPort);
    const HttpAnswer early = expecting.Exchange("PUT /none HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n"
                                                "Content-Length: 2000000\r\n\r\n");
    EXPECT_EQ(early.status, 413);

    WebClient blocked(kPort);
    auto pending = std::async(std::launch::async, [&] { return blocked.Request("GET", "/block").status; });
    // Without this wait the next GET could be answered before the handler blocks, and the check
    // would prove nothing.
    while (m_blocking.entered.load() == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(Get("/none").status, 200) << "a waiting handler stalls nothing else";
    m_blocking.release.set_value();
    // Replaced so that TearDown can fulfil it again.
    m_blocking.release = std::promise<void>();
    EXPECT_EQ(pending.get(), 204);
}

TEST_F(WebEngineTest, ResultCodesBecomeStatusTypeAndMessage)
{
    constexpr const char* kJson = "application/json;charset=utf-8";
    // Codes with a success status have an empty body because the stub returns before it writes.
    // Numbers with no entry of their own, such as 29, 52 and -1, become a 500 with "Status Code
    // Undefined". Codes 32, 34 and 40 send their message as plain text, the other failures as
    // JSON.
    const struct {
        int code;
        int status;
        std::string type;
        std::string body;
    } cases[] = {
        {0, 200, kJson, ""},
        {1, 200, "text/plain", ""},
        {2, 200, "multipart/mixed;boundary=***_Multipart-Boundary-Delimiter_***", ""},
        {3, 200, "application/force-download", ""},
        {4, 204, "text/plain", ""},
        {5, 200, "image/gif", ""},
        {9, 200, "text/html", ""},
        {12, 200, kJson, R"({"MESSAGE":"Restarting"})"},
        {13, 401, kJson, R"({"MESSAGE":"Login rejected due to invalid Login Name and/or Password."})"},
        {19, 403, kJson, R"({"MESSAGE":"Request rejected due to insufficent administrative priveleges."})"},
        {22, 404, kJson, R"({"MESSAGE":"The requested HTTP method is not supported for this API."})"},
        {24, 400, kJson, R"({"MESSAGE":"The requested URL does not conform to the requirements for this API."})"},
        {28, 422, kJson, R"({"MESSAGE":"Malformed or missing JSON Field"})"},
        {29, 500, kJson, R"({"MESSAGE":"Status Code Undefined"})"},
        {31, 500, kJson, R"({"MESSAGE":"Status Code Undefined"})"},
        {32, 422, "text/plain", "The provided form-data content does not conform to the requirements for this API."},
        {34, 422, "text/plain", "One or more of the requested URL parameters is invalid for this API."},
        {36, 400, kJson, R"({"MESSAGE":"The requested file cannot be found."})"},
        {37, 500, kJson, R"({"MESSAGE":"Status Code Undefined"})"},
        {40, 422, "text/plain", "The system failed to create the certificate request."},
        {42, 503, kJson, R"({"MESSAGE":"Maximum number of login sessions reached; try again later."})"},
        {43, 422, kJson, R"({"MESSAGE":"The label table of this category is full."})"},
        {45, 429, kJson, R"({"MESSAGE":"Login refused for now after failed logins; try again later."})"},
        {46, 413, kJson, R"({"MESSAGE":"The JSON object holds more members than this resource has keys."})"},
        {47, 507, kJson,
         R"({"MESSAGE":"The upload quota of this folder or login is reached, or the disk keeps its free space for the configuration."})"},
        {48, 503, kJson,
         R"({"MESSAGE":"Restart refused: the configuration data file cannot be written at present, and a restart would lose the changes since its last save."})"},
        {49, 429, kJson, R"({"MESSAGE":"The files this login's requests name were read as often as a minute allows; try again later."})"},
        {50, 422, kJson, R"({"MESSAGE":"A picture the request names is larger than 256 MiB: such a file is summed for no one."})"},
        {51, 409, kJson, R"({"MESSAGE":"A picture the request names was replaced each time it was summed; send the request again."})"},
        {52, 500, kJson, R"({"MESSAGE":"Status Code Undefined"})"},
        {-1, 500, kJson, R"({"MESSAGE":"Status Code Undefined"})"},
    };
    WebClient client(kPort);
    for (const auto& c : cases) {
        const HttpAnswer answer = client.Request("GET", "/none?code=" + std::to_string(c.code));
        EXPECT_EQ(answer.status, c.status) << c.code;
        EXPECT_EQ(answer.Header("Content-Type"), c.type) << c.code;
        EXPECT_EQ(answer.body, c.body) << c.code;
        // Checked for failures too: without this header a browser would keep the error from a page
        // of another origin.
        EXPECT_EQ(answer.Header("Access-Control-Allow-Origin"), "*") << c.code;
    }
    const HttpAnswer head = client.Request("HEAD", "/none?code=25");
    EXPECT_EQ(head.status, 404);
    EXPECT_EQ(head.Header("Content-Type"), kJson);
    EXPECT_EQ(head.Header("Content-Length"), "0");
}

TEST_F(WebEngineTest, PreflightMethodsAndDefaults)
{
    WebClient client(kPort);
    // No session is sent although /level0 demands one: a preflight is answered before admission,
    // and the headers it asks for are echoed back.
    const HttpAnswer preflight =
        client.Request("OPTIONS", "/level0", {{"Access-Control-Request-Headers", "authorization, content-type"}});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Origin"), "*");
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Methods"), "GET, PUT, POST, DELETE, OPTIONS");
    EXPECT_EQ(preflight.Header("Access-Control-Allow-Headers"), "authorization, content-type");

    const HttpAnswer put = client.Request("PUT", "/getonly");
    EXPECT_EQ(put.status, 404);
    EXPECT_EQ(put.body, R"({"MESSAGE":"The requested HTTP method is not supported for this API."})");
    // Treated like the unknown method PATCH below: a 500, where a known method the resource does
    // not serve gets a 404.
    EXPECT_EQ(client.Request("get", "/getonly").status, 500) << "methods are case-sensitive";
    EXPECT_EQ(client.Request("PATCH", "/getonly").body, R"({"MESSAGE":"Status Code Undefined"})");
    const HttpAnswer head = client.Request("HEAD", "/getonly");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.Header("Content-Length"), "2") << "HEAD runs the GET handler and sends no body";
}

TEST_F(WebEngineTest, SessionsAreAdmittedByLevelAndKind)
{
    std::string admin, standard, panel;
    ASSERT_GE(CreateApiSession("Administrator", false, -1, 0, 3500, admin), 0);
    ASSERT_GE(CreateApiSession("std", false, 1, 1, 3500, standard), 0);
    ASSERT_GE(CreateApiSession("p1", true, -1, 0, 3500, panel), 0);

    const std::string missing = R"({"MESSAGE":"Request rejected due to missing authentication."})";
    const std::string invalid = R"({"MESSAGE":"Request rejected due to invalid authentication."})";
    EXPECT_EQ(Get("/level2").body, missing);
    // The header's value must be the token itself. A prefix, one character more or one character
    // less all make it invalid.
    EXPECT_EQ(Get("/level2", "Bearer " + admin).body, invalid);
    EXPECT_EQ(Get("/level2", admin + "0").body, invalid);
    EXPECT_EQ(Get("/level2", admin.substr(1)).status, 401);

    // Status by resource level, session and method.
    const struct {
        const char* path;
        // References, not copies: the failure message below names the session by comparing
        // addresses with the variables above.
        const std::string& token;
        int get, put, post, del;
    } cases[] = {
        {"/level0", admin, 200, 200, 200, 200},    {"/level0", standard, 403, 403, 403, 403},
        {"/level1", standard, 200, 200, 200, 200}, {"/level2", standard, 200, 200, 200, 200},
        {"/level0", panel, 200, 403, 403, 403},    {"/level1", panel, 200, 403, 403, 403},
        {"/level2", panel, 200, 200, 200, 200},
    };
    WebClient client(kPort);
    for (const auto& c : cases) {
        // Both arrays must keep the same order, since one index pairs a method with its expected
        // status. A panel session may only read at levels 0 and 1, but may use every method at
        // level 2.
        const int statuses[] = {c.get, c.put, c.post, c.del};
        const char* methods[] = {"GET", "PUT", "POST", "DELETE"};
        for (int m = 0; m < 4; ++m)
            EXPECT_EQ(client.Request(methods[m], c.path, {{"Authorization", c.token}}).status, statuses[m])
                << c.path << " " << methods[m] << " " << (&c.token == &admin ? "admin" : &c.token == &panel ? "panel" : "std");
    }
}

TEST_F(WebEngineTest, AHandlerThatRaisesIsAnswered500AndTheServerGoesOn)
{
    WebClient client(kPort);
    const HttpAnswer failed = client.Request("GET", "/none?code=not-a-number");
    EXPECT_EQ(failed.status, 500);
    // The text of the exception is not sent, only a fixed message.
    EXPECT_EQ(failed.body, R"({"MESSAGE":"The request failed on the server."})");
    EXPECT_EQ(client.Request("GET", "/none").body, "ok  0") << "on the same connection";

    // The same on an I/O thread, while every worker waits: nothing it raises leaves the thread.
    BlockedRequests blocked("/block", 4, m_blocking, 4);
    WebClient io(kPort);
    // The four blocked requests hold all four workers, so this answer can only come from the I/O
    // thread.
    EXPECT_EQ(io.Request("GET", "/io?code=not-a-number").status, 500);
    EXPECT_EQ(io.Request("POST", "/io", {}, "abc").body, "ok  3") << "answered with every worker busy";
    blocked.ReleaseAndExpectAnswered();
}

TEST_F(WebEngineTest, LongRequestsTakeTheirOwnLaneAndNeverTheWorkers)
{
    // Twice as many long requests as their lane has workers: two run, two wait for the lane.
    BlockedRequests readers("/long", 4, m_long, 2);
    WebClient other(kPort);
    EXPECT_EQ(other.Request("PUT", "/none", {}, "abc").body, "ok  3") << "a worker answers beside the waiting lane";
    EXPECT_EQ(other.Request("GET", "/css/site.css").body, "body{}");
    // The counter is a total, so 2 means that the other two requests have not entered at all.
    EXPECT_EQ(m_long.entered.load(), 2) << "no more long requests at once than the lane has workers";
    readers.ReleaseAndExpectAnswered();
    // Once released, the first two leave the lane and the waiting two pass through without
    // blocking. Every answer has been received by now, so the count is final.
    EXPECT_EQ(m_long.entered.load(), 4);
}

TEST_F(WebEngineTest, ABodyThatStallsIsCutAfterItsWindow)
{
    RawTcpClient slow;
    ASSERT_TRUE(slow.Connect(kPort, ServerTestAddress()));
    std::string admin;
    ASSERT_GE(CreateApiSession("Administrator", false, -1, 0, 3500, admin), 0);
    // The session matters: without it the request would be refused on its headers and the body's
    // window never tested. Only 1000 of the announced 100000 bytes are sent, well short of the 16
    // KiB the window demands.
    const std::string start = "PUT /level0 HTTP/1.1\r\nHost: x\r\nAuthorization: " + admin +
                              "\r\nContent-Length: 100000\r\n\r\n" + std::string(1000, 'b');
    // Taken before the send, so the time measured covers the whole window. The bounds of 9 and 12
    // s leave room on both sides of its 10 s.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(slow.Send(std::vector<uint8_t>(start.begin(), start.end())));
    EXPECT_TRUE(slow.WaitClosed(12000)) << "16 KiB did not arrive within 10 s";
    EXPECT_GE(std::chrono::steady_clock::now() - sent, std::chrono::seconds(9)) << "the window runs whole";
}

TEST_F(WebEngineTest, AdmissionPrecedesTheBodyAndConnectionsFromOneAddressAreCapped)
{
    // Refused on its headers: the announced body is neither awaited nor read.
    WebClient refused(kPort);
    const auto sent = std::chrono::steady_clock::now();
    const HttpAnswer early =
        refused.Exchange("PUT /level0 HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", false, 30000);
    EXPECT_EQ(early.status, 401);
    EXPECT_EQ(early.Header("Connection"), "close");
    // A body awaited would have run out its 10 s window first.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));
    std::string admin;
    ASSERT_GE(CreateApiSession("Administrator", false, -1, 0, 3500, admin), 0);
    WebClient admitted(kPort);
    EXPECT_EQ(admitted.Request("PUT", "/level0", {{"Authorization", admin}}, std::string(5000, 'b')).body, "ok  5000");
    refused.Close();

    // Must equal the server's cap for one address: with fewer connections the extra one would end
    // none of them.
    constexpr int kPerAddress = 128;
    std::vector<std::unique_ptr<RawTcpClient>> held;
    for (int i = 0; i < kPerAddress; ++i) {
        held.push_back(std::make_unique<RawTcpClient>());
        ASSERT_TRUE(held.back()->Connect(kPort, ServerTestAddress())) << i;
    }
    RawTcpClient over;
    ASSERT_TRUE(over.Connect(kPort, ServerTestAddress()));
    // At its cap an address makes room for its newcomer by ending its own oldest connection.
    EXPECT_TRUE(held.front()->WaitClosed(3000)) << "one more from the same address ends its oldest";
    // The newcomer is the one kept; it stays open although it has sent nothing.
    EXPECT_FALSE(over.WaitClosed(100));
    held.clear();
    // The server sees the closes as they arrive; a new connection is served again.
    int status = 0;
    // Up to 100 tries, 20 ms apart, since a try may come before the server has noticed enough
    // closes. Each uses a new connection, because it is the admission of one that is tested.
    for (int tries = 0; tries < 100 && status != 200; ++tries) {
        WebClient again(kPort);
        status = again.Request("GET", "/none", {}, {}, 1000).status;
        if (status != 200)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(status, 200);
}

} // namespace
