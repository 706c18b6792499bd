// The live-state resources of the REST API on the hallisto program, driven by test panels over
// TCP: change-token polls of connection state, call notifications and positions, the client
// statistics, party-line and selector activity, and the telephone view of the SIP lines.

#include "common/applicationids.h"
#include "common/clientmessages.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdatafile.h"
#include "support/clientsessionserver.h"
#include "support/inprocessserver.h"
#include "support/testpanel.h"
#include "support/wavefile.h"
#include "support/webtestserver.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <thread>

namespace {

using namespace webfixture;
using web::json::value;

// The port the test panels log in on, and the one they give when they open their audio.
constexpr uint16_t kDataPort = 1000;
// Clients are numbered from 0. Client 2 has the label ID 10002 in the answers, while CLIENT_NUMBER
// and LINE_ID count from 1 and are one higher than the numbers here.
constexpr int kDiagClient = 2;
constexpr int kNoneClient = 3;
// Clients the tests add: a panel as a four-wire client, a SIP line on it and one without.
constexpr int kFourWireClient = 4;
// This line is tied to the four-wire client in the configuration, the next one is not. The
// telephone view lists the first and refuses calls on the second.
constexpr int kLineClient = 5;
constexpr int kLoneLineClient = 6;
// Both values are exact in binary, so the way through the configuration and the JSON text does not
// have to round them.
constexpr double kMapLatitude = 51.5;
constexpr double kMapLongitude = -0.125;

// One login together with its connection. As an aggregate it can be made with the token alone, and
// the client then takes its default. The call operator hands back the whole answer for tests of a
// refusal; Get is for requests that must succeed.
struct Api {
    WebClient client{kHttpPort};
    std::string token;

    HttpAnswer operator()(const std::string& method, const std::string& path, const std::string& body = {})
    {
        return client.Request(method, path, {{"Authorization", token}}, body);
    }
    std::string Get(const std::string& path)
    {
        // A wrong status is recorded as a failure but does not stop the test. The body is returned
        // all the same, so the caller's comparison shows what came instead.
        const HttpAnswer answer = (*this)("GET", path);
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        return answer.body;
    }
};

// Uses a connection just for the login. The session belongs to the token and not to the
// connection, so the token can be used from another client.
std::string Login(const std::string& name, const std::string& password, const std::string& type = {})
{
    WebClient client(kHttpPort);
    return PostLogin(client, name, password, type).token;
}

/** Client 3 with a configured map position; the line clients of the telephone view. */
WebFixtureOptions Options()
{
    WebFixtureOptions options;
    options.configure = [](CConfigurationDataFile& c) {
        ClientOptions* none = c.GetClientOptionsBlock(kNoneClient);
        none->panel.geoMappingLatitude = kMapLatitude;
        none->panel.geoMappingLongitude = kMapLongitude;
        AddTestClient(c, {kFourWireClient, 19, u"Four Wire", u"fw", u"pw"});
        AddTestClient(c, {kLineClient, kSipTelephoneInterfaceType, u"Line", u"line", u"pw"});
        AddTestClient(c, {kLoneLineClient, kSipTelephoneInterfaceType, u"Lone", u"lone", u"pw"});
        // The association is what makes the first SIP line a telephone line for the API. It is
        // left out for the second line on purpose.
        c.SetAssociatedFourWire(TestLabelId(kLineClient), int16_t(TestLabelId(kFourWireClient)));
        // The description comes back as LINE_NUMBER in the telephone view, space included.
        c.SetLabelDescription(TestLabelId(kLineClient), u"0123 456");
        AddTestSelector(c, kP1Client, kPartyLine, 3);
        // The test panels send only what a case scripts: on a busy machine the gaps between their
        // messages may outlast the usual connection timeout, which would end them mid-case.
        for (int panel : {kP1Client, kDiagClient, kFourWireClient})
            c.GetClientOptionsBlock(panel)->panel.connectionTimeout = 60000;
    };
    return options;
}

// True when the server accepts the panel. If the connection fails, the login is not tried. Being
// logged in is not yet being online in the connection state: that takes a first status report.
bool LogInPanel(TestPanel& panel, const std::u16string& name, const std::u16string& password)
{
    return panel.Connect(kDataPort) &&
           panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {name, password}).accepted;
}

// The parser throws on malformed text. Caught here, that becomes a test failure which shows the
// text, and the caller gets a JSON null.
value Json(const std::string& text)
{
    try {
        return value::parse(text);
    } catch (const std::exception&) {
        ADD_FAILURE() << "not JSON: " << text;
        return value::null();
    }
}

/** Polls until the body satisfies the condition (at most 30 s); the last body. */
template <typename F>
std::string PollUntil(Api& api, const std::string& path, F condition)
{
    // Asks at least once, and returns the last body even when the time has run out, so a caller
    // has to check the result itself. The path is sent unchanged each time: with a fixed or
    // missing token this does not follow a series of changes.
    std::string body;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    do {
        body = api.Get(path);
        if (condition(body))
            return body;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    } while (std::chrono::steady_clock::now() < until);
    return body;
}

bool Contains(const std::string& text, const std::string& part)
{
    return text.find(part) != std::string::npos;
}

/** A 48-byte status report: the send byte counter and, when not 0, a map position. */
std::vector<uint8_t> StatusReport(uint32_t sendBytes, double latitude = 0, double longitude = 0)
{
    // Fields that are not set below stay zero. The copy at the end relies on the structure being
    // no larger than the 48 bytes of the message.
    ClientStatusReport report{};
    report.sendBytes = sendBytes;
    report.systemCpu = report.processCpu = 255;
    report.jitterBufferSize = -1;
    report.batteryLevel = 255;
    report.latitude = latitude;
    report.longitude = longitude;
    // These three come back in the position answers as altitude 12, heading 90 and speed 3. They
    // differ from one another so that a mix-up of the fields would show.
    report.positionValues[0] = 12;
    report.positionValues[1] = 90;
    report.positionValues[2] = 3;
    std::vector<uint8_t> bytes(48);
    std::memcpy(bytes.data(), &report, sizeof report);
    return bytes;
}

/** The entry with the ID in the list of an answer; null when absent. */
value Entry(const value& list, int id)
{
    // A value that is not a list counts as an empty one, so a caller needs a single test for null.
    if (!list.is_array())
        return value::null();
    // Entries without an ID are passed over, and the first match is returned.
    for (const value& entry : list.as_array())
        if (entry.has_field("ID") && entry.at("ID").as_integer() == id)
            return entry;
    return value::null();
}

} // namespace

TEST(StatusPollsTest, ConnectionStateCallNotificationAndPositionsFollowEachSessionsTokens)
{
    WebTestServer server(Options());
    ASSERT_TRUE(server.Start());
    // Two sessions side by side: much of this test shows that what one of them has read does not
    // change what the other gets.
    Api admin{.token = Login("admin", "")};
    Api standard{.token = Login("std", "pw")};
    // The sessions lapse 3.5 s after their last request, as a browser's would without its polls.
    const ApiSessionKeeper keepAdmin(admin.token), keepStandard(standard.token);
    const std::string state = "/api/v1/status/clientconnectionstate";

    // With nobody online the answer is just a token. It goes up by one with each accepted poll of
    // the session, whether or not there is something to report: 1, then 2.
    EXPECT_EQ(admin.Get(state), R"({"TOKEN":1})");
    EXPECT_EQ(admin.Get(state + "?token=1"), R"({"TOKEN":2})");
    // A panel is online from its first status report.
    TestPanel diag;
    ASSERT_TRUE(LogInPanel(diag, u"diag", u"pw"));
    diag.SendStatusReport(StatusReport(0));
    // The waiting is done by a third session. Polling as admin until the panel is online would use
    // up admin's tokens and its report of the change, and the exact answer with token 3 below
    // could not be expected.
    Api watcher{.token = Login("diag", "pw")};
    PollUntil(watcher, state, [](const std::string& b) { return Contains(b, "ONLINE"); });
    // A poll with the last token gets only what changed since then. The next one, without a token,
    // gets the full list under another field name, and the count still goes on to 4.
    EXPECT_EQ(admin.Get(state + "?token=2"), R"({"TOKEN":3,"CONNECTION_STATE_CHANGES":[{"ID":10002,"STATE":"ONLINE"}]})");
    EXPECT_EQ(admin.Get(state), R"({"TOKEN":4,"CONNECTION_STATE":[{"ID":10002,"STATE":"ONLINE"}]})");
    EXPECT_EQ(admin("GET", state + "/x").status, 400);
    EXPECT_EQ(admin.Get(state + "?token=4"), R"({"TOKEN":5})") << "the refused request moved no token";
    EXPECT_EQ(standard.Get(state + "?token=0"), R"({"TOKEN":1,"CONNECTION_STATE":[{"ID":10002,"STATE":"ONLINE"}]})")
        << "each session has its own series";

    // Call notification: the administrator drives no client; p1's browser session does.
    const std::string calls = "/api/v1/status/callnotification";
    const HttpAnswer refused = admin("GET", calls);
    EXPECT_EQ(refused.status, 401);
    EXPECT_TRUE(Contains(refused.body, "Request rejected due to invalid authentication.")) << refused.body;
    Api browser{.token = Login("p1", "pw1", "PLQ")};
    ASSERT_FALSE(browser.token.empty());
    // Nobody is calling yet, so the first answer holds just the token.
    EXPECT_EQ(browser.Get(calls), R"({"TOKEN":1})");
    // The diag panel talks to p1's label, so p1 sees a call from 10002. The key travels over
    // another connection than the poll, so the notification may need several polls to show up.
    diag.SendKey(CONTROL_PANEL_TALK_ON, uint16_t(kP1Label));
    std::string body = PollUntil(browser, calls, [](const std::string& b) { return Contains(b, "CALL_NOTIFICATION"); });
    EXPECT_TRUE(Contains(body, R"("CALL_NOTIFICATION":[{"ID":10002,"STATE":"ON"}])")) << body;
    // The following loop needs the token of the very answer that showed the call; from there on it
    // asks for changes.
    int token = Json(body).at("TOKEN").as_integer();
    diag.SendKey(CONTROL_PANEL_TALK_OFF, uint16_t(kP1Label));
    // The end of the call is a change and is reported once in the series. Each poll must therefore
    // pass on the token of the answer before it. The limit of 500 polls ends the loop if OFF never
    // comes.
    for (int polls = 0; polls < 500 && !Contains(body, "OFF"); ++polls) {
        body = browser.Get(calls + "?token=" + std::to_string(token));
        token = Json(body).at("TOKEN").as_integer();
    }
    EXPECT_TRUE(Contains(body, R"("CALL_NOTIFICATION":[{"ID":10002,"STATE":"OFF"}])")) << body;

    // Positions: a session's first poll is full even with token 0; a change one session saw
    // still reaches the other session.
    const std::string positions = "/api/v1/status/clientpositioning";
    const value first = Json(admin.Get(positions + "?token=0"));
    const value second = Json(standard.Get(positions + "?token=0"));
    for (const value* answer : {&first, &second}) {
        ASSERT_TRUE(answer->has_field("POSITION")) << answer->serialize();
        // This client never logs in. Its position comes from the configuration alone, so altitude,
        // heading and speed, which a status report would bring, have to be missing and not zero.
        const value configured = Entry(answer->at("POSITION"), TestLabelId(kNoneClient));
        ASSERT_FALSE(configured.is_null()) << answer->serialize();
        EXPECT_EQ(configured.at("CONNECTION_STATE").as_string(), "OFFLINE");
        EXPECT_DOUBLE_EQ(configured.at("GPS_LATITUDE").as_double(), kMapLatitude);
        EXPECT_DOUBLE_EQ(configured.at("GPS_LONGITUDE").as_double(), kMapLongitude);
        EXPECT_FALSE(configured.has_field("GPS_ALTITUDE_IN_METERS"));
        EXPECT_FALSE(configured.has_field("GPS_HEADING_IN_DEGREES"));
        EXPECT_FALSE(configured.has_field("GPS_METERS_PER_SECOND"));
        EXPECT_FALSE(Entry(answer->at("POSITION"), TestLabelId(kDiagClient)).is_null()) << "online with an address";
    }
    // A latitude that occurs nowhere else in this test, so the loop below can recognise the change
    // by searching the answer for "48.1".
    diag.SendStatusReport(StatusReport(0, 48.1, 11.5));
    // Each change reaches a session's series once: follow the series until it comes.
    std::string adminChanges;
    // Starts from the token of admin's full answer, so that the changes continue from the state
    // already checked.
    int adminToken = first.at("TOKEN").as_integer();
    for (int polls = 0; polls < 500 && !Contains(adminChanges, "48.1"); ++polls) {
        adminChanges = admin.Get(positions + "?token=" + std::to_string(adminToken));
        adminToken = Json(adminChanges).at("TOKEN").as_integer();
    }
    const value seen = Json(adminChanges);
    ASSERT_TRUE(seen.has_field("POSITION_CHANGES")) << adminChanges;
    const value moved = Entry(seen.at("POSITION_CHANGES"), TestLabelId(kDiagClient));
    ASSERT_FALSE(moved.is_null()) << adminChanges;
    EXPECT_EQ(moved.at("CONNECTION_STATE").as_string(), "ONLINE");
    EXPECT_EQ(moved.at("IP_ADDRESS").as_string(), "127.0.0.1");
    // The three numbers are the ones StatusReport puts into positionValues.
    EXPECT_EQ(moved.at("GPS_ALTITUDE_IN_METERS").as_integer(), 12);
    EXPECT_EQ(moved.at("GPS_HEADING_IN_DEGREES").as_integer(), 90);
    EXPECT_EQ(moved.at("GPS_METERS_PER_SECOND").as_integer(), 3);
    // One poll is enough here: the loop above has shown that the server has the new position. The
    // token is the one this session got before the move, so the change must be reported to it
    // although admin has already read it.
    const value other = Json(standard.Get(positions + "?token=" + std::to_string(second.at("TOKEN").as_integer())));
    ASSERT_TRUE(other.has_field("POSITION_CHANGES")) << other.serialize();
    EXPECT_FALSE(Entry(other.at("POSITION_CHANGES"), TestLabelId(kDiagClient)).is_null()) << other.serialize();
    EXPECT_TRUE(Entry(other.at("POSITION_CHANGES"), TestLabelId(kNoneClient)).is_null()) << "unchanged";

    // Without a token the answer is a full list again. An offline time of 0 leaves out the clients
    // that are offline, even one with a configured position.
    const value recent = Json(admin.Get(positions + "?maximumofflinetime=0"));
    ASSERT_TRUE(recent.has_field("POSITION")) << recent.serialize();
    EXPECT_TRUE(Entry(recent.at("POSITION"), TestLabelId(kNoneClient)).is_null()) << "offline";
    EXPECT_FALSE(Entry(recent.at("POSITION"), TestLabelId(kDiagClient)).is_null());
    EXPECT_EQ(admin("GET", positions + "/1").status, 400);
}

TEST(StatusPollsTest, StatisticsRowsAndActivityOfPanels)
{
    WebTestServer server(Options());
    ASSERT_TRUE(server.Start());
    Api admin{.token = Login("admin", "")};
    Api standard{.token = Login("std", "pw")};
    // The sessions lapse 3.5 s after their last request, as a browser's would without its polls.
    const ApiSessionKeeper keepAdmin(admin.token), keepStandard(standard.token);
    const std::string statistics = "/api/v1/status/clientstatistics";

    // The sort parameter is valid, so the refusal is due to the unknown value of hide. The reason
    // comes as plain text and not as JSON.
    const HttpAnswer bogus = admin("GET", statistics + "?hide=bogus&sort=CLIENT_NUMBER");
    EXPECT_EQ(bogus.status, 422);
    EXPECT_EQ(bogus.Header("Content-Type").substr(0, 10), "text/plain");
    EXPECT_EQ(bogus.body, "One or more of the requested URL parameters is invalid for this API.");
    // With these four kinds hidden no row is left, and the body is then the word null, not an
    // empty list.
    EXPECT_EQ(admin.Get(statistics + "?hide=plq&hide=kyr&hide=sip&hide=rtsp"), "null");
    EXPECT_EQ(admin("GET", statistics + "/x").status, 400);
    // The configuration has the clients 0 to 6, shown as 1 to 7. Sorting downwards also proves
    // that the order parameter is used, as the list would otherwise come out the other way round.
    const value descending = Json(admin.Get(statistics + "?sort=CLIENT_NUMBER&order=DESCENDING"));
    ASSERT_TRUE(descending.is_array());
    std::vector<int> numbers;
    for (const value& row : descending.as_array())
        numbers.push_back(row.at("CLIENT_NUMBER").as_integer());
    EXPECT_EQ(numbers, (std::vector<int>{7, 6, 5, 4, 3, 2, 1}));

    // p1 reports what it sent; the session's first poll after the report arrived shows the rate.
    TestPanel p1;
    ASSERT_TRUE(LogInPanel(p1, u"p1", u"pw1"));
    // A panel's row shows it connected from its login: the answer to the report says it is counted.
    const auto reportAnswered = [&p1] {
        // The reading may also end because the time is up. The last message is therefore checked
        // to be the answer, and not just whether something was read.
        const std::vector<FramedMessage> read = p1.ReadUntil(CLIENT_STATUS_REPORT_RESPONSE, 30000);
        return !read.empty() && read.back().id == CLIENT_STATUS_REPORT_RESPONSE;
    };
    p1.SendStatusReport(StatusReport(1000));
    ASSERT_TRUE(reportAnswered());
    const auto p1Row = [&](const std::string& body) { return Entry(Json(body), kP1Label); };
    // The report has been answered before this, so the first poll should already find its values.
    // That matters for the check on the missing rate below: the rate needs an earlier poll by the
    // same session to compare with.
    const std::string before = PollUntil(admin, statistics, [&](const std::string& b) {
        const value row = p1Row(b);
        return !row.is_null() && row.has_field("CLIENT_AUDIO_RECEIVE_BUFFER_PERCENTAGE");
    });
    const value online = p1Row(before);
    ASSERT_FALSE(online.is_null()) << before;
    EXPECT_EQ(online.at("CONNECTION_STATE").as_string(), "On-Line");
    EXPECT_EQ(online.at("DISPLAY_COLOR").as_string(), "GREEN");
    EXPECT_EQ(online.at("IP_ADDRESS").as_string(), "127.0.0.1");
    EXPECT_FALSE(online.has_field("CLIENT_SEND_AUDIO_RATE_AFTER_ENCODING")) << "no previous poll";
    // A SIP line runs no panel software, so its row shows "n/a" as the version and has a colour of
    // its own.
    const value sipRow = Entry(Json(before), TestLabelId(kLineClient));
    EXPECT_EQ(sipRow.at("SOFTWARE_VERSION").as_string(), "n/a");
    EXPECT_EQ(sipRow.at("DISPLAY_COLOR").as_string(), "BLACK");
    // The counter rises from 1000 to 9000, so 8000 bytes were sent between the two polls. The rate
    // also depends on the time between them, which the test does not control, so it is only
    // required to be above zero.
    p1.SendStatusReport(StatusReport(9000));
    ASSERT_TRUE(reportAnswered());
    const value later = p1Row(PollUntil(admin, statistics, [&](const std::string& b) {
        const value row = p1Row(b);
        return !row.is_null() && row.has_field("CLIENT_SEND_AUDIO_RATE_AFTER_ENCODING");
    }));
    ASSERT_TRUE(later.has_field("CLIENT_SEND_AUDIO_RATE_AFTER_ENCODING")) << later.serialize();
    EXPECT_GT(std::stod(later.at("CLIENT_SEND_AUDIO_RATE_AFTER_ENCODING").as_string()), 0.0);
    // This is the first statistics poll of the standard session. It sees the same panel but has
    // nothing to compare with, so the rate is missing.
    EXPECT_FALSE(p1Row(standard.Get(statistics)).has_field("CLIENT_SEND_AUDIO_RATE_AFTER_ENCODING"))
        << "another session has its own history";

    // Activity: nothing live yet.
    const std::string partyLines = "/api/v1/status/partylineactivity";
    const std::string selectors = "/api/v1/status/selectoractivity";
    // With no activity the two resources differ: party lines give an empty list with its line
    // breaks, selectors an empty body with status 200.
    EXPECT_EQ(admin.Get(partyLines), "[\n\n]\n");
    // The standard login may not read the party lines, though it reads and releases selector
    // activity further down.
    EXPECT_EQ(standard("GET", partyLines).status, 403);
    // 422 is for an ID that exists but is not a party line, 404 for one that does not exist.
    EXPECT_EQ(admin("GET", partyLines + "/" + std::to_string(kP1Label)).status, 422);
    EXPECT_EQ(admin("GET", partyLines + "/29999").status, 404);
    const HttpAnswer idle = admin("GET", selectors);
    EXPECT_EQ(idle.status, 200);
    EXPECT_EQ(idle.body, "");
    EXPECT_EQ(admin("GET", selectors + "/" + std::to_string(kDiagClient + 10000)).status, 422) << "not connected";

    p1.SendKey(CONTROL_PANEL_TALK_ON, uint16_t(kPartyLine));
    const std::string talking = "[\n{\"ID\":10100,\"ACTIVE_TALKS\":[{\"ID\":10000}]}\n]\n";
    EXPECT_EQ(PollUntil(admin, partyLines, [&](const std::string& b) { return b == talking; }), talking);
    // On its own the panel's label was refused with 422. In a list with a party line it is passed
    // over, and the answer holds the party line alone.
    EXPECT_EQ(admin.Get(partyLines + "/" + std::to_string(kPartyLine) + "," + std::to_string(kP1Label)), talking);
    const std::string panelActivity = R"({"SELECTOR_ACTIVITY":[{"ID":10000,"ACTIVE_TALKS":[{"ID":10100}]}]})";
    EXPECT_EQ(PollUntil(standard, selectors, [&](const std::string& b) { return b == panelActivity; }), panelActivity);
    EXPECT_EQ(standard.Get(selectors + "/" + std::to_string(kP1Label)), panelActivity);

    // DELETE asks the panel, and only a panel, to release.
    const struct {
        std::string body;
        int status;
    } deletes[] = {{"{}", 204}, {R"({"SELECTOR_ACTIVITY":5})", 422}, {"{", 422}, {"[1]", 204}};
    // A body without SELECTOR_ACTIVITY is accepted and asks for nothing, even when it is an array.
    // A wrong type in that field and broken JSON are refused.
    for (const auto& request : deletes)
        EXPECT_EQ(standard("DELETE", selectors, request.body).status, request.status) << request.body;
    // Empties the panel's queue until nothing arrives for 200 ms. Messages caused by the talk or
    // the login could otherwise be mistaken for the effect of the next request.
    while (p1.Read(200).id != 0) {
    }
    // The first entry has no ID and is skipped without failing the request; the second one is
    // still carried out and reaches the panel.
    EXPECT_EQ(standard("DELETE", selectors,
                       R"({"SELECTOR_ACTIVITY":[{"ACTIVE_TALKS":[{"ID":1}]},{"ID":10000,"ACTIVE_TALKS":[{"ID":10100}]}]})")
                  .status,
              204);
    const std::vector<FramedMessage> received = p1.ReadUntil(RELEASE_REMOTE_TALK_REQUEST);
    ASSERT_FALSE(received.empty());
    const FramedMessage& release = received.back();
    ASSERT_EQ(release.id, RELEASE_REMOTE_TALK_REQUEST);
    // The party line is in the payload with the low byte first: 10100 is 0x2774, sent as 0x74,
    // 0x27.
    EXPECT_EQ(release.payload, (std::vector<uint8_t>{0, 0, 0x74, 0x27, 1, 0}));
    // 10005 is the label of the SIP line. The request is accepted with 204, but no release message
    // may follow from it, neither for the talk nor for the listen.
    EXPECT_EQ(standard("DELETE", selectors,
                       R"({"SELECTOR_ACTIVITY":[{"ID":10005,"ACTIVE_TALKS":[{"ID":10100}],"ACTIVE_LISTENS":[{"ID":10100}]}]})")
                  .status,
              204);
    EXPECT_TRUE(p1.IsQuiet(300)) << "a SIP device is asked nothing";
}

TEST(StatusPollsTest, TelephoneViewOfSipLinesWithFourWireClients)
{
    WebTestServer server(Options());
    // The ringing sound is put in place before the start, so it is there whenever the program
    // looks for it.
    const std::string sounds = server.Folder() + "/Sound Files";
    std::filesystem::create_directories(sounds);
    // The samples are all 8000, so the tone cannot be taken for silence.
    WriteWholeFile(sounds + "/Ringing.wav", MakeWaveFile(16000, std::vector<int16_t>(1600, 8000)));
    ASSERT_TRUE(server.Start());
    Api standard{.token = Login("std", "pw")};
    const ApiSessionKeeper keepStandard(standard.token);
    const std::string line = std::to_string(kLineClient + 1);

    const value status = Json(standard.Get("/api/v1/tif/status"));
    ASSERT_TRUE(status.is_array());
    // There are two SIP lines in the configuration. The one without a four-wire client must not be
    // listed.
    ASSERT_EQ(status.size(), 1u) << status.serialize();
    EXPECT_EQ(status.at(0).at("ID").as_integer(), TestLabelId(kLineClient));
    EXPECT_EQ(status.at(0).at("LINE_ID").as_integer(), kLineClient + 1);
    EXPECT_EQ(status.at(0).at("LINE_NAME").as_string(), "Line");
    EXPECT_EQ(status.at(0).at("LINE_NUMBER").as_string(), "0123 456");
    EXPECT_EQ(status.at(0).at("LINE_STATE").as_string(), "ERROR") << "the link is down";
    EXPECT_EQ(standard.Get("/api/v1/tif/levels"), "[\n\n]\n");

    // The groups differ in the status: 400 for a path that is no resource, where upper and lower
    // case matter, 404 for a number that is no line, and 422 for a line that cannot do what is
    // asked. The last group has a line without a four-wire client, a missing action, an unknown
    // action and a call number of 26 digits.
    const struct {
        std::string method, path;
        int status;
    } refusals[] = {
        {"GET", "/api/v1/tif/Status", 400},
        {"GET", "/api/v1/tif/level", 400},
        {"GET", "/api/v1/tif", 400},
        {"PUT", "/api/v1/tif/1001?call=1", 404},
        {"PUT", "/api/v1/tif/0?call=1", 404},
        {"PUT", "/api/v1/tif/900?call=1", 404},
        {"PUT", "/api/v1/tif/" + std::to_string(kLoneLineClient + 1) + "?call=1", 422},
        {"PUT", "/api/v1/tif/" + line, 422},
        {"PUT", "/api/v1/tif/" + line + "?ring=1", 422},
        {"PUT", "/api/v1/tif/" + line + "?call=01234567890123456789012345", 422},
    };
    for (const auto& refusal : refusals)
        EXPECT_EQ(standard(refusal.method, refusal.path).status, refusal.status) << refusal.method << " " << refusal.path;

    // The four-wire client, a panel with its audio announced, hears the ringback of a call.
    TestPanel fourWire;
    ASSERT_TRUE(LogInPanel(fourWire, u"fw", u"pw"));
    // The audio must be open and its test answered before the call, or the ringback would have
    // nowhere to go.
    ASSERT_TRUE(fourWire.OpenAudio(ServerTestAddress(), kDataPort, Ipv4(127, 0, 0, 1)));
    ASSERT_NE(fourWire.AudioTest(uint16_t(kFourWireClient)), 0);
    // Nothing may arrive during 300 ms. This makes the audio received after the call request
    // attributable to the call.
    EXPECT_TRUE(fourWire.ReceiveAudio(300).empty()) << "silence before the call";
    // The call is accepted although the line's state is still ERROR.
    EXPECT_EQ(standard("PUT", "/api/v1/tif/" + line + "?call=123").status, 204);
    const std::vector<uint8_t> ringback = fourWire.ReceiveAudio(3000);
    EXPECT_GT(ringback.size(), 8u) << "ringback tone";
    // The state changes with the call itself, without the link having come up.
    const value calling = Json(standard.Get("/api/v1/tif/status"));
    EXPECT_EQ(calling.at(0).at("LINE_STATE").as_string(), "OFF-HOOK");
    // The parameter is given without a value; its name is enough. Afterwards the line is back in
    // ERROR, the state it had before the call, and not in some idle state.
    EXPECT_EQ(standard("PUT", "/api/v1/tif/" + line + "?disconnect").status, 204);
    EXPECT_EQ(Json(standard.Get("/api/v1/tif/status")).at(0).at("LINE_STATE").as_string(), "ERROR");
}
