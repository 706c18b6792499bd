// The labels family over REST on the hallisto program: listing, reading, round trips of GET
// answers through PUT, creation, deletion, value lists and the rights of each kind of session,
// driven with curl and jq as an editor would, and a console watching the changes arrive.

#include "common/administrationmessages.h"
#include "common/clientmessages.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/core/credentiallines.h"
#include "support/clientsessionserver.h"
#include "support/inprocessserver.h"
#include "support/testconsole.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

namespace {

using namespace webfixture;

// The list test reads this label's ID back as 10004, so index n stands for ID 10000 + n. JSON
// bodies below write such IDs out as numbers, for example 10006 for the four-wire interface, and
// must change if an index here does.
constexpr int kC1 = TestLabelId(4);       // a desktop panel with every kind of selector entry
constexpr int kIos = TestLabelId(5);      // an Apple iOS panel
constexpr int kFourWire = TestLabelId(6); // a four-wire interface on the party line
constexpr int kSipTi = TestLabelId(7);    // a SIP telephone interface
constexpr uint16_t kDataPort = 1000;

// Value initialisation leaves the fields without a parameter at zero. The label is narrowed to 16
// bits, which holds IDs such as 10007 as well as the -1 used for layout entries.
SelectorAssignment Entry(int label, uint8_t mode, uint8_t flags = 0, uint8_t hotKey = 0, uint8_t modifiers = 0,
                         uint8_t gain = 0)
{
    SelectorAssignment entry{};
    entry.label = static_cast<int16_t>(label);
    entry.mode = mode;
    entry.flags = flags;
    entry.hotKey = hotKey;
    entry.hotKeyModifiers = modifiers;
    entry.receiveGain = gain;
    return entry;
}

// Takes client indexes 4 to 7. The creation test expects index 8 for the next client, so adding a
// client here changes that expectation. The clients come first because the later calls refer to
// them by index or ID.
void AddLabels(CConfigurationDataFile& c)
{
    AddTestClient(c, {4, 10, u"c1", u"c1", u"pwc1"});
    AddTestClient(c, {5, 16, u"ios", u"ios", u"pw"});
    AddTestClient(c, {6, 50, u"fw", u"", u""});
    AddTestClient(c, {7, 101, u"sipti", u"sipti", u"pw"});
    // The existing block is copied whole so that fields not set below keep the values the
    // configuration gave them.
    auto list = std::make_unique<SelectorAssignments>();
    std::memcpy(list.get(), c.GetSelectorAssignmentsBlock(4), sizeof *list);
    // The modes decide the TYPE that GET shows. With a real label, 1, 2 and 3 read back as
    // SELECTOR_TALK, SELECTOR_LISTEN and SELECTOR; with label -1, modes 0, 1, 2 and 4 read back as
    // SPACER, ROW_BREAK, PAGE_BREAK and CALL_NOTIFICATION.
    const SelectorAssignment entries[] = {
        Entry(kStdLabel, 1, SELECTOR_FLAG_LATCH_DISABLE, 0x70, 1),
        Entry(kPartyLine, 2),
        Entry(-1, 0), Entry(-1, 1), Entry(-1, 2), Entry(-1, 4),
        Entry(kIos, 3, SELECTOR_FLAG_ALWAYS_ON_VISIBLE, 179, 0),
        Entry(kFourWire, 3, SELECTOR_FLAG_IFB_DESTINATION | SELECTOR_FLAG_NO_SPEAKER_DIM, 0, 0, 0x0D),
    };
    list->entryCount = static_cast<int16_t>(std::size(entries));
    // The split has no entry of its own. Position 2 makes GET insert SPLIT_SCREEN after the first
    // two entries, so eight stored entries are answered as nine.
    list->splitScreenPosition = 2;
    for (size_t i = 0; i < std::size(entries); ++i)
        list->entries[i] = entries[i];
    // The stored size is computed from entryCount, so the count has to be set before this call.
    // The 4 is the client's index, whereas SetAudioSettingsTemplate below takes its ID.
    c.StoreSelectorAssignments(4, list.get(), SelectorAssignmentsSize(list->entryCount), false);
    c.SetForcedListen(4, 6, true);
    c.SetNearbyListen(4, 1, true);
    c.SetSelectorVolumeGain(4, kStdLabel, -2);
    c.SetAudioSettingsTemplate(kC1, kP1Label);
    // GET shows this pair as "ON_OTHER_CLIENT_DISCONNECT, _client.4_": the 1 gives the condition
    // and the label ID gives the client by its index.
    c.SetSelectorActivation(6, 1, static_cast<int16_t>(kC1));
    AddTestSelector(c, 6, kPartyLine, 3);
}

WebFixtureOptions LabelFixture()
{
    WebFixtureOptions options;
    options.configure = AddLabels;
    return options;
}

// Returns what curl prints. The arguments go through the shell as they are, so callers quote them;
// the time limit keeps a silent server from hanging the test.
std::string Curl(const std::string& token, const std::string& arguments)
{
    return RunCommand("curl -s --max-time 10 -H 'Authorization: " + token + "' " + arguments).output;
}

/** The status code and body of one request through curl. */
struct CurlAnswer {
    int status = 0;
    std::string body;
};

// The path is what follows /config/, query included, and is placed in single quotes, so it must
// contain none. An empty body sends neither data nor a content type. When curl gets no answer it
// prints 000, which becomes status 0.
CurlAnswer Request(const std::string& token, const std::string& method, const std::string& path,
                   const std::string& body = {})
{
    TempDir dir;
    // The body goes to a file so that standard output holds nothing but the status code.
    std::string arguments = "-o " + dir.File("body") + " -w '%{http_code}' -X " + method;
    if (!body.empty()) {
        // Passing the body as a file spares it shell quoting, and --data-binary sends its bytes
        // unaltered, line breaks included.
        WriteWholeFile(dir.File("in"), body);
        arguments += " -H 'Content-Type: application/json' --data-binary @" + dir.File("in");
    }
    const std::string code = Curl(token, arguments + " '" + std::string(kHttpUrl) + "/api/v1/config/" + path + "'");
    return {std::atoi(code.c_str()), ReadWholeFile(dir.File("body"))};
}

/** A jq filter over a JSON text; compact output, without the last line end. */
std::string Jq(const std::string& json, const std::string& filter, const std::string& options = "-c")
{
    // The filter stands in single quotes, so it may use double quotes but no single ones. Strings
    // keep their JSON quotes, and several results come on separate lines. Options replace the
    // default: passing "-S" sorts the keys and gives up the compact form.
    TempDir dir;
    WriteWholeFile(dir.File("in.json"), json);
    std::string output = RunCommand("jq " + options + " '" + filter + "' " + dir.File("in.json")).output;
    while (!output.empty() && output.back() == '\n')
        output.pop_back();
    return output;
}

// Drops the status, so a refusal shows up as a body that fails the caller's comparison. Tests of
// the status itself use Request.
std::string Get(const std::string& token, const std::string& path)
{
    return Request(token, "GET", path).body;
}

/** A label object of `unknown` members no label has (31 bytes each) and a SELECTOR_NAME. */
std::string WithUnknownMembers(int unknown, const std::string& name)
{
    // The result has `unknown` + 1 members. SELECTOR_NAME comes last, so a changed name shows that
    // the body was read to its end.
    std::string body = "{";
    // 31 characters and the terminating zero fit as long as the number has no more than six
    // digits.
    char member[40];
    for (int n = 0; n < unknown; ++n) {
        std::snprintf(member, sizeof member, "\"NO_SUCH_LABEL_KEY_%06d\":\"x\",", n);
        body += member;
    }
    return body + "\"SELECTOR_NAME\":\"" + name + "\"}";
}

/** A label object of about 1 MiB of short members no label has (seven or eight bytes each). */
std::string OneMebibyteOfMembers()
{
    std::string body = "{";
    char member[24];
    // The 32 bytes left free hold one last member of up to ten bytes and the closing text of 22,
    // so the body ends just under 1,048,576 bytes.
    for (int n = 0; body.size() < 1024 * 1024 - 32; ++n) {
        std::snprintf(member, sizeof member, "\"%x\":0,", n);
        body += member;
    }
    return body + "\"SELECTOR_NAME\":\"Big\"}";
}

/** The status of a PUT of a file's body through curl, sent from a local address of the test namespace. */
int PutFrom(const std::string& localAddress, const std::string& token, const std::string& path, const std::string& file)
{
    // Given an address, --interface sets the source address of the connection. The body comes from
    // a file, so parallel senders can share one, and the longer time limit allows for big bodies
    // sent at once. No answer gives status 0.
    const std::string code = RunCommand("curl -s --max-time 60 -o /dev/null -w '%{http_code}' --interface " + localAddress +
                                        " -X PUT -H 'Authorization: " + token +
                                        "' -H 'Content-Type: application/json' --data-binary @" + file + " '" +
                                        kHttpUrl + "/api/v1/config/" + path + "'")
                                 .output;
    return std::atoi(code.c_str());
}

// Starts a server with the labels above for each test and holds an administrator session. Tests
// call Admin() anew for each request instead of storing the token, because a new login replaces
// it.
class LabelsApiTest : public ::testing::Test {
protected:
    LabelsApiTest() : m_server(LabelFixture()), m_client(kHttpPort) {}
    void SetUp() override
    {
        ASSERT_TRUE(m_server.Start());
        ASSERT_FALSE(Admin().empty());
    }

    /**
     * The administrator's token, its session kept alive; logged in again should a stall of the
     * machine have outlasted it (3.5 s after its last request).
     */
    const std::string& Admin()
    {
        // A request probes the token on each call once there is one. The old keeper is stopped
        // before the new login, and a keeper is created only for a token that was obtained; after
        // a failed login the token stays empty and the next call tries again.
        if (m_admin.empty() || m_client.Request("GET", "/api/v1/status/system", {{"Authorization", m_admin}}).status == 401) {
            m_keeper.reset();
            m_admin = PostLogin(m_client, "admin", "").token;
            if (!m_admin.empty())
                m_keeper.emplace(m_admin);
        }
        return m_admin;
    }

    // Declared first and so destroyed last: the client and the session keeper are gone before the
    // server is.
    WebTestServer m_server;
    WebClient m_client;

private:
    std::string m_admin;
    std::optional<ApiSessionKeeper> m_keeper;
};

TEST_F(LabelsApiTest, ListsReadsAndRoundTripsLabels)
{
    // The framing is checked on the raw text, since jq would lay out the whitespace anew.
    const std::string lines = Get(Admin(), "partylines");
    EXPECT_EQ(lines.substr(0, 2), "[\n");
    EXPECT_EQ(lines.substr(lines.size() - 3), "\n]\n");
    EXPECT_EQ(Jq(lines, "[.[].LABEL_CATEGORY] | unique"), R"(["KAMO_PARTY_LINE"])");
    EXPECT_EQ(Jq(Get(Admin(), "labels"), "[.[].ID][0:5]"), "[10000,10001,10002,10003,10004]");
    EXPECT_EQ(Jq(Get(Admin(), "labels"), "[.[] | select(.SELECTORS)] | length"), "0") << "short forms";

    // An ID that exists in another category is refused with 422, one that does not exist with 404.
    EXPECT_EQ(Request(Admin(), "GET", "clients/" + std::to_string(kPartyLine)).status, 422);
    const CurlAnswer unknown = Request(Admin(), "GET", "clients/9999");
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(unknown.body, R"({"MESSAGE":"The requested LABEL ID does not exist!"})");
    // In a list of IDs, one of another category is left out of the answer, although asking for it
    // alone is refused.
    const std::string chosen = Get(Admin(), "clients/" + std::to_string(kPartyLine) + "," + std::to_string(kC1));
    EXPECT_EQ(Jq(chosen, "[.[].ID]"), "[10004]");
    EXPECT_EQ(Jq(chosen, ".[0].SELECTORS | map(.TYPE) | join(\",\")"),
              R"("SELECTOR_TALK,SELECTOR_LISTEN,SPLIT_SCREEN,SPACER,ROW_BREAK,PAGE_BREAK,CALL_NOTIFICATION,SELECTOR,SELECTOR")");

    // What GET answers, PUT takes back unchanged.
    for (const std::string& path : {"clients/" + std::to_string(kC1), "clients/" + std::to_string(kFourWire),
                                   "partylines/" + std::to_string(kPartyLine),
                                   "fixedgroups/" + std::to_string(kFixedGroup)}) {
        SCOPED_TRACE(path);
        // GET answers an array even for one label while PUT takes a single object, hence .[0].
        // Sorted keys make the two texts comparable whatever order the server writes them in.
        const std::string before = Jq(Get(Admin(), path), ".[0]", "-S");
        ASSERT_FALSE(before.empty());
        EXPECT_EQ(Request(Admin(), "PUT", path, before).status, 204);
        EXPECT_EQ(Jq(Get(Admin(), path), ".[0]", "-S"), before);
    }
    // The log is counted from the server's start, so this has to stay ahead of any real change in
    // this test.
    EXPECT_EQ(CountOccurrences(m_server.ActivityLog(), "System Configuration changed"), 0) << "a round trip changes nothing";
    EXPECT_EQ(Jq(Get(Admin(), "clients/" + std::to_string(kFourWire)), ".[0].SELECTOR_ACTIVATION"),
              R"("ON_OTHER_CLIENT_DISCONNECT, _client.4_")");

    // Value lists.
    EXPECT_EQ(Jq(Get(Admin(), "labels?list=KAMO_CLIENT_LABEL_TYPE_VERBOSE"), ".KAMO_CLIENT_LABEL_TYPE | [.[]] | .[0,18]"),
              "\"Orvel Control Panel: Windows Desktop\"\n\"VIDEO: HTTP/RTMP Streaming Video Source (P2P)\"");
    // Nineteen entries make the positions 0 and 18 read above the first and the last.
    EXPECT_EQ(Jq(Get(Admin(), "labels?list=KAMO_CLIENT_LABEL_TYPE_VERBOSE"), ".KAMO_CLIENT_LABEL_TYPE | length"), "19");
    EXPECT_EQ(Jq(Get(Admin(), "labels?list=TOLVANIC_LABEL_CATEGORY"), ".TOLVANIC_LABEL_CATEGORY | keys_unsorted"),
              R"(["KAMO_CLIENT","KAMO_PARTY_LINE","KAMO_FIXED_GROUP"])");
    // keys_unsorted keeps the order of the answer itself, which is by text: "10" comes before "2".
    // For a single ID the list is a plain object; for two IDs, as below, it is an array with one
    // object per label.
    EXPECT_EQ(Jq(Get(Admin(), "clients/" + std::to_string(kSipTi) + "?list=AUDIO_CODEC"), ".AUDIO_CODEC | keys_unsorted"),
              R"(["1","10","2","3","4","5","6","8"])");
    EXPECT_EQ(Jq(Get(Admin(), "labels/" + std::to_string(kC1) + "," + std::to_string(kSipTi) +
                                  "?list=RTP_KEEP_ALIVE_METHOD"),
                 "[.[] | keys_unsorted]"),
              R"([["RTP_KEEP_ALIVE_METHOD"],["RTP_KEEP_ALIVE_METHOD"]])");
}

TEST_F(LabelsApiTest, APathNamingLabelsOverAndOverAnswersEachOnce)
{
    // Near the bound of a request's header: 1,200 IDs, three distinct, one of them naming no label.
    const std::string c1 = std::to_string(kC1), sip = std::to_string(kSipTi);
    // 400 rounds of "10004,10007,9999" with commas between them make a path of 6,799 characters.
    std::string repeated, c1Repeated;
    for (int i = 0; i < 400; ++i) {
        repeated += (i ? "," : "") + c1 + "," + sip + ",9999";
        c1Repeated += (i ? "," : "") + c1;
    }
    // In the second case the short form leaves out 9999, so equal answers also show that the
    // unknown ID adds nothing. In the third, one label named 400 times must be answered in the
    // form used for a single ID.
    const struct {
        std::string path, distinct;
    } cases[] = {
        {"labels/" + repeated, "labels/" + c1 + "," + sip + ",9999"},
        {"labels/" + repeated + "?list=RTP_KEEP_ALIVE_METHOD", "labels/" + c1 + "," + sip + "?list=RTP_KEEP_ALIVE_METHOD"},
        {"labels/" + c1Repeated + "?list=AUDIO_CODEC", "labels/" + c1 + "?list=AUDIO_CODEC"},
    };
    for (const auto& [path, distinct] : cases) {
        SCOPED_TRACE(distinct);
        const CurlAnswer answer = Request(Admin(), "GET", path);
        const CurlAnswer expected = Request(Admin(), "GET", distinct);
        EXPECT_EQ(answer.status, 200);
        EXPECT_EQ(answer.status, expected.status);
        // Compared whole; a mismatch reports sizes, not the thousands of objects.
        EXPECT_TRUE(answer.body == expected.body) << answer.body.size() << " bytes against " << expected.body.size();
    }
    // The labels come in the order of their first mention, and the unknown ID is passed over.
    EXPECT_EQ(Jq(Get(Admin(), "labels/" + repeated), "[.[].ID]"), "[" + c1 + "," + sip + "]");
}

TEST_F(LabelsApiTest, ChangesReachConsolesAndTheFile)
{
    TestConsole console;
    // The console has to be logged in before the PUT, so that the change is pushed to it. Its
    // keep-alive holds the connection through the many requests up to the deletion.
    ASSERT_TRUE(console.Connect(kDataPort));
    ASSERT_FALSE(console.Login(u"admin", u"").empty());
    console.StartKeepAlive();
    const std::string c1 = "clients/" + std::to_string(kC1);
    const CurlAnswer put = Request(
        Admin(), "PUT", c1,
        R"({"SELECTOR_NAME":"R","LATCH_DISABLE":"ON","SELECTOR_TEXT_FOREGROUND_COLOR":"0x00ff0000"})");
    EXPECT_EQ(put.status, 204) << put.body;
    EXPECT_EQ(Jq(Get(Admin(), c1), ".[0] | [.SELECTOR_NAME, .LATCH_DISABLE, .SELECTOR_TEXT_FOREGROUND_COLOR]"),
              R"(["R","ON","0x00ff0000"])");
    bool received = false;
    // Updates for other labels may arrive first, so up to five are read until one carries this
    // label's ID and its new name.
    for (int i = 0; i < 5 && !received; ++i) {
        const std::vector<FramedMessage> pushed = console.ReadUntil(CONFIGURATION_DATA_LABEL_LIST_UPDATE, 5000);
        received = !pushed.empty() && pushed.back().id == CONFIGURATION_DATA_LABEL_LIST_UPDATE &&
                   pushed.back().parameter == kC1 && RecordOf<LabelInfo>(pushed.back()).selectorName.Get() == u"R";
    }
    EXPECT_TRUE(received);

    // Refusals leave the label as it was.
    const std::string before = Get(Admin(), c1);
    const std::string line = "partylines/" + std::to_string(kPartyLine);
    const std::string lineBefore = Get(Admin(), line);
    // The refused bodies also carry a valid new name. The comparisons below would show it if a
    // body were applied in part.
    const CurlAnswer category = Request(Admin(), "PUT", c1, R"({"LABEL_CATEGORY":"KAMO_PARTY_LINE","SELECTOR_NAME":"Z"})");
    EXPECT_EQ(category.status, 422);
    EXPECT_EQ(category.body, R"({"MESSAGE":"The requested LABEL ID does not match the expected category!"})");
    const CurlAnswer members = Request(Admin(), "PUT", line,
                                       R"({"SELECTOR_NAME":"Z","MEMBERS":[{"ID":10006},{"TYPE":"LISTEN"}]})");
    EXPECT_EQ(members.status, 422);
    EXPECT_EQ(members.body, R"({"MESSAGE":"Malformed or missing JSON Field"})");
    EXPECT_EQ(Request(Admin(), "PUT", c1, "x").status, 422);
    EXPECT_EQ(Get(Admin(), c1), before);
    EXPECT_EQ(Get(Admin(), line), lineBefore);

    // Creation at the lowest free index.
    const std::string count = Jq(Get(Admin(), "clients"), "length");
    const CurlAnswer created = Request(Admin(), "POST", "clients", R"({"LABEL_CATEGORY":"KAMO_CLIENT",
        "LABEL_TYPE":"PLQ_DESKTOP_PANEL","SELECTOR_NAME":"N","LOGIN_NAME":"n","LOGIN_PASSWORD":"pw"})");
    // Indexes 4 to 7 are taken by AddLabels and the lower ones by the base configuration, so 8 is
    // the lowest free one. The administrator gets the credentials back in the answer.
    EXPECT_EQ(created.status, 200) << created.body;
    EXPECT_EQ(Jq(created.body, "[.LABEL_INDEX, .LOGIN_NAME, .LOGIN_PASSWORD, .SELECTOR_NAME]"),
              R"([8,"n","pw","N"])");
    const CurlAnswer unnamed = Request(Admin(), "POST", "clients",
                                       R"({"LABEL_CATEGORY":"KAMO_CLIENT","LABEL_TYPE":"PLQ_DESKTOP_PANEL"})");
    EXPECT_EQ(unnamed.status, 422);
    EXPECT_EQ(Jq(unnamed.body, ".MESSAGE"),
              R"x("Malformed or missing JSON Field (LABEL_CATEGORY/LABEL_TYPE/LOGIN_NAME/LOGIN_PASSWORD)")x");
    // Two POSTs but one more client: the refused one left no label behind.
    EXPECT_EQ(Jq(Get(Admin(), "clients"), "length"), std::to_string(std::stoi(count) + 1));
    EXPECT_EQ(Request(Admin(), "POST", "clients/10004", R"({"LABEL_CATEGORY":"KAMO_CLIENT"})").status, 400);
    // Indexes are counted per category: 0 is taken, so the same body sent twice gives 1 and then
    // 2. An equal name is no obstacle.
    const std::string second = R"({"LABEL_CATEGORY":"KAMO_PARTY_LINE","SELECTOR_NAME":"PL2"})";
    EXPECT_EQ(Jq(Request(Admin(), "POST", "partylines", second).body, ".LABEL_INDEX"), "1");
    EXPECT_EQ(Jq(Request(Admin(), "POST", "partylines", second).body, ".LABEL_INDEX"), "2");
    EXPECT_EQ(Request(Admin(), "DELETE", "clients/29999").status, 404);

    // A deletion reaches the console as the deletion of that label alone.
    EXPECT_EQ(Request(Admin(), "DELETE", "clients/" + std::to_string(kIos)).status, 204);
    // The creations above may have queued other messages, so this reads on to the deletion. The
    // loop below then checks everything read on the way.
    const std::vector<FramedMessage> pushed = console.ReadUntil(ADMIN_LABEL_INFO_DELETE, 5000);
    ASSERT_FALSE(pushed.empty());
    EXPECT_EQ(pushed.back().id, ADMIN_LABEL_INFO_DELETE);
    EXPECT_EQ(pushed.back().parameter, kIos);
    for (const FramedMessage& message : pushed)
        EXPECT_NE(message.parameter, 0xFFFF) << "no directory sent afresh";

    // The file follows about 10 s after the change.
    const std::string file = m_server.Folder() + "/SystemConfiguration.txt";
    bool saved = false;
    // 300 rounds of 100 ms give the delayed save about 30 s. The name is searched with its quotes,
    // since a bare R would match other text.
    for (int i = 0; i < 300 && !saved; ++i) {
        saved = ReadUtf16File(file).find("\"R\"") != std::string::npos;
        if (!saved)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(saved);
}

TEST_F(LabelsApiTest, SessionsSeeAndChangeWhatTheirRightsAllow)
{
    const std::string standard = PostLogin(m_client, "std", "pw").token;
    ASSERT_FALSE(standard.empty());
    ApiSessionKeeper keepStandard(standard);
    const std::string own = "clients/" + std::to_string(kStdLabel);
    EXPECT_EQ(Jq(Get(standard, own), ".[0].LOGIN_PASSWORD"), R"("********")");
    EXPECT_EQ(Jq(Get(standard, "clients"), "[.[].LOGIN_PASSWORD | select(. != null)] | unique"), R"(["********"])");
    // The mask sent back in a PUT means no change of password, so an editor can return what it
    // read. The login below with the old password proves it.
    EXPECT_EQ(Request(standard, "PUT", own, R"({"LOGIN_PASSWORD":"********","SELECTOR_NAME":"S2"})").status, 204);
    EXPECT_FALSE(PostLogin(m_client, "std", "pw").token.empty()) << "the password was kept";
    EXPECT_EQ(Request(standard, "PUT", own, R"({"PEMBERLY_PRIVILEGES":"MASTER_PRIVILEGES"})").status, 403);
    EXPECT_EQ(Jq(Get(Admin(), own), ".[0].PEMBERLY_PRIVILEGES"), R"("STANDARD_PRIVILEGES")");
    EXPECT_EQ(Request(standard, "DELETE", own).status, 403);
    // The closing brace is left off so that each use can append further members before closing the
    // object.
    const std::string panelBody = R"({"LABEL_CATEGORY":"KAMO_CLIENT","LABEL_TYPE":"PLQ_LINUX","SELECTOR_NAME":"L",
        "LOGIN_NAME":"l","LOGIN_PASSWORD":"pw")";
    EXPECT_EQ(Request(standard, "POST", "clients", panelBody + R"(,"PEMBERLY_PRIVILEGES":"MASTER_PRIVILEGES"})").status, 403);
    // A standard session may create a client without raised privileges, but its answer lacks the
    // credentials that the administrator's answer holds.
    const CurlAnswer byStd = Request(standard, "POST", "clients", panelBody + "}");
    EXPECT_EQ(byStd.status, 200);
    EXPECT_EQ(Jq(byStd.body, "[has(\"LOGIN_NAME\"), has(\"LOGIN_PASSWORD\"), .SELECTOR_NAME]"), R"([false,false,"L"])");

    // A web control panel: its own label without credentials, changes to it alone.
    const LoginAnswer panel = PostLogin(m_client, "p1", "pw1", "PLQ");
    ASSERT_EQ(panel.status, 200) << panel.body;
    ApiSessionKeeper keepPanel(panel.token);
    const std::string p1 = "clients/" + std::to_string(kP1Label);
    EXPECT_EQ(Jq(Get(panel.token, p1), ".[0] | [has(\"LOGIN_NAME\"), has(\"LOGIN_PASSWORD\"), .SELECTOR_NAME]"),
              R"([false,false,"p1"])");
    // The administrator's keys stay as they are: what the panel hears, may not hear, and its selectors.
    const std::string adminKeys = "[.[0] | .SELECTORS, .FORCED_LISTEN, .NEARBY_LISTEN, .BLOCKED_LISTEN]";
    const std::string before = Jq(Get(Admin(), p1), adminKeys);
    // Keys outside the panel's rights are passed over and the rest applied, so the answer is 204
    // and the name changes. This differs from the standard session's attempt on privileges,
    // refused above with 403.
    EXPECT_EQ(Request(panel.token, "PUT", p1,
                      R"({"SELECTORS":[{"TYPE":"SELECTOR","ID":10001}],"LOGIN_PASSWORD":"x","LABEL_DISABLED":"ON",
                          "FORCED_LISTEN":[{"ID":10001}],"NEARBY_LISTEN":[{"ID":10001}],"BLOCKED_LISTEN":[{"ID":10002}],
                          "SELECTOR_NAME":"P1"})")
                  .status,
              204);
    EXPECT_EQ(Jq(Get(Admin(), p1), ".[0] | [.SELECTOR_NAME, .LOGIN_PASSWORD, .LABEL_DISABLED]"), R"(["P1","pw1",null])");
    EXPECT_EQ(Jq(Get(Admin(), p1), adminKeys), before);
    EXPECT_EQ(Request(panel.token, "PUT", own, R"({"SELECTOR_NAME":"X"})").status, 403);

    // Deleting the panel's label ends its session.
    EXPECT_EQ(Request(Admin(), "DELETE", p1).status, 204);
    // 401 and not 404: the token itself has ended with the label.
    EXPECT_EQ(Request(panel.token, "GET", "clients").status, 401);
    EXPECT_EQ(Request(Admin(), "GET", p1).status, 404);
}

TEST_F(LabelsApiTest, BodiesHoldNoMoreMembersThanALabelHasKeys)
{
    const LoginAnswer panel = PostLogin(m_client, "p1", "pw1", "PLQ");
    ASSERT_EQ(panel.status, 200) << panel.body;
    ApiSessionKeeper keeper(panel.token);
    const std::string p1 = "clients/" + std::to_string(kP1Label);
    const std::string name = "[.[0].SELECTOR_NAME]";

    // The panel's own changes write their activity lines within its credential's rate; one that changes nothing writes none.
    for (const char* changed : {"C1", "C2", "C3", "C4", "C4"})
        EXPECT_EQ(Request(panel.token, "PUT", p1, std::string(R"({"SELECTOR_NAME":")") + changed + "\"}").status, 204);
    EXPECT_EQ(Jq(Get(Admin(), p1), name), R"(["C4"])");
    const std::string log = m_server.ActivityLog();
    // Five PUTs but four lines, since the second C4 changes nothing. The search includes the start
    // of the name, so other changes do not count.
    EXPECT_EQ(CountOccurrences(log, "[p1]: System Configuration changed ... 'C"), 4) << log;

    // A body of as many members as a label has keys is read; one more is refused unread.
    EXPECT_EQ(Request(panel.token, "PUT", p1, WithUnknownMembers(139, "At")).status, 204);
    // 139 unknown members and the name make 140, the most that is accepted. The 140 passed next
    // make 141.
    EXPECT_EQ(Jq(Get(Admin(), p1), name), R"(["At"])");
    const CurlAnswer over = Request(panel.token, "PUT", p1, WithUnknownMembers(140, "Over"));
    EXPECT_EQ(over.status, 413);
    EXPECT_EQ(over.body, R"({"MESSAGE":"The JSON object holds more members than this resource has keys."})");
    // The bound is the same for the administrator.
    EXPECT_EQ(Request(Admin(), "PUT", p1, WithUnknownMembers(140, "Over")).status, 413);
    EXPECT_EQ(Jq(Get(Admin(), p1), name), R"(["At"])");

    // 32,000 members of 31 bytes are about 992,000 bytes, so the body stays below 1 MiB.
    EXPECT_EQ(Request(panel.token, "PUT", p1, WithUnknownMembers(32000, "Big")).status, 413);

    // Sixteen bodies of 1 MiB from two addresses at once: each is answered, and an
    // administrator's login meanwhile too.
    TempDir dir;
    WriteWholeFile(dir.File("big.json"), OneMebibyteOfMembers());
    // Each thread writes its own element and the results are read after the joins, so the vector
    // needs no lock.
    std::vector<int> statuses(16);
    std::atomic<int> running = int(statuses.size());
    std::vector<std::thread> senders;
    for (size_t n = 0; n < statuses.size(); ++n)
        senders.emplace_back([&, n] {
            statuses[n] = PutFrom(n % 2 ? "10.200.0.2" : "10.200.0.1", panel.token, p1, dir.File("big.json"));
            --running;
        });
    WebClient other(kHttpPort);
    // The body runs at least once, so a login is tried even if the senders finish early. Failures
    // here must not return from the test: destroying a thread that was not joined ends the
    // program. Hence EXPECT and a break that leads on to the joins.
    do {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        const LoginAnswer admin = PostLogin(other, "admin", "");
        EXPECT_EQ(admin.status, 200) << "a login waited behind the bodies";
        if (admin.status != 200)
            break;
    } while (running > 0);
    for (std::thread& sender : senders)
        sender.join();
    // A sender that timed out or lost its connection would show 0 here instead of 413.
    for (int status : statuses)
        EXPECT_EQ(status, 413);
    EXPECT_EQ(Jq(Get(Admin(), p1), name), R"(["At"])");

}

TEST_F(LabelsApiTest, APanelsBurstOfChangesThenOneMoreAndItsLogoutLeaveEveryChangeLinedOrCounted)
{
    // A web control panel renames its own label beyond its credential's rate, makes one more real
    // change and logs out at once: each real change is a line or counted, a body that changes
    // nothing is neither.
    const LoginAnswer panel = PostLogin(m_client, "p1", "pw1", "PLQ");
    ASSERT_EQ(panel.status, 200) << panel.body;
    // Held in an optional so that it can be stopped just before the logout.
    std::optional<ApiSessionKeeper> keeper(std::in_place, panel.token);
    WebClient client(kHttpPort);
    // Goes through the client in this process, which spares a curl process for each of the many
    // renames.
    const auto put = [&](const std::string& name) {
        return client.Request("PUT", "/api/v1/config/clients/" + std::to_string(kP1Label),
                              {{"Authorization", panel.token}, {"Content-Type", "application/json"}},
                              R"({"SELECTOR_NAME":")" + name + "\"}", 60000)
            .status;
    };
    // A change line written, or counted: on a later change line, on the logout line or on a line of its own.
    const std::regex counts("(?:\\[p1\\]: System Configuration changed[^\\n]*\\(([0-9]+) such|"
                            "Client logout[^\\n]*\\(([0-9]+) configuration change|\\[client [0-9]+ \\(p1\\)\\]: ([0-9]+) configuration change) "
                            "lines held back");
    // Adds the change lines and the numbers of lines held back. Three lines, one of them reporting
    // 5 held back, make 8. The pattern has one group for each kind of line, so one group is set
    // per match, and it does not reach across a line end.
    const auto accounted = [&] {
        const std::string log = m_server.ActivityLog();
        int sum = CountOccurrences(log, "[p1]: System Configuration changed");
        for (auto it = std::sregex_iterator(log.begin(), log.end(), counts); it != std::sregex_iterator(); ++it)
            for (size_t group = 1; group <= 3; ++group)
                if ((*it)[group].matched)
                    sum += std::stoi((*it)[group].str());
        return sum;
    };

    // A burst beyond the rate; how much of it one interval holds is the machine's speed, and each way
    // every change must be accounted for.
    const int renames = int(kCredentialChangeLinesPerInterval) + 100;
    // Each name differs from the one before, so each PUT is a real change and counts.
    for (int i = 0; i < renames; ++i)
        ASSERT_EQ(put("N" + std::to_string(i)), 204) << i;
    int changes = renames;
    ASSERT_EQ(put("Final"), 204);
    ++changes;
    // Not added to `changes`: the name is already Final.
    ASSERT_EQ(put("Final"), 204) << "a body that changes nothing";
    keeper.reset();
    ASSERT_EQ(client.Request("DELETE", "/api/v1/authentication", {{"Authorization", panel.token}}).status, 200);

    // Held-back counts may be logged late, so this waits until enough are accounted for. The
    // equality below then catches a change counted twice or a line for the body that changed
    // nothing.
    EXPECT_TRUE(WaitUntil([&] { return accounted() >= changes; }, 60000)) << accounted() << " of " << changes;
    EXPECT_EQ(accounted(), changes);
    EXPECT_EQ(Jq(Get(Admin(), "clients/" + std::to_string(kP1Label)), "[.[0].SELECTOR_NAME]"), R"(["Final"])");
}

} // namespace
