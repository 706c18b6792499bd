// The hallisto program's web server on the web fixture, driven as browsers and operators would:
// curl, openssl and ss beside the test's own HTTP client.

#include "common/administrationmessages.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/credentiallines.h"
#include "hallisto/core/mainwindow.h"
#include "support/clientsessionserver.h"
#include "support/inprocessserver.h"
#include "support/testconsole.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace {

using namespace webfixture;

// The console logins of the shared rate test connect here, beside the REST logins on the HTTP
// port.
constexpr uint16_t kDataPort = 1000;

std::string Listening()
{
    return RunCommand("ss -ltn").output;
}

std::string Curl(const std::string& arguments)
{
    // Just the body comes back unless the arguments ask for more. A failed request gives an empty
    // string, which differs from the messages the tests expect. The arguments reach the shell as
    // written, so callers quote them.
    return RunCommand("curl -s --max-time 10 " + arguments).output;
}

/** A field of a JSON text, through jq. */
std::string Jq(const std::string& json, const std::string& filter)
{
    TempDir dir;
    WriteWholeFile(dir.File("in.json"), json);
    // Raw output drops the quotes around a plain string, and compact output puts objects and
    // arrays on one line, so results can be compared with short literals. The filter stands in
    // single quotes and must not contain one. Text jq cannot parse gives an empty result.
    std::string output = RunCommand("jq -r -c '" + filter + "' " + dir.File("in.json")).output;
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

std::string DebugLogs(const std::string& folder)
{
    std::string text;
    // Each file is added twice, once decoded from UTF-16 and once as raw bytes, so a search finds
    // a token in either encoding.
    for (const std::string& file : ListFiles(folder + "/Debug Logs"))
        text += ReadUtf16File(file) + ReadWholeFile(file);
    return text;
}

// The steps share one server and build on each other: sessions opened early are later expired,
// pushed out or logged out, and each token collected on the way is looked for in the logs at the
// end.
TEST(WebServerTest, ServesTheApiOverHttpAndHttps)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    // The sockets are listed only after both ready messages, as a listing taken earlier could miss
    // a port that is still being opened.
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTPS connections ...  IP Address: 10.200.0.1:8443"));
    EXPECT_TRUE(server.Process().WaitForOutput("Server ready for HTTP connections ...  IP Address: 10.200.0.1:8080"));
    const std::string listening = Listening();
    EXPECT_NE(listening.find("0.0.0.0:8080"), std::string::npos) << listening;
    EXPECT_NE(listening.find("0.0.0.0:8443"), std::string::npos) << listening;
    // With its input at an end, openssl leaves after the handshake, so the exit code tells whether
    // the protocol version was accepted.
    EXPECT_EQ(RunCommand("openssl s_client -connect 10.200.0.1:8443 -tls1_2 </dev/null").exitCode, 0);
    EXPECT_NE(RunCommand("openssl s_client -connect 10.200.0.1:8443 -tls1_1 </dev/null").exitCode, 0);

    const std::string status = std::string(kHttpUrl) + "/api/v1/status/system";
    // A browser sends its preflight without credentials, so this has to succeed with no token, and
    // the headers asked for must be named in the answer.
    const std::string preflight =
        Curl("-i -X OPTIONS -H 'Access-Control-Request-Headers: authorization, content-type' " + status);
    EXPECT_NE(preflight.find("HTTP/1.1 204"), std::string::npos) << preflight;
    EXPECT_NE(preflight.find("Access-Control-Allow-Headers: authorization, content-type"), std::string::npos);
    const std::string missing = R"({"MESSAGE":"Request rejected due to missing authentication."})";
    EXPECT_EQ(Curl(status), missing);
    // The -k option makes curl accept a certificate it cannot verify. The same message is expected
    // over both protocols.
    EXPECT_EQ(Curl("-k " + std::string(kHttpsUrl) + "/api/v1/status/system"), missing);

    // Administrator logins.
    WebClient client(kHttpPort);
    std::vector<std::string> issued;
    const LoginAnswer admin = PostLogin(client, "admin", "");
    ASSERT_EQ(admin.status, 200) << admin.body;
    issued.push_back(admin.token);
    // This second session is deliberately left without a keeper or further requests, so that its
    // expiry can be checked later. The time is taken after the login, so a wait counted from it
    // covers the whole timeout.
    const std::string idle = PostLogin(client, "admin", "").token;
    const auto idleSince = std::chrono::steady_clock::now();
    issued.push_back(idle);
    // keys_unsorted keeps the order of the document, so the comparison fixes the order of the
    // fields as well as their names.
    EXPECT_EQ(Jq(admin.body, "keys_unsorted | join(\",\")"),
              "DISPLAY_NAME,ACCESS_LEVEL,AUTHORIZATION,SERVER_VERSION,ALLOW_RESTART_SYSTEM,ALLOW_FORCE_FAILOVER,"
              "ALLOW_PASSWORD_DISPLAY,ALLOW_SYSTEM_SETTINGS_CHANGES,ALLOW_CLIENT_DELETION,SUPPORTS_FAILOVER,"
              "SUPPORTS_KELVO_TRUNKING,SUPPORTS_DELEC_TRUNKING,SUPPORTS_SNMP,SUPPORTS_GEO_MAPPING,"
              "SUPPORTS_USER_INFERFACE_SETTINGS,SUPPORTS_KELVO_TELEPHONE_INTERFACE,SUPPORTS_SIP_SERVER,"
              "SUPPORTS_AUDIO_ENCRYPTION,SUPPORTS_TIF_VU_METERS,SUPPORTS_PLQ4WEBRTC,SUPPORTS_PLQ4WEBRTC_VIDEO,"
              "CONNECTION_TIMEOUT_IN_MS");
    // A token is three groups of 15 lowercase hexadecimal digits joined by dots, 47 characters in
    // all.
    EXPECT_TRUE(std::regex_match(admin.token, std::regex("^[0-9a-f]{15}(\\.[0-9a-f]{15}){2}$")));
    EXPECT_EQ(Jq(admin.body, "[.ACCESS_LEVEL, .CONNECTION_TIMEOUT_IN_MS, .DISPLAY_NAME]"), "[0,3500,\"Administrator\"]");
    const std::string T = admin.token;
    // The optional lets the keeper be ended before the logout further down, while the session
    // stays open through the checks in between.
    std::optional<ApiSessionKeeper> keepT(std::in_place, T);

    const struct {
        std::string name, password, body;
        int status;
    } refusals[] = {
        {"admin", "wrong", R"({"MESSAGE":"Login rejected due to invalid Login Name and/or Password."})", 401},
        {"none", "pw", R"({"MESSAGE":"Login rejected due to no administrative priveleges."})", 401},
    };
    for (const auto& r : refusals) {
        const LoginAnswer answer = PostLogin(client, r.name, r.password);
        EXPECT_EQ(answer.status, r.status) << r.name;
        EXPECT_EQ(answer.body, r.body) << r.name;
    }
    // The first body is valid JSON without the needed fields and the second is not JSON at all.
    // Both must get the same answer.
    for (const char* body : {"{}", "x"}) {
        const HttpAnswer answer = client.Request("POST", "/api/v1/authentication", {}, body);
        EXPECT_EQ(answer.status, 422) << body;
        EXPECT_EQ(answer.body, R"({"MESSAGE":"Malformed or missing JSON Field"})");
    }
    // The path is judged before the login: one segment too many gives 400 and not the refusal a
    // login would get.
    EXPECT_EQ(client.Request("POST", "/api/v1/authentication/x", {}, R"({"LOGIN_NAME":"admin"})").status, 400);
    // Both names log in at access level 1, without the rights to restart the system or delete
    // clients.
    for (const char* name : {"std", "diag"}) {
        const LoginAnswer console = PostLogin(client, name, "pw");
        ASSERT_EQ(console.status, 200) << name;
        issued.push_back(console.token);
        EXPECT_EQ(Jq(console.body, "[.ACCESS_LEVEL, .ALLOW_RESTART_SYSTEM, .ALLOW_CLIENT_DELETION, .DISPLAY_NAME]"),
                  std::string("[1,false,false,\"") + name + "\"]");
        // Each of these sessions is ended at once with its own token, so neither is left over for
        // the later steps.
        const HttpAnswer own = client.Request("DELETE", "/api/v1/authentication", {{"Authorization", console.token}});
        EXPECT_EQ(own.status, 200) << "a level-1 session ends itself";
    }

    // The status resource.
    const HttpAnswer answer = client.Request("GET", "/api/v1/status/system", {{"Authorization", T}});
    ASSERT_EQ(answer.status, 200);
    EXPECT_EQ(answer.Header("Content-Type"), "application/json;charset=utf-8");
    // The resource is an array with a single object, which is why the filters below begin with
    // .[0].
    EXPECT_EQ(Jq(answer.body, "length"), "1");
    EXPECT_EQ(Jq(answer.body, ".[0] | keys_unsorted | join(\",\")"),
              "VERSION,SYSTEM_UP_TIME,PROCESSOR_UTILIZATION,FAILOVER_STATUS,ACTIVE_CONNECTIONS,ACTIVE_AUDIO_INPUTS,"
              "ACTIVE_AUDIO_OUTPUTS,TRUNKING_STATUS");
    EXPECT_EQ(Jq(answer.body, ".[0].FAILOVER_STATUS"), R"({"TEXT":"Not Configured","STATUS":"INFORMATION"})");
    EXPECT_EQ(Jq(answer.body, ".[0].TRUNKING_STATUS"), R"({"TEXT":"Not Configured","STATUS":"WARNING"})");
    // The text expects an uptime below one minute, so the steps before this one have to stay
    // short.
    EXPECT_EQ(Jq(answer.body, ".[0].SYSTEM_UP_TIME"), R"({"TEXT":"  0d,  0h,  0m","STATUS":"ERROR"})");
    // Administrator sessions are open at this point and still the count is 0. It becomes 1 of 4
    // once the panel has logged in below.
    EXPECT_EQ(Jq(answer.body, ".[0].ACTIVE_CONNECTIONS.TEXT"), "0 of 4");
    EXPECT_EQ(client.Request("PUT", "/api/v1/status/system", {{"Authorization", T}}).body,
              R"({"MESSAGE":"The requested HTTP method is not supported for this API."})");
    // A HEAD answer has the headers of the GET without its body, so the length must be announced
    // although nothing follows.
    const HttpAnswer head = client.Request("HEAD", "/api/v1/status/system", {{"Authorization", T}});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.body, "");
    EXPECT_GT(std::stoi(head.Header("Content-Length")), 400) << "the length of the body left out";
    // HTTP method names are case sensitive, so the lowercase form is an unknown method and not a
    // GET.
    EXPECT_EQ(client.Request("get", "/api/v1/status/system", {{"Authorization", T}}).body,
              R"({"MESSAGE":"Status Code Undefined"})");
    EXPECT_EQ(client.Request("GET", "/api/v1/status/system/x", {{"Authorization", T}}).status, 400);
    // The token must be the whole header value. With a scheme word in front, even a valid one is
    // refused.
    EXPECT_EQ(client.Request("GET", "/api/v1/status/system", {{"Authorization", "Bearer " + T}}).body,
              R"({"MESSAGE":"Request rejected due to invalid authentication."})");

    // The browser control panel.
    const LoginAnswer panel = PostLogin(client, "p1", "pw1", "PLQ");
    ASSERT_EQ(panel.status, 200) << panel.body;
    issued.push_back(panel.token);
    EXPECT_EQ(Jq(panel.body, "keys_unsorted | join(\",\")"), "DISPLAY_NAME,AUTHORIZATION,LABEL_ID,CONNECTION_TIMEOUT_IN_MS");
    EXPECT_EQ(Jq(panel.body, "[.DISPLAY_NAME, .LABEL_ID, .CONNECTION_TIMEOUT_IN_MS]"), "[\"p1\",10000,3500]");
    EXPECT_EQ(Jq(client.Request("GET", "/api/v1/status/system", {{"Authorization", T}}).body,
                 ".[0].ACTIVE_CONNECTIONS.TEXT"),
              "1 of 4");
    // A client has room for one panel session, so this second login must come while the first is
    // still alive, within its 3500 ms.
    EXPECT_EQ(PostLogin(client, "p1", "pw1", "PLQ").body,
              R"({"MESSAGE":"Login rejected due to client already being logged on."})");
    // The keeper goes first, so that it does not go on using a token that the logout has ended.
    keepT.reset();
    const HttpAnswer logout = client.Request("DELETE", "/api/v1/authentication", {{"Authorization", T}});
    EXPECT_EQ(logout.status, 200);
    EXPECT_EQ(logout.body, "");
    // The same request succeeded with this token earlier, so the 401 comes from the logout.
    EXPECT_EQ(client.Request("GET", "/api/v1/status/system", {{"Authorization", T}}).status, 401);

    // The idle administrator session has expired; the panel's session ends by its timeout too.
    std::this_thread::sleep_until(idleSince + std::chrono::seconds(6));
    EXPECT_EQ(client.Request("GET", "/api/v1/status/system", {{"Authorization", idle}}).status, 401);
    EXPECT_TRUE(server.Process().WaitForOutput("[p1]: Orvel Client logout"));

    // One credential that logs in without end ends its own oldest sessions, never the others'.
    std::vector<std::string> tokens;
    for (int i = 0; i < 200; ++i) {
        const LoginAnswer login = PostLogin(client, "admin", "");
        ASSERT_EQ(login.status, 200) << i;
        tokens.push_back(login.token);
    }
    issued.insert(issued.end(), tokens.begin(), tokens.end());
    // The first of the 200 tokens must be gone while the newest still works, which shows that room
    // is made at the old end.
    EXPECT_EQ(client.Request("GET", "/api/v1/status/system", {{"Authorization", tokens[0]}}).status, 401);
    const HttpAnswer ended = client.Request("DELETE", "/api/v1/authentication", {{"Authorization", tokens.back()}});
    EXPECT_EQ(ended.status, 200);
    EXPECT_EQ(ended.body, "");
    // The first panel session has expired, so the client can log in again. This also shows that
    // the flood of administrator logins left the panel's login untouched. No logout follows,
    // because the stop below needs an open panel session.
    const LoginAnswer again = PostLogin(client, "p1", "pw1", "PLQ");
    EXPECT_EQ(again.status, 200) << again.body;
    issued.push_back(again.token);

    // Stop: the panel is logged out before the web server's stop completes.
    server.Process().Signal(SIGTERM);
    EXPECT_EQ(server.Process().WaitForExit(), 0);
    const std::string errors = server.Process().Errors();
    // The positions of the two stop messages frame the stretch of output in which the logout has
    // to appear.
    const size_t initiated = errors.find("[-]: Web Server thread stop initiated ...");
    const size_t complete = errors.find("[-]: Web Server Thread stop complete.");
    ASSERT_NE(initiated, std::string::npos);
    ASSERT_NE(complete, std::string::npos);
    // The search runs from the end because an earlier logout line stems from the timeout. If none
    // is found, the position is the largest value and the comparison with the completion message
    // fails.
    const size_t panelLogout = errors.rfind("[p1]: Orvel Client logout");
    EXPECT_TRUE(panelLogout > initiated && panelLogout < complete) << "the panel is logged out by the stop";
    const std::string output = server.Process().Output();
    // One logout comes from the timeout and one from the stop. The refused second login adds none.
    EXPECT_EQ(CountOccurrences(output, "[p1]: Orvel Client logout"), 2);

    // Both output streams, the activity log and the debug logs are joined, so one search for each
    // token covers them all.
    const std::string logs = output + errors + server.ActivityLog() + DebugLogs(server.Folder());
    for (const std::string& token : issued)
        EXPECT_EQ(logs.find(token), std::string::npos) << "a token reached a log";
}

TEST(WebServerTest, ACredentialLoggingInAndOutWithoutEndWritesABoundedNumberOfSessionLines)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    // The panel and the administrator log in and out in rounds until the panel's login lines are held
    // back (clearly fewer than its logins): a slow machine logs in longer.
    constexpr int kCycles = 200;
    int cycles = 0;
    // Compares the login lines in the log with the logins made. After 200 cycles it is true with
    // at most 149 lines, since 149 + 50 is less than 200.
    const auto held = [&] {
        // A quarter of a round missing is no lag in reading the log.
        return CountOccurrences(server.ActivityLog(), "[p1]: Orvel Client login") + kCycles / 4 < cycles;
    };
    const auto start = std::chrono::steady_clock::now();
    // The log is checked between rounds and not after each login. Before the first round there are
    // no cycles, so the condition is false and the loop starts. It ends after 30 rounds at the
    // latest.
    for (int round = 0; round < 30 && !held(); ++round)
        for (int i = 0; i < kCycles; ++i, ++cycles) {
            // The empty type is the administrator's login and PLQ the panel's, so each cycle has
            // one session of both kinds.
            for (const char* type : {"PLQ", ""}) {
                const bool panel = *type != 0;
                const LoginAnswer login = PostLogin(client, panel ? "p1" : "admin", panel ? "pw1" : "", type);
                ASSERT_EQ(login.status, 200) << i << type << login.body;
                ASSERT_EQ(client.Request("DELETE", "/api/v1/authentication", {{"Authorization", login.token}}).status,
                          200);
            }
        }
    // Without lines held back, the limits below would hold trivially and prove nothing.
    ASSERT_TRUE(held()) << cycles << " logins, each with its line";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // At most a burst in each 10 s the loop spanned (and one more for the window it began in).
    const int bound = int(CClientPort::kSessionLinesPerInterval) * (int(seconds.count()) / 10 + 2);
    const std::string log = server.ActivityLog();
    EXPECT_NE(log.find("[p1]: Orvel Client login ...  IP Address: 10.200.0."), std::string::npos) << log;
    EXPECT_NE(log.find("[Administrator]: Administrator login ...  IP Address: 10.200.0."), std::string::npos) << log;
    // Each kind of line is measured against the limit by itself, so a flood of logins cannot hide
    // behind a small number of logouts.
    for (const char* line : {"[p1]: Orvel Client login", "[p1]: Orvel Client logout",
                             "[Administrator]: Administrator login", "[Administrator]: Administrator logout"})
        EXPECT_LE(CountOccurrences(log, line), bound) << line;

    // The panel's lines held back are counted: by its next line, or on their own when their interval closes.
    std::this_thread::sleep_until(start + std::chrono::seconds(11));
    const LoginAnswer login = PostLogin(client, "p1", "pw1", "PLQ");
    ASSERT_EQ(login.status, 200) << login.body;
    // Either form is accepted, since it depends on timing whether the next login or the closing
    // interval reports the count. The first digit must not be zero, so an empty count does not
    // pass.
    EXPECT_TRUE(std::regex_search(server.ActivityLog(),
                                  std::regex("\\[p1\\]: Orvel Client login [^\\n]* \\([1-9][0-9]* such lines held back\\)|"
                                             "\\[client [0-9]+ \\(p1\\)\\]: [1-9][0-9]* login lines held back")));
}

/** The lines of one kind a log holds for the administrator, and the lines of that kind they count as held back. */
int AccountedAdministratorLines(const std::string& log, const char* kind)
{
    // Starting with the closing bracket ties the match to the text right after the name, so the
    // same words elsewhere in a line are not counted.
    const std::string line = std::string("]: Administrator ") + kind;
    // A console refused for want of a place is no login.
    int sum = CountOccurrences(log, line) - CountOccurrences(log, line + " rejected");
    // The first group reads a count attached to a written line, the second a count on a line of
    // its own. With three login lines, one of them ending in 7 such lines held back, and a
    // separate line for 5 more, the result is 3 + 7 + 5 = 15.
    const std::regex counts(std::string("\\]: (?:Administrator ") + kind + "[^\\n]*\\(([0-9]+) such|([0-9]+) " + kind +
                            ") lines held back");
    // A match fills just one of the two groups. The other has to be skipped, because converting
    // its empty text to a number would throw.
    for (auto it = std::sregex_iterator(log.begin(), log.end(), counts); it != std::sregex_iterator(); ++it)
        for (size_t group = 1; group <= 2; ++group)
            if ((*it)[group].matched)
                sum += std::stoi((*it)[group].str());
    return sum;
}

TEST(WebServerTest, TheAdministratorsLoginsOverRestAndByConsoleShareOneRateAndEveryOneIsLinedOrCounted)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    // The size of the log at this point is where the later readings begin, so lines from the start
    // of the server are not counted.
    const size_t before = server.ActivityLog().size();
    WebClient client(kHttpPort);
    // The system administrator logs in and out over REST and by console, as fast as it is let, in rounds
    // of 10 s until its login lines are held back (clearly fewer than its logins): a slow machine logs
    // in longer.
    const auto log = [&] { return server.ActivityLog().substr(before); };
    int logins = 0;
    // The margin of 20 allows for lines not yet in the log, so lag alone is not taken for lines
    // held back.
    const auto held = [&] { return CountOccurrences(log(), "]: Administrator login ...") + 20 < logins; };
    const auto start = std::chrono::steady_clock::now();
    // The first round runs unconditionally, and the log is read again only between rounds. Twelve
    // rounds of 10 s are the limit.
    for (int round = 0; round < 12 && (round == 0 || !held()); ++round) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            const LoginAnswer login = PostLogin(client, "admin", "");
            ASSERT_EQ(login.status, 200) << login.body;
            ASSERT_EQ(client.Request("DELETE", "/api/v1/authentication", {{"Authorization", login.token}}).status, 200);
            // A new console is made for each pass, as the login belongs to its connection and
            // closing it is what ends that login.
            TestConsole console;
            ASSERT_TRUE(console.Connect(kDataPort));
            const std::vector<FramedMessage> answer = console.Login(u"admin", u"");
            // The REST login has already been asserted and counts as one. The console adds another
            // only if its last message confirms the login, which matches the way rejected lines
            // are left out of the sum.
            logins += 1 + (!answer.empty() && answer.back().id == ADMIN_LOGIN_COMPLETE);
            console.Close();
        }
    }
    ASSERT_TRUE(held()) << logins << " logins, each with its line";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // Ten seconds of logins give 1 + 2 = 3 intervals: those completed, the one in progress and the
    // one the loop began in.
    const int intervals = int(seconds.count()) / 10 + 2;
    const int bound = int(kCredentialSessionLinesPerInterval) * intervals;

    // Every login and logout is a line or counted, the last interval's counts with no further login.
    EXPECT_TRUE(WaitUntil([&] {
        // Both kinds are counted in one reading of the log, so they describe the same moment. The
        // wait lets the last counts arrive on their own.
        const std::string text = log();
        return AccountedAdministratorLines(text, "login") >= logins && AccountedAdministratorLines(text, "logout") >= logins;
    }, 60000)) << logins << " logins:\n" << log();
    const std::string text = log();
    // The wait ends at this number or above it. The exact comparison also catches a line that was
    // both written and counted as held back.
    EXPECT_EQ(AccountedAdministratorLines(text, "login"), logins);
    EXPECT_EQ(AccountedAdministratorLines(text, "logout"), logins);
    // One rate for both paths, and the log grows by a few KB for each three intervals the logins spanned.
    EXPECT_LE(CountOccurrences(text, "]: Administrator login ..."), bound) << text;
    EXPECT_LE(CountOccurrences(text, "]: Administrator logout"), bound) << text;
    // The product is formed before the division: 3 intervals allow 4096 bytes and 6 allow 8192.
    EXPECT_LE(text.size(), 4096u * intervals / 3) << text;
}

TEST(WebServerTest, TheCountsOfManyLabelsCredentialsFitTheirLinesWholeAndAddUpToEveryLineHeldBack)
{
    // Forty level-1 credentials with long names, such as a label's administrator may make.
    constexpr int kCredentials = 40;
    // Counting from 100 gives the names the same length, from operator desk no 100 to operator
    // desk no 139.
    const auto name = [](int i) { return "operator desk no " + std::to_string(100 + i); };
    WebFixtureOptions options;
    options.configure = [&](CConfigurationDataFile& configuration) {
        for (int i = 0; i < kCredentials; ++i) {
            const std::string text = name(i);
            // Widening character by character is enough because the names are plain ASCII.
            const std::u16string wide(text.begin(), text.end());
            // The client numbers start after those of the fixture, so none of its clients is
            // replaced.
            const int label = AddTestClient(configuration, {webfixture::kClientCount + i, 10, wide, wide, u"pw"});
            configuration.SetAdministrationPrivilegeLevel(label, STANDARD_PRIVILEGES);
        }
    };
    WebTestServer server(options);
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    // Each logs in and out twice, far beyond what the labels' credentials together may write at once.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kCredentials; ++i) {
            // Each login is followed at once by its logout, so both kinds of line come to 2 x 40 =
            // 80, the total checked below.
            const LoginAnswer login = PostLogin(client, name(i), "pw");
            ASSERT_EQ(login.status, 200) << name(i) << login.body;
            ASSERT_EQ(client.Request("DELETE", "/api/v1/authentication", {{"Authorization", login.token}}).status, 200);
        }

    // Every line is written or counted; a line counting several credentials holds whole in the log,
    // and the counts it names with the rest it sums add up to its total.
    const std::regex shared("([0-9]+) (login|logout) lines held back: (.*)");
    // A line written, with the count it carries.
    const auto written = [](const std::string& kind) {
        // The second group holds the attached count and stays unmatched on a line without one.
        return std::regex("\\]: Administrator " + kind + "[^(]*(\\(([0-9]+) such lines held back\\))?");
    };
    // Within the list, each named credential's count follows its closing bracket.
    const std::regex named("\\]: ([0-9]+)");
    // Credentials that find no place by name are summed at the end of the line. The first number
    // is their lines, the second how many credentials they are.
    const std::regex rest(", ([0-9]+) of [0-9]+ more credentials$");
    int sharedLines = 0;
    std::vector<std::string> cut;
    const auto accounted = [&](const std::string& kind) {
        int sum = 0;
        // The wait below calls this function repeatedly, so both results start afresh and describe
        // the last reading alone.
        sharedLines = 0;
        cut.clear();
        std::istringstream lines(server.Process().Output());
        for (std::string line; std::getline(lines, line);) {
            // The part up to the first separator is cut off, so the patterns and the length check
            // apply to the message itself. The minimum keeps the position within a short line, as
            // substr throws beyond the end.
            const std::string text = line.substr(std::min(line.size(), line.find(" - ") + 3));
            std::smatch match;
            // The three forms are tried in turn and a line is counted under one of them: a written
            // line first, then the count of one credential, then the shared count.
            if (std::regex_search(text, match, written(kind))) {
                // The line itself counts as one, and a count it carries is added to that.
                sum += 1 + (match[2].matched ? std::stoi(match[2].str()) : 0);
            } else if (std::regex_search(text, match, std::regex("\\]: ([0-9]+) " + kind + " lines held back$"))) {
                sum += std::stoi(match[1].str());
            } else if (std::regex_match(text, match, shared) && match[2].str() == kind) {
                ++sharedLines;
                const int total = std::stoi(match[1].str());
                const std::string list = match[3].str();
                int parts = 0;
                for (auto it = std::sregex_iterator(list.begin(), list.end(), named), end = std::sregex_iterator(); it != end;
                     ++it)
                    parts += std::stoi((*it)[1].str());
                // A list such as [x]: 4, [y]: 3, 2 of 5 more credentials gives 4 + 3 from the
                // names and 2 from the rest, and so needs a total of 9.
                if (std::smatch more; std::regex_search(list, more, rest))
                    parts += std::stoi(more[1].str());
                // A line over the length limit is collected here, and so is one whose parts do not
                // reach its total, as happens when the end of the list is lost.
                if (text.size() > kLogLineChars || parts != total)
                    cut.push_back(text);
                sum += total;
            }
        }
        return sum;
    };
    for (const std::string kind : {"login", "logout"}) {
        EXPECT_TRUE(WaitUntil([&] { return accounted(kind) >= 2 * kCredentials; }, 60000)) << kind;
        // This call also refills the number of shared lines and the list of faulty ones for the
        // two checks that follow.
        EXPECT_EQ(accounted(kind), 2 * kCredentials) << kind;
        // At least one shared line has to occur, or the check of their contents would pass without
        // having looked at one.
        EXPECT_GT(sharedLines, 0) << kind;
        // The message is evaluated only when the check fails, and then the list has a first
        // element.
        EXPECT_TRUE(cut.empty()) << cut.size() << " lines, the first: " << cut.front();
    }
}

TEST(WebServerTest, APanelsRequestsWriteNoMoreDebugLinesThanItsCredentialsBudgetWhateverTheFilter)
{
    WebTestServer server;
    // The debug filter opened to every level of every component.
    const uint32_t filter[2] = {1, 0x7FFFFFFF};
    // The two numbers are written as 8 raw bytes, with the length given explicitly because they
    // contain zero bytes at which a C string would end. The file is in place before the server
    // starts.
    WriteWholeFile(server.Folder() + "/DebugFilter.bin",
                   std::string(reinterpret_cast<const char*>(filter), sizeof filter));
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const LoginAnswer panel = PostLogin(client, "p1", "pw1", "PLQ");
    ASSERT_EQ(panel.status, 200) << panel.body;
    // The client is a parameter because the polling threads each use a connection of their own,
    // while the later checks share one.
    const auto poll = [](WebClient& by, const std::string& token) {
        return by.Request("GET", "/api/v1/status/clientpositioning", {{"Authorization", token}}).status;
    };

    // The panel polls from four connections as fast as it is answered, each poll a debug line, until
    // its budget holds lines back (a count is told with a later line): a slow machine polls longer.
    const std::regex told("\\([1-9][0-9]* debug lines of a credential's sessions held back before the next\\)");
    constexpr int kConnections = 4;
    constexpr int kPollsEach = 1000;
    // Four threads add to this number at the same time, so it has to be atomic.
    std::atomic<int> answered{0};
    const auto start = std::chrono::steady_clock::now();
    // A quarter of a round missing is no lag in reading the server's output.
    const auto held = [&] {
        // The margin is 4 x 1000 / 4 = 1000 lines. After the first round of 4000 answered polls,
        // fewer than 3000 lines mean that some were held back.
        return CountOccurrences(server.Process().Errors(), "[p1]: Client Positioning API GET") +
                   kConnections * kPollsEach / 4 < answered.load();
    };
    for (int round = 0; round < 30 && !held(); ++round) {
        // The threads are joined when the vector goes out of scope at the end of the round, so the
        // next check of the output sees a finished number of answers.
        std::vector<std::jthread> pollers;
        for (int i = 0; i < kConnections; ++i)
            pollers.emplace_back([&] {
                WebClient connection(kHttpPort);
                // A poll counts only if it was answered with 200, so failed requests cannot pass
                // for lines held back.
                for (int n = 0; n < kPollsEach; ++n)
                    answered += poll(connection, panel.token) == 200;
            });
    }
    ASSERT_TRUE(held()) << answered.load() << " polls, each with its line";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // A run of 25 s gives 2 + 2 = 4 intervals, which covers the one in progress at the end and the
    // one it began in.
    const int bound = int(kCredentialDebugLinesPerInterval) * (int(seconds.count()) / 10 + 2);

    // The system administrator's lines still go through.
    const LoginAnswer admin = PostLogin(client, "admin", "");
    ASSERT_EQ(admin.status, 200) << admin.body;
    ASSERT_EQ(poll(client, admin.token), 200);
    // The administrator's line has to appear although the panel has used up its budget, which
    // shows that the budgets are separate.
    EXPECT_TRUE(server.Process().WaitForErrors("[Administrator]: Client Positioning API GET", 1, 30000));
    EXPECT_LE(CountOccurrences(server.Process().Errors(), "[p1]: Client Positioning API GET"), bound);
    // Once the panel's budget comes back, its next line tells how many were held back (no other's were).
    EXPECT_TRUE(WaitUntil([&] {
        // Each attempt polls again, as the count is told only with a later line of the same
        // credential. The polling also keeps the panel's session from running into its timeout.
        return poll(client, panel.token) == 200 && std::regex_search(server.Process().Errors(), told);
    }, 60000));
}

TEST(WebServerTest, AConsolesLoginsBeyondItsSessionsWriteNoMoreDebugLinesThanItsCredentialsBudget)
{
    WebTestServer server;
    const uint32_t filter[2] = {1, 0x7FFFFFFF};
    // The file is written before the start, with its 8 bytes counted explicitly because zeros
    // occur among them.
    WriteWholeFile(server.Folder() + "/DebugFilter.bin",
                   std::string(reinterpret_cast<const char*>(filter), sizeof filter));
    ASSERT_TRUE(server.Start());

    // The console logs in again and again from four connections: each login past its few sessions
    // takes out its oldest, and each taking out is a debug line.
    constexpr int kConnections = 4;
    constexpr int kLoginsEach = 1500;
    std::atomic<int> answered{0};
    const auto start = std::chrono::steady_clock::now();
    {
        // The block ends the life of the threads and so waits for them. The time and the number of
        // answers are read only afterwards.
        std::vector<std::jthread> logins;
        for (int i = 0; i < kConnections; ++i)
            logins.emplace_back([&] {
                WebClient connection(kHttpPort);
                for (int n = 0; n < kLoginsEach; ++n)
                    answered += PostLogin(connection, "std", "pw").status == 200;
            });
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // All 6000 logins have to succeed, since a refused one would take out no older session and
    // weaken the comparison below.
    ASSERT_EQ(answered.load(), kConnections * kLoginsEach);
    const int bound = int(kCredentialDebugLinesPerInterval) * (int(seconds.count()) / 10 + 2);
    // If the limit were above the number of logins, the last check would hold even without any
    // budget.
    ASSERT_LT(bound, answered.load()) << "the machine is too slow for the logins to be a flood";

    WebClient client(kHttpPort);
    const LoginAnswer admin = PostLogin(client, "admin", "");
    ASSERT_EQ(admin.status, 200) << admin.body;
    ASSERT_EQ(client.Request("GET", "/api/v1/status/clientpositioning", {{"Authorization", admin.token}}).status, 200);
    // Waiting for this line, written after the flood, also gives the reading of the output time to
    // catch up before the lines are counted.
    EXPECT_TRUE(server.Process().WaitForErrors("[Administrator]: Client Positioning API GET", 1, 30000));
    EXPECT_LE(CountOccurrences(server.Process().Errors(), "Removing Authentication ... ID"), bound);
}

TEST(WebServerTest, BrokenCertificateIsSetAsideAndHttpStays)
{
    WebFixtureOptions options;
    // The fixture puts an unusable certificate in place, so the server meets it on its first
    // start.
    options.garbageCertificate = true;
    WebTestServer server(options);
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.Process().WaitForOutput("[Web Server]: Invalid SSL Certificate removed"));
    // The file is renamed and not deleted, so both names are checked: the new one exists and the
    // old one is gone.
    EXPECT_TRUE(std::filesystem::exists(server.CertificateFile("server-crt.pem.invalid")));
    EXPECT_FALSE(std::filesystem::exists(server.CertificateFile("server-crt.pem")));
    const std::string listening = Listening();
    EXPECT_NE(listening.find("0.0.0.0:8080"), std::string::npos);
    // Without a usable certificate no HTTPS port is opened, and the ready message checked below
    // must not appear either.
    EXPECT_EQ(listening.find(":8443"), std::string::npos);
    EXPECT_EQ(CountOccurrences(server.Process().Output(), "Server ready for HTTPS"), 0);
}

TEST(WebServerTest, DhParametersDecideHttpsAcrossARestart)
{
    WebFixtureOptions options;
    // The certificate is left as the fixture makes it, so the absent parameters are the one thing
    // that keeps HTTPS from starting.
    options.dhParameters = false;
    WebTestServer server(options);
    ASSERT_TRUE(server.Start());
    EXPECT_TRUE(server.Process().WaitForErrors("***ERROR***: Unable to open HTTPS Diffie-Hellman file ... File: "));
    EXPECT_EQ(Listening().find(":8443"), std::string::npos);

    WebClient client(kHttpPort);
    // This session is opened before the restart to show at the end that it does not survive it.
    const std::string token = PostLogin(client, "admin", "").token;
    ASSERT_FALSE(token.empty());
    // The parameters come from the source tree, found as a neighbour of the test directory, and
    // are copied while the server runs without HTTPS.
    std::filesystem::copy_file(std::filesystem::path(HALLISTO_TESTS_SOURCE_DIR).parent_path() / "hallisto/web/dh2048.pem",
                               server.CertificateFile("dh2048.pem"));
    // The signal restarts the server within the same process. HTTPS has not been ready before, so
    // the message waited for next can only come from the restart.
    server.Process().Signal(SIGHUP);
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTPS connections"));
    EXPECT_NE(Listening().find("0.0.0.0:8443"), std::string::npos);
    // A new client is used, so the check does not depend on a connection opened before the
    // restart.
    WebClient after(kHttpPort);
    EXPECT_EQ(after.Request("GET", "/api/v1/status/system", {{"Authorization", token}}).status, 401)
        << "a restart ends every session";
}

TEST(WebServerTest, PortZeroTurnsHttpOff)
{
    WebFixtureOptions options;
    // The HTTPS port keeps its setting, so the checks below show that the two are switched
    // independently.
    options.httpPort = 0;
    WebTestServer server(options);
    ASSERT_TRUE(server.Start());
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTPS connections ...  IP Address: 10.200.0.1:8443"));
    const std::string listening = Listening();
    EXPECT_EQ(listening.find(":8080"), std::string::npos);
    EXPECT_NE(listening.find("0.0.0.0:8443"), std::string::npos);
    // The HTTPS message has already been seen, so the absence of the HTTP one is not a matter of
    // looking too early.
    EXPECT_EQ(CountOccurrences(server.Process().Output(), "Server ready for HTTP connections"), 0);
    // An answer about the absent token shows that the API is served over HTTPS even when HTTP is
    // off.
    EXPECT_EQ(Curl("-k " + std::string(kHttpsUrl) + "/api/v1/status/system"),
              R"({"MESSAGE":"Request rejected due to missing authentication."})");
}

} // namespace

// Every session lives for a minute: only the label's change can end the panel's session sooner.
TEST(WebServerTest, DisablingAClientLabelEndsItsBrowserPanelSession)
{
    WebFixtureOptions options;
    // The timeout of 60000 ms is twice the 30 s waited for the panel's session to end, so expiry
    // cannot be mistaken for the effect of the label change.
    options.configure = [](CConfigurationDataFile& c) {
        for (int client : {kP1Client, 1})
            c.GetClientOptionsBlock(client)->panel.connectionTimeout = 60000;
    };
    WebTestServer server(options);
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const LoginAnswer panel = PostLogin(client, "p1", "pw1", "PLQ");
    ASSERT_EQ(panel.status, 200) << panel.body;
    const LoginAnswer standard = PostLogin(client, "std", "pw");
    ASSERT_EQ(standard.status, 200) << standard.body;
    const std::string calls = "/api/v1/status/callnotification";
    const auto panelStatus = [&] { return client.Request("GET", calls, {{"Authorization", panel.token}}).status; };
    // The session has to work before the change, or the 401 awaited later would prove nothing.
    ASSERT_EQ(panelStatus(), 200);

    // The change is made by the level-1 session, a different one from the session it is meant to
    // end.
    const HttpAnswer disabled = client.Request("PUT", "/api/v1/config/clients/" + std::to_string(kP1Label),
                                               {{"Authorization", standard.token}, {"Content-Type", "application/json"}},
                                               R"({"LABEL_DISABLED":"ON"})");
    ASSERT_EQ(disabled.status, 204) << disabled.body;
    // The panel keeps polling: a sweep that finds its request running looks again shortly.
    EXPECT_TRUE(WaitUntil([&] { return panelStatus() == 401; }, 30000));
    // A 200 here shows that the change ended the session of the disabled label and not that of the
    // one who made it.
    EXPECT_EQ(client.Request("GET", "/api/v1/status/system", {{"Authorization", standard.token}}).status, 200)
        << "the other session lives on";
}
