// The status resources answered in this process, without the HTTP engine: the duration texts, the
// statistics rows in every sort order, and polls of one session on every change-buffer slot from
// several threads while the sweep ends the session.

#include "common/administrationmessages.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/web/apisession.h"
#include "hallisto/web/callnotificationstateapiresource.h"
#include "hallisto/web/clientconnectionstateapiresource.h"
#include "hallisto/web/clientpositioningapiresource.h"
#include "hallisto/web/clientstatisticsapiresource.h"
#include "hallisto/web/durationtext.h"
#include "support/clientsessionserver.h"
#include "support/testpanel.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

namespace {

// Checks the status resources by calling them directly with hand-built requests. The duration test
// is a plain table; the other tests share a fixture that installs a configuration of four clients,
// records statistics for two of them and opens one API session. Each request carries that
// session's token through Get, and the tests compare the status and the parsed JSON. The
// configuration, the statistics and the sessions are process-wide, so the fixture clears them
// around each test. The last test polls from four threads at once.
TEST(DurationTextTest, LargestUnitsOnly)
{
    // Units are cut off, not rounded. The two texts part at 300 s, where the cumulative one drops
    // its seconds: 3599 gives "59m, 59s" as a state but "59m" cumulatively. From an hour on both
    // leave seconds out, so 3725 (1 h, 2 min, 5 s) is "1h, 2m" in either.
    const struct {
        int64_t seconds;
        const char* state;
        const char* cumulative;
    } cases[] = {
        {0, "0s", "0s"},
        {59, "59s", "59s"},
        {125, "2m, 5s", "2m, 5s"},
        {299, "4m, 59s", "4m, 59s"},
        {300, "5m, 0s", "5m"},
        {3599, "59m, 59s", "59m"},
        {3725, "1h, 2m", "1h, 2m"},
        {86399, "23h, 59m", "23h, 59m"},
        {90061, "1d, 1h, 1m", "1d, 1h, 1m"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(FormatStateDuration(c.seconds), c.state) << c.seconds;
        EXPECT_EQ(FormatCumulativeDuration(c.seconds), c.cumulative) << c.seconds;
    }
}

// Clients: 0 "bravo" (panel, on-line, 10.0.0.9, a version), 1 "alpha" (SIP device, never seen),
// 2 "Charlie" (device interface, on-line, 10.0.0.10), 3 "delta" (panel, never seen).
class StatusRequestsTest : public testing::Test {
protected:
    void SetUp() override
    {
        m_configuration = std::make_unique<CConfigurationData>();
        SetConfigurationData(m_configuration.get());
        // The session below is an administrator's of this label: its rights are judged by it.
        m_configuration->SetAdministrationPrivilegeLevel(AddTestClient(*m_configuration, {0, 10, u"bravo", u"b", u"pw"}),
                                                         MASTER_PRIVILEGES);
        AddTestClient(*m_configuration, {1, kSipTelephoneInterfaceType, u"alpha", u"a", u"pw"});
        AddTestClient(*m_configuration, {2, 50, u"Charlie", u"c", u"pw"});
        AddTestClient(*m_configuration, {3, 10, u"delta", u"d", u"pw"});
        ClearClientStatistics();
        GetClientStatistics().RecordClientConnect(0, Ipv4(10, 0, 0, 9), PackedVersion(5, 6, 1, 1, PLATFORM_LINUX));
        // The version 0 means that none was reported: client 2 is on-line, yet its row has no
        // version field.
        GetClientStatistics().RecordClientConnect(2, Ipv4(10, 0, 0, 10), 0);
        ClearApiSessions();
        m_session = CreateApiSession("Tester", false, 0, 0, 60000, m_token);
        // A negative result means no session was made. The fatal assertion then skips the test
        // body, while TearDown still runs.
        ASSERT_GE(m_session, 0);
    }

    // The sessions end and the global pointer is reset while the configuration still exists; the
    // fixture destroys it only after this returns.
    void TearDown() override
    {
        SweepApiSessions(true);
        ClearClientStatistics();
        SetConfigurationData(nullptr);
    }

    // Passes a GET straight to the resource under the session's token. Request and response are
    // locals and the fixture is only read, so several threads may call this at once.
    ApiResponse Get(CBaseApiResource& resource, const std::string& path, ApiRequest::NameValues query = {}) const
    {
        ApiRequest request;
        request.method = "GET";
        request.path = path;
        request.scheme = "http";
        request.clientAddress = "10.200.0.2";
        request.headers = {{"Authorization", m_token}};
        request.query = std::move(query);
        ApiResponse response;
        resource.HandleRequest(request, response);
        return response;
    }

    // Owned here; the program's global configuration is only a raw pointer to it.
    std::unique_ptr<CConfigurationData> m_configuration;
    // Filled in by CreateApiSession and sent as the Authorization header of each request.
    std::string m_token;
    int16_t m_session = -1;
};

TEST_F(StatusRequestsTest, StatisticsRowsInEverySortOrder)
{
    CClientStatisticsApiResource resource;
    const struct {
        const char* sort;
        const char* order;  // null: none given
        std::vector<int> ids;
    } cases[] = {
        {"CLIENT_NUMBER", nullptr, {10000, 10001, 10002, 10003}},
        {"CLIENT_NUMBER", "DESCENDING", {10003, 10002, 10001, 10000}},
        {"CLIENT_ID", "ASCENDING", {10001, 10000, 10002, 10003}},
        {"CLIENT_ID", "DESCENDING", {10003, 10002, 10000, 10001}},
        {"ROOT_CLIENT_TYPE", nullptr, {10000, 10003, 10002, 10001}},
        {"BOGUS", "sideways", {10000, 10003, 10002, 10001}},
        {"CONNECTION_STATE", nullptr, {10000, 10002, 10001, 10003}},
        {"CONNECTION_STATE", "DESCENDING", {10003, 10001, 10002, 10000}},
        {"IP_ADDRESS", nullptr, {10001, 10003, 10002, 10000}},
        {"SOFTWARE_VERSION", nullptr, {10002, 10003, 10000, 10001}},
        {"DISCONNECT_EVENT_COUNT", nullptr, {10000, 10001, 10002, 10003}},
        {"DISCONNECT_STATE_CUMULATIVE_DURATION", "DESCENDING", {10003, 10002, 10001, 10000}},
        {"DESCRIPTION", nullptr, {10000, 10001, 10002, 10003}},
    };
    for (const auto& c : cases) {
        ApiRequest::NameValues query = {{"sort", c.sort}};
        // Without an order the parameter is left out altogether, which tests the ascending
        // default.
        if (c.order)
            query.emplace_back("order", c.order);
        const ApiResponse response = Get(resource, "/api/v1/status/clientstatistics", query);
        ASSERT_EQ(response.GetStatus(), 200) << response.Body();
        std::vector<int> ids;
        const web::json::value rows = web::json::value::parse(response.Body());
        for (const web::json::value& row : rows.as_array())
            ids.push_back(row.at("ID").as_integer());
        EXPECT_EQ(ids, c.ids) << c.sort << " " << (c.order ? c.order : "");
    }
    // Sorted by client number, so that the index of a row is its client's number in the checks
    // below.
    const web::json::value rows =
        web::json::value::parse(Get(resource, "/api/v1/status/clientstatistics", {{"sort", "CLIENT_NUMBER"}}).Body());
    // The expected text comes from the version class itself, so this check does not depend on how
    // a version is spelled.
    CSoftwareVersion version;
    version.Decode(PackedVersion(5, 6, 1, 1, PLATFORM_LINUX));
    EXPECT_EQ(rows.at(0).at("SOFTWARE_VERSION").as_string(), version.Format());
    EXPECT_EQ(rows.at(1).at("SOFTWARE_VERSION").as_string(), "n/a");
    // A device interface that reported nothing lacks the field, whereas the SIP device above has
    // "n/a".
    EXPECT_FALSE(rows.at(2).has_field("SOFTWARE_VERSION")) << "no version reported";
    // The query is a list of pairs, so "hide" can be given twice. Client 1, a SIP device never
    // seen, must then appear nowhere in the body.
    EXPECT_EQ(Get(resource, "/api/v1/status/clientstatistics", {{"hide", "unused"}, {"hide", "sip"}}).Body().find("10001"),
              std::string::npos);
}

TEST_F(StatusRequestsTest, PollsOfOneSessionOnEverySlotWhileTheSweepEndsIt)
{
    CClientStatisticsApiResource statistics;
    CClientConnectionStateApiResource connections;
    CCallNotificationStateApiResource calls;
    CClientPositioningApiResource positions;
    struct Target {
        CBaseApiResource* resource;
        const char* path;
    } targets[] = {{&statistics, "/api/v1/status/clientstatistics"},
                   {&connections, "/api/v1/status/clientconnectionstate"},
                   {&calls, "/api/v1/status/callnotification"},
                   {&positions, "/api/v1/status/clientpositioning"}};
    constexpr int kThreads = 4;
    constexpr int kPollsEach = 25;

    // First the series of one slot from every thread at once: every answer has a token of its own.
    std::mutex lock;
    std::set<int> tokens;
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&] {
            for (int n = 0; n < kPollsEach; ++n) {
                const ApiResponse response = Get(connections, targets[1].path);
                if (response.GetStatus() != 200) {
                    // Counted rather than asserted, so that the thread goes on with its remaining
                    // polls.
                    ++failures;
                    continue;
                }
                // Guards the set, which all four threads fill.
                std::lock_guard guard(lock);
                tokens.insert(web::json::value::parse(response.Body()).at("TOKEN").as_integer());
            }
        });
    for (auto& thread : threads)
        thread.join();
    threads.clear();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(tokens.size(), size_t(kThreads * kPollsEach));
    // 4 threads with 25 polls each make 100 distinct tokens. With 100 also the largest, the series
    // counts from 1 and advances by one per poll.
    EXPECT_EQ(*tokens.rbegin(), kThreads * kPollsEach);

    // Then every slot from every thread while the sweep ends the session under them.
    std::atomic<int> answered{0};
    std::atomic<int> refused{0};
    std::atomic<bool> ended{false};
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            // A thread stops only at a multiple of four, so it finishes its round over the four
            // resources: if it sees the end at n = 6, it still polls 6 and 7.
            for (int n = 0; !ended.load() || n % 4 != 0; ++n) {
                // The offset t starts each thread on a different resource: thread 1 goes through
                // 1, 2, 3, 0.
                const Target& target = targets[(t + n) % 4];
                const int status = Get(*target.resource, target.path, {{"token", "1"}}).GetStatus();
                // A poll may fall before or after the sweep, so 200 and 401 are both right
                // answers.
                if (status == 200)
                    ++answered;
                else if (status == 401)
                    ++refused;
                else {
                    ++failures;
                    ADD_FAILURE() << "status " << status << " on " << target.path;
                }
                // Bounds the loop at 402 polls per thread, however late the end is signalled.
                if (n > 400)
                    break;
            }
        });
    // Waits for 16 answers in all, not four from each thread, so that the sweep meets polls under
    // way. A failure ends the wait early.
    while (answered.load() < kThreads * 4 && failures.load() == 0)
        std::this_thread::yield();
    // The flag is set only after the sweep; set before it, the threads could stop without ever
    // meeting it.
    SweepApiSessions(true);
    ended = true;
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(GetApiSessionLiveCount(), 0);
    EXPECT_EQ(Get(positions, targets[3].path).GetStatus(), 401) << "the session is gone";
}

} // namespace
