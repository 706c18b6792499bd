// The web server of the hallisto program against what a hostile peer or a logged-in panel may send:
// bodies that once stopped or corrupted the server, bodies sent without a session, a panel
// reaching past its own client, forged log lines, a level-1 administrator and the master label,
// and a TLS context that cannot be built.

#include "common/addresslograte.h"
#include "common/administrationmessages.h"
#include "hallisto/config/configurationdatafile.h"
#include "support/clientsessionserver.h"
#include "support/inprocessserver.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace webhardeningtest {

namespace {

using namespace webfixture;

// The number has to match the client number WithMasterLabel passes to AddTestClient, because the
// test addresses the label through this constant and not through the id AddTestClient returns.
constexpr int kMasterLabel = TestLabelId(4);

WebFixtureOptions WithMasterLabel()
{
    WebFixtureOptions options;
    // The lambda captures nothing, so the options can be returned and called later without
    // referring to locals of this function.
    options.configure = [](CConfigurationDataFile& c) {
        // The label has to exist before its privilege level can be set, and the id returned here
        // is what ties the two calls together.
        const int labelId = AddTestClient(c, {4, 10, u"boss", u"boss", u"pw"});
        c.SetAdministrationPrivilegeLevel(labelId, MASTER_PRIVILEGES);
    };
    return options;
}

// A status of 0 means curl got no HTTP answer, so a dead server or a timeout fails a comparison
// with any real status code.
struct CurlAnswer {
    int status = 0;
    std::string body;
};

/** One request through curl, the body (when any) from a file as sent. */
CurlAnswer Curl(const std::string& token, const std::string& method, const std::string& path,
                const std::string& body = {}, const std::string& more = {})
{
    // Each call has its own folder, so the answer of one request cannot be read as that of
    // another.
    TempDir dir;
    // The body goes to a file and curl prints the status code alone, so the command's output can
    // be turned into a number as it stands.
    std::string arguments = "curl -s --max-time 20 -o " + dir.File("out") + " -w '%{http_code}' -X " + method;
    if (!token.empty())
        arguments += " -H 'Authorization: " + token + "'";
    // The body goes through a file because it holds quotes the shell would interpret, and because
    // the 200000 byte case is longer than Linux allows for one command argument. Form uploads
    // leave it empty and bring their own content type through the extra arguments.
    if (!body.empty()) {
        WriteWholeFile(dir.File("in"), body);
        arguments += " -H 'Content-Type: application/json' --data-binary @" + dir.File("in");
    }
    // The URL is quoted because an & in a query would otherwise end the shell command. The extra
    // arguments are inserted as they are, so the caller does the quoting there.
    const std::string code = RunCommand(arguments + " " + more + " '" + std::string(kHttpUrl) + path + "'").output;
    return {std::atoi(code.c_str()), ReadWholeFile(dir.File("out"))};
}

/** The JSON text is valid (jq reads it). */
bool IsJson(const std::string& text)
{
    TempDir dir;
    WriteWholeFile(dir.File("in.json"), text);
    // With -e, jq also fails on empty input and on a bare null or false, so this suits answers
    // that are objects or arrays.
    return RunCommand("jq -e . " + dir.File("in.json") + " >/dev/null").exitCode == 0;
}

TEST(WebHardeningTest, BodiesThatStoppedOrCorruptedTheServerAreRefused)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const std::string T = PostLogin(client, "admin", "").token;
    const LoginAnswer panel = PostLogin(client, "p1", "pw1", "PLQ");
    ASSERT_FALSE(T.empty());
    ASSERT_EQ(panel.status, 200) << panel.body;
    const std::string P = panel.token;
    // Sessions end after a few idle seconds, so both are kept open while the curl requests run on
    // connections of their own.
    ApiSessionKeeper keepAdmin(T), keepPanel(P);
    // A valid document is stored first, so that the refused update in the table has something it
    // could have overwritten.
    ASSERT_EQ(Curl(T, "PUT", "/api/v1/config/qg", R"({"zoom":3})").status, 204);

    // The result is well-formed JSON with 1001 talks in one selector, so its refusal is about the
    // content and not the syntax. The comma goes before each entry but the first.
    std::string releases = R"({"SELECTOR_ACTIVITY":[{"ID":10000,"ACTIVE_TALKS":[)";
    for (int i = 0; i < 1001; ++i)
        releases += std::string(i ? "," : "") + R"({"ID":10001})";
    releases += "]}]}";
    const std::string p1 = "/api/v1/config/clients/" + std::to_string(kP1Label);
    const struct {
        const std::string& token;
        const char* method;
        std::string path;
        std::string body;
        int status;
    } cases[] = {
        {P, "PUT", p1, R"({"SELECTOR_NAME":"\ud800\u0041"})", 422},
        {T, "PUT", "/api/v1/config/partylines/" + std::to_string(kPartyLine), R"({"SELECTOR_NAME":"\ud800\u0041"})", 422},
        {T, "POST", "/api/v1/config/fixedgroups", R"({"LABEL_CATEGORY":"FIXED_GROUP","SELECTOR_NAME":"\ud800"})", 422},
        {T, "PUT", "/api/v1/config/qg", R"({"zoom":1e400})", 422},
        {T, "PUT", p1, R"({"GEO_MAPPING_LATITUDE":1e400})", 422},
        {T, "PUT", p1, R"({"GEO_MAPPING_LONGITUDE":-180.5})", 422},
        {T, "PUT", "/api/v1/config/system", std::string(200000, '['), 422},
        {T, "POST", "/api/v1/authentication", R"({"LOGIN_NAME":"\ud800"})", 422},
        {P, "DELETE", "/api/v1/status/selectoractivity", releases, 422},
    };
    for (const auto& c : cases) {
        const CurlAnswer answer = Curl(c.token, c.method, c.path, c.body);
        // The body is cut to 60 characters in the message because one of them is 200000 characters
        // long.
        EXPECT_EQ(answer.status, c.status) << c.method << " " << c.path << " " << c.body.substr(0, 60);
    }
    EXPECT_EQ(Curl(T, "GET", "/api/v1/status/system").status, 200) << "the server goes on";
    EXPECT_EQ(Curl(T, "GET", "/api/v1/config/qg").body.find("\"zoom\":3") != std::string::npos, true)
        << "the stored document is kept";
    // The label is read back after the refused coordinates: an overflowed number stored as
    // infinity would be printed as inf, which is not JSON.
    const CurlAnswer label = Curl(T, "GET", p1);
    EXPECT_TRUE(IsJson(label.body)) << label.body.substr(0, 200);
    EXPECT_EQ(label.body.find("inf"), std::string::npos);
}

TEST(WebHardeningTest, BodiesWaitForAdmissionAndUploadsAreStreamed)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    // Refused on the headers: the 60 MB the peer announces are never awaited.
    WebClient raw(kHttpPort);
    // The clock starts before the request is sent, so the limit below covers the whole exchange.
    const auto sent = std::chrono::steady_clock::now();
    // The request carries no Authorization header and stops at the blank line, so the answer has
    // to come from the headers alone.
    const HttpAnswer refused = raw.Exchange("POST /api/v1/resources?type=SOUND_FILES HTTP/1.1\r\nHost: x\r\n"
                                            "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 60000000\r\n\r\n",
                                            false, 30000);
    EXPECT_EQ(refused.status, 401);
    // A body awaited would have run out its 10 s window first.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(10));

    TempDir dir;
    const std::string upload = dir.File("big.wav");
    // 12582912 bytes are 12 MiB. Random content lets the comparison at the end notice a lost,
    // repeated or swapped piece, which a uniform file would hide.
    ASSERT_EQ(RunCommand("head -c 12582912 /dev/urandom > " + upload).exitCode, 0);
    const std::string form = "-F 'data=@" + upload + ";filename=big.wav'";
    // The same upload that succeeds below is refused here for want of a session, so the token is
    // the only difference between the two.
    EXPECT_EQ(Curl("", "POST", "/api/v1/resources?type=SOUND_FILES", {}, form).status, 401);

    WebClient client(kHttpPort);
    const std::string T = PostLogin(client, "admin", "").token;
    ASSERT_FALSE(T.empty());
    std::filesystem::create_directories(server.Folder() + "/Sound Files");
    const CurlAnswer stored = Curl(T, "POST", "/api/v1/resources?type=SOUND_FILES", {}, form);
    EXPECT_EQ(stored.status, 204) << stored.body;
    // With an error code, file_size returns its largest value for an absent file and does not
    // throw, so the expectation fails normally.
    std::error_code error;
    EXPECT_EQ(std::filesystem::file_size(server.Folder() + "/Sound Files/big.wav", error), 12582912u);
    // An equal size does not prove equal content, so cmp compares the bytes. The stored path is
    // quoted for the space in its folder name.
    EXPECT_EQ(RunCommand("cmp " + upload + " '" + server.Folder() + "/Sound Files/big.wav'").exitCode, 0);
}

TEST(WebHardeningTest, APanelActsOnItsOwnClientOnly)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const LoginAnswer panel = PostLogin(client, "p1", "pw1", "PLQ");
    ASSERT_EQ(panel.status, 200) << panel.body;
    const std::string P = panel.token;
    ApiSessionKeeper keep(P);
    const std::string other = std::to_string(kStdLabel);
    const std::string own = std::to_string(kP1Label);
    // In each path the foreign label is the one that acts, and the panel's own label appears at
    // most as the target in the query. The refusal must therefore come from the label in the path.
    for (const std::string& path :
         {"/api/v1/action/selector/" + other + "?talk_on=" + own, "/api/v1/action/dial/" + other + "?destination=" + own + "&sequence=1",
          "/api/v1/status/videostreaming/" + other + "?ON"})
        EXPECT_EQ(Curl(P, "PUT", path).status, 403) << path;
    // The roles are swapped, so the panel's own label acts on the other one. Just 403 is ruled
    // out, since whether the action itself succeeds is not the question here.
    EXPECT_NE(Curl(P, "PUT", "/api/v1/action/selector/" + own + "?talk_on=" + other).status, 403) << "its own keys";
}

TEST(WebHardeningTest, PeerTextNeverForgesLogLinesAndFailedLoginsAreHeldBack)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    // More failures than the address may write lines for, each answered once its delay has passed.
    const auto start = std::chrono::steady_clock::now();
    // Two failures more than the allowance make the limit take effect. The carriage return and
    // line feed in the name would start a new log line if they were written unchanged.
    for (uint32_t i = 0; i < CAddressLogRate::kLinesPerAddress + 2; ++i)
        EXPECT_EQ(PostLogin(client, "evil\r\n[forged]: line", "x").status, 401) << i;
    // Each interval the failures spanned lets a few lines through: one on all but the slowest machine.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The division is cut to a whole number and one is added for the interval already begun, so
    // failures that take less than one interval give 1.
    const int intervals = int(seconds * 1000 / CAddressLogRate::kIntervalMs) + 1;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    std::string log;
    // The log is assigned inside the condition, so the checks below use the very text that ended
    // the wait, or the last one read before the 30 s ran out.
    while (CountOccurrences(log = server.ActivityLog(), "Administrator login rejected") < int(CAddressLogRate::kLinesPerAddress) &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // The two control characters each become a question mark, so the whole name stays within the
    // brackets of one line.
    EXPECT_NE(log.find("[evil??[forged]: line]: Administrator login rejected"), std::string::npos) << log;
    EXPECT_EQ(log.find("\n[forged]"), std::string::npos);
    const int lines = CountOccurrences(log, "Administrator login rejected");
    EXPECT_GE(lines, int(CAddressLogRate::kLinesPerAddress));
    EXPECT_LE(lines, intervals * int(CAddressLogRate::kLinesPerAddress)) << "a few lines per address and interval";
}

TEST(WebHardeningTest, MasterCredentialsAsTypedAndMasterLabelsOutOfALevelOneReach)
{
    WebTestServer server(WithMasterLabel());
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const std::string T = PostLogin(client, "admin", "").token;
    const std::string S = PostLogin(client, "std", "pw").token;
    ASSERT_FALSE(T.empty());
    ASSERT_FALSE(S.empty());
    ApiSessionKeeper keepAdmin(T);
    ApiSessionKeeper keepStd(S);
    const std::string master = "/api/v1/config/clients/" + std::to_string(kMasterLabel);
    // The level-1 session tries to disable the master label, to change how it authenticates and to
    // change its type.
    for (const char* body : {R"({"LABEL_DISABLED":"ON"})", R"({"USE_DOMAIN_AUTHENTICATION":"ON"})",
                             R"({"LABEL_TYPE":"PLQ_LINUX"})"})
        EXPECT_EQ(Curl(S, "PUT", master, body).status, 403) << body;
    // Logging in with the old password also shows that none of the refused changes took effect.
    EXPECT_EQ(PostLogin(client, "boss", "pw").status, 200) << "the master still logs in";

    // The new password begins with a space, and the login below has to send that space too.
    EXPECT_EQ(Curl(T, "PUT", "/api/v1/config/system", R"({"SYSTEM_ADMINISTRATOR_LOGIN_PASSWORD":" Secret-1"})").status, 204);
    // The empty password worked at the start of the test, so its refusal proves that the change
    // was stored.
    EXPECT_EQ(PostLogin(client, "admin", "").status, 401) << "no empty password";
    EXPECT_EQ(PostLogin(client, "admin", " Secret-1").status, 200);
}

TEST(WebHardeningTest, HttpServesAloneWhenTheTlsContextCannotBeBuilt)
{
    WebTestServer server;
    // The file is spoilt before the start, so the first attempt to build the TLS context already
    // meets it.
    WriteWholeFile(server.CertificateFile("dh2048.pem"), "not parameters\n");
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTP connections ...  IP Address: 10.200.0.1:8080"));
    ASSERT_TRUE(server.Process().WaitForErrors("HTTPS not started, HTTP serves alone"));
    // The pause gives a repeated attempt time to show itself: a server that kept trying would
    // write the message again and the count would exceed one.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(CountOccurrences(server.Process().Errors(), "HTTPS not started, HTTP serves alone"), 1);
    EXPECT_EQ(RunCommand("ss -ltn").output.find(":8443"), std::string::npos);
    WebClient client(kHttpPort);
    EXPECT_EQ(PostLogin(client, "admin", "").status, 200);
}

} // namespace

} // namespace webhardeningtest
