// The action resources of the REST API on the hallisto program: crosspoints, dialling and sounds
// for a panel logged in over TCP, the statistics reset, the forced failover and the restart,
// whose answer leaves before the web server stops with the other services.

#include "common/applicationids.h"
#include "common/softwareversion.h"
#include "hallisto/core/audio/prerecordedaudiosource.h"
#include "hallisto/core/credentiallines.h"
#include "support/inprocessserver.h"
#include "support/testpanel.h"
#include "support/wavefile.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace actionresourcestest {

namespace {

using namespace webfixture;

// Panels connect to this port over TCP; the REST requests go to kHttpPort instead.
constexpr uint16_t kDataPort = 1000;

// Sends the token with each request, even an empty one, so that the server alone decides what a
// caller may do. It stays an aggregate, which lets the tests fill in the token by name and leave
// the client at its default.
struct Api {
    WebClient client{kHttpPort};
    std::string token;

    HttpAnswer operator()(const std::string& method, const std::string& path)
    {
        return client.Request(method, path, {{"Authorization", token}});
    }
};

// Logs in over a client of its own, which is gone on return, and passes on the token alone. The
// status is dropped, so a test that needs the login to have worked checks that the token is not
// empty.
std::string Login(const std::string& name, const std::string& password)
{
    WebClient client(kHttpPort);
    return PostLogin(client, name, password).token;
}

// The query is appended as it stands and brings its own question mark: "dial", 29999 and
// "?destination=10001&sequence=12" give "/api/v1/action/dial/29999?destination=10001&sequence=12".
// An empty query leaves the bare path.
std::string Path(const char* resource, int label, const std::string& query)
{
    return std::string("/api/v1/action/") + resource + "/" + std::to_string(label) + query;
}

} // namespace

TEST(ActionResourcesTest, PanelActionsReachTheCoreAndRefusalsNameTheirCause)
{
    WebTestServer server;
    const std::string sounds = server.Folder() + "/Sound Files";
    std::filesystem::create_directories(sounds);
    WriteWholeFile(sounds + "/Beep.wav", MakeWaveFile(16000, std::vector<int16_t>(8000, 1000)));
    // Named like a sound but holding plain text: the file is found and still cannot be played. The
    // refusals below expect the same answer for it as for a file that does not exist.
    WriteWholeFile(sounds + "/t.wav", "not a sound\n");
    ASSERT_TRUE(server.Start());
    Api admin{.token = Login("admin", "")};

    // Sent twice, before and after the panel logs in, so that the panel's presence is what turns
    // the 422 into a 204.
    const std::string talk = Path("selector", kP1Label, "?talk_on=" + std::to_string(kPartyLine));
    const std::string play = "/api/v1/action/playsound/x?resource=Beep.wav&clients=" + std::to_string(kP1Label);
    // Before p1 is connected.
    EXPECT_EQ(admin("PUT", talk).status, 422);
    // Nothing has been played so far, so the single line counted after the refusals belongs to the
    // one accepted request.
    ASSERT_FALSE(server.Process().Output().find("Playing pre-recorded") != std::string::npos);

    TestPanel panel;
    ASSERT_TRUE(panel.Connect(kDataPort));
    ASSERT_TRUE(panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {u"p1", u"pw1"}).accepted);

    EXPECT_EQ(admin("PUT", talk).status, 204);
    // The 204 tells only that the request was taken; the server's own line shows that the action
    // reached the panel's selector. The output comes from another process and may lag, hence the
    // wait of up to 10 s.
    EXPECT_TRUE(server.Process().WaitForOutput("[p1]: Talk activated for PL", 1, 10000));
    EXPECT_EQ(admin("PUT", play).status, 204);
    EXPECT_TRUE(server.Process().WaitForOutput("[Administrator]: Playing pre-recorded annoucement to p1.", 1, 10000));

    // The status tells the kinds of refusal apart: 400 for a path without its last segment, 404
    // for a label that does not exist, and 422 for a label of the wrong category or for a query
    // value that is missing or unusable.
    const struct {
        std::string path;
        int status;
        const char* body;  // null: not checked
    } refusals[] = {
        {Path("selector", kP1Label, "?talk_on=abc"), 422, nullptr},
        {Path("selector", kP1Label, "?talk_on=9999"), 404, nullptr},
        {Path("selector", kP1Label, "?shout=10100"), 422, nullptr},
        {Path("selector", kP1Label, ""), 422, nullptr},
        {"/api/v1/action/selector", 400, nullptr},
        {Path("selector", 29999, "?talk_on=10000"), 404, nullptr},
        {Path("selector", kPartyLine, "?talk_on=10000"), 422, R"({"MESSAGE":"The requested LABEL ID does not match the expected category!"})"},
        {Path("selector", kStdLabel, "?talk_on=10100"), 422, nullptr},
        {"/api/v1/action/playsound/x?resource=../x.wav&clients=10000", 422, nullptr},
        {"/api/v1/action/playsound/x?resource=missing.wav&clients=10000", 422, "Error accessing requested resource"},
        {"/api/v1/action/playsound/x?resource=t.wav&clients=10000", 422, "Error accessing requested resource"},
        {"/api/v1/action/playsound/x?resource=Beep.wav&clients=", 422, nullptr},
        {"/api/v1/action/playsound/x?resource=Beep.wav", 422, nullptr},
        {"/api/v1/action/playsound?resource=Beep.wav&clients=10000", 400, nullptr},
        {Path("dial", kP1Label, "?destination=10001"), 422, nullptr},
        {Path("dial", kP1Label, "?destination=10001&sequence="), 422, nullptr},
        {Path("dial", kPartyLine, "?destination=10001&sequence=12"), 422, nullptr},
        {Path("dial", 29999, "?destination=10001&sequence=12"), 404, nullptr},
        {"/api/v1/action/clientstatisticsreset/abc", 422, nullptr},
        {"/api/v1/action/clientstatisticsreset/29999", 404, nullptr},
        {"/api/v1/action/clientstatisticsreset/" + std::to_string(kPartyLine), 422, nullptr},
    };
    for (const auto& refusal : refusals) {
        // The statistics reset is a POST and the other actions are PUTs, so the method follows
        // from the path and the table needs no column for it.
        const std::string method = refusal.path.find("statistics") != std::string::npos ? "POST" : "PUT";
        const HttpAnswer answer = admin(method, refusal.path);
        EXPECT_EQ(answer.status, refusal.status) << refusal.path << ": " << answer.body;
        if (refusal.body) {
            EXPECT_EQ(answer.body, refusal.body) << refusal.path;
        }
    }
    // Still the one line from the accepted request: none of the refused sounds, not even the
    // existing Beep.wav with an empty client list, was announced as played.
    EXPECT_EQ(CountOccurrences(server.Process().Output(), "Playing pre-recorded"), 1);
    // Only the first ten characters, the length of "text/plain", are compared, so a character set
    // after them does not matter.
    const HttpAnswer invalid = admin("PUT", Path("selector", kP1Label, "?talk_on=abc"));
    EXPECT_EQ(invalid.Header("Content-Type").substr(0, 10), "text/plain");

    // The counterparts of the refusals: a dial needs a sequence or a disconnect besides its
    // destination, and the statistics reset works for one panel or, without a label, with no panel
    // named.
    const struct {
        std::string method, path;
        int status;
    } accepted[] = {
        {"PUT", Path("dial", kP1Label, "?destination=10001&sequence=12"), 204},
        {"PUT", Path("dial", kP1Label, "?destination=10001&disconnect=1"), 204},
        {"POST", "/api/v1/action/clientstatisticsreset", 204},
        {"POST", "/api/v1/action/clientstatisticsreset/" + std::to_string(kP1Label), 204},
    };
    for (const auto& action : accepted)
        EXPECT_EQ(admin(action.method, action.path).status, action.status) << action.path;
}

// One request may name a panel again and again: the lines of the sound played stay within the
// rate of the session's credential, and each held back is counted under the credential's ID.
TEST(ActionResourcesTest, TheLinesOfASoundPlayedToPanelsAreHeldBackAndCounted)
{
    WebTestServer server;
    const std::string sounds = server.Folder() + "/Sound Files";
    std::filesystem::create_directories(sounds);
    WriteWholeFile(sounds + "/Beep.wav", MakeWaveFile(16000, std::vector<int16_t>(8000, 1000)));
    ASSERT_TRUE(server.Start());
    TestPanel panel;
    ASSERT_TRUE(panel.Connect(kDataPort));
    ASSERT_TRUE(panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {u"p1", u"pw1"}).accepted);
    Api standard{.token = Login("std", "pw")};
    ASSERT_FALSE(standard.token.empty());
    // The test sends no request of its own while it waits up to 60 s for the lines below, so the
    // session has to be kept alive for it.
    ApiSessionKeeper keeper(standard.token);

    // Three times the rate: even if the lines fall into two intervals and two thirds are written,
    // a third must be held back.
    constexpr int kNamed = 3 * int(kCredentialActionLinesPerInterval);
    std::string clients = std::to_string(kP1Label);
    // Starts at 1 because the string already holds the first label; the list ends up with exactly
    // kNamed entries.
    for (int i = 1; i < kNamed; ++i)
        clients += "," + std::to_string(kP1Label);
    ASSERT_EQ(standard("PUT", "/api/v1/action/playsound/x?resource=Beep.wav&clients=" + clients).status, 204);

    const std::string line = "[std]: Playing pre-recorded annoucement to p1.";
    // The number held back may come in a line of its own or at the end of a later line of the same
    // sound. Each form has its own group, so a match fills just one of them.
    const std::regex counted("\\[client 1 \\(std\\)\\]: ([0-9]+) action lines held back|"
                             "annoucement to p1\\. \\(([0-9]+) such lines held back");
    const auto accounted = [&] { return WrittenOrCounted(server.Process().Output(), line, counted); };
    // The wait ends once enough lines are accounted for; the exact comparison after it then
    // catches a line that was both written and counted.
    EXPECT_TRUE(WaitUntil([&] { return accounted() >= kNamed; }, 60000)) << accounted() << " of " << kNamed;
    EXPECT_EQ(accounted(), kNamed);
    // Two intervals' worth, since the lines of one request may straddle the boundary between two
    // intervals.
    EXPECT_LE(CountOccurrences(server.Process().Output(), line), 2 * int(kCredentialActionLinesPerInterval));
}

TEST(ActionResourcesTest, APanelsRefusedAnnouncementsAndLogWindowsWithoutEndWriteAFewLinesAndCountTheRest)
{
    WebTestServer server;
    const std::string sounds = server.Folder() + "/Sound Files";
    std::filesystem::create_directories(sounds);
    WriteWholeFile(sounds + "/t.wav", "not a sound\n");
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const LoginAnswer panel = PostLogin(client, "p1", "pw1", "PLQ");
    ASSERT_EQ(panel.status, 200) << panel.body;

    // The panel asks in rounds until the sounds' lines are held back (clearly fewer than the requests
    // for the file that is no sound): a slow machine asks longer.
    constexpr int kRequests = 200;
    // Counts passes of the inner loop, that is requests for t.wav, not all requests: each pass
    // sends three.
    int requests = 0;
    // With 200 requests made, 149 lines or fewer count as held back and 150 do not. Only the lines
    // for t.wav are compared, as there is one request for it per pass.
    const auto held = [&] {
        // A quarter of a round missing is no lag in reading the server's output.
        return CountOccurrences(server.Process().Errors(), "Error: not a RIFF file: ") + kRequests / 4 < requests;
    };
    const auto start = std::chrono::steady_clock::now();
    // Whether lines are held back is looked at between rounds only, and after 30 rounds, or 6000
    // passes, the test gives up and fails below.
    for (int round = 0; round < 30 && !held(); ++round)
        for (int i = 0; i < kRequests; ++i, ++requests) {
            for (const char* resource : {"missing.wav", "t.wav"})
                ASSERT_EQ(client.Request("PUT", std::string("/api/v1/action/playsound/x?resource=") + resource +
                                                    "&clients=" + std::to_string(kP1Label),
                                         {{"Authorization", panel.token}})
                              .status,
                          422);
            ASSERT_EQ(client.Request("GET", "/api/v1/status/activitylog?unknown=1", {{"Authorization", panel.token}})
                          .status,
                      422);
        }
    ASSERT_TRUE(held()) << requests << " requests, each with its lines";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    // An upper bound on the 10 s intervals the requests touched: 25 s give 2 + 2 = 4, which covers
    // the part intervals at both ends and the division's rounding down.
    const int intervals = int(seconds.count()) / 10 + 2;

    // A line of each kind now and then, on the debug log and on standard output alike.
    const std::string errors = server.Process().Errors();
    for (const char* line : {"Unable to access the requested resource", "Unable to load the requested resource",
                             "error processing logfile request parameters"})
        EXPECT_LE(CountOccurrences(errors, line), intervals) << line;
    const int problems = int(CPreRecordedAudioSource::kFileProblemLinesPerInterval) * intervals;
    EXPECT_LE(CountOccurrences(errors, "Error: not a RIFF file: "), problems);
    EXPECT_LE(CountOccurrences(server.Process().Output(), "Error: not a RIFF file"), problems);
    // The limits above would also hold for a server that wrote nothing, so at least one line is
    // required.
    EXPECT_GT(CountOccurrences(errors, "Error: not a RIFF file: "), 0);
}

// The restart that succeeds comes last, because it takes down the server the other requests need.
// The malformed and the unprivileged ones are sent before it.
TEST(ActionResourcesTest, FailoverAndRestartAreForTheAdministratorAndAnswerFirst)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    Api admin{.token = Login("admin", "")};
    Api standard{.token = Login("std", "pw")};

    // The administrator's 403 is about the missing standby server, as the body shows, while the
    // standard user's 403s below are about the user's rights.
    const HttpAnswer failover = admin("POST", "/api/v1/action/forcefailover");
    EXPECT_EQ(failover.status, 403);
    EXPECT_EQ(failover.body, R"({"MESSAGE":"Standby Server is not connected"})");
    EXPECT_EQ(admin("POST", "/api/v1/action/forcefailover/x").status, 400);
    EXPECT_EQ(standard("POST", "/api/v1/action/clientstatisticsreset").status, 403);

    EXPECT_EQ(admin("POST", "/api/v1/action/systemrestart/x").status, 400);
    EXPECT_EQ(standard("POST", "/api/v1/action/systemrestart").status, 403);
    const HttpAnswer restart = admin("POST", "/api/v1/action/systemrestart");
    EXPECT_EQ(restart.status, 200);
    EXPECT_EQ(restart.body, R"({"MESSAGE":"Restarting"})");
    EXPECT_TRUE(server.Process().WaitForOutput("[Administrator]: System Restart requested.", 1, 10000));
    // The first such line came from the original start, so the second one shows that the web
    // server is back. Only then can the new login succeed.
    EXPECT_TRUE(server.Process().WaitForOutput("Server ready for HTTP connections", 2, 30000));
    EXPECT_FALSE(Login("admin", "").empty());
}

} // namespace actionresourcestest
