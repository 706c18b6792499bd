// A REST session's rights judged at every request in the hallisto program: a session kept busy by
// many requests at once is refused from the first request sent after its label is disabled or
// switched to domain authentication, its password changed or, for the system administrator, the master password changed by another of
// its sessions, which lives on.

#include "support/inprocessserver.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace websessionrightstest {

namespace {

using namespace webfixture;

constexpr int kInFlight = 32;

/** The statuses 32 requesters of one session saw before and after a change of its rights. */
struct Requesters {
    std::atomic<bool> changed{false};
    std::atomic<int> servedBefore{0};
    /** Requests sent after the change that were not refused with 401. */
    std::atomic<int> servedAfter{0};
    std::atomic<int> refusedAfter{0};
};

/**
 * 32 requests of the session in flight at all times until each requester has met its refusal
 * after the change (or 60 s passed).
 */
void RunRequesters(const std::string& token, const std::string& method, const std::string& path,
                   const std::string& body, Requesters& seen)
{
    std::vector<std::thread> threads;
    for (int t = 0; t < kInFlight; ++t)
        threads.emplace_back([&] {
            WebClient web(kHttpPort);
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (std::chrono::steady_clock::now() < until) {
                const bool after = seen.changed.load();
                const int status =
                    web.Request(method, path, {{"Authorization", token}, {"Content-Type", "application/json"}}, body).status;
                if (!after) {
                    seen.servedBefore += status / 100 == 2;
                    continue;
                }
                if (status == 401) {
                    ++seen.refusedAfter;
                    return;
                }
                ++seen.servedAfter;
            }
        });
    for (std::thread& thread : threads)
        thread.join();
}

} // namespace

TEST(WebSessionRightsTest, ABusySessionIsRefusedFromTheFirstRequestAfterItsRightsChange)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    const std::string stdLabel = "/api/v1/config/clients/" + std::to_string(kStdLabel);
    const std::string partyLine = "/api/v1/config/partylines/" + std::to_string(kPartyLine);
    std::string masterPassword;
    const struct {
        const char* name;
        const char* holderName;
        const char* holderPassword;
        std::string change;  // PUT by another session of the system administrator
        std::string changePath;
        const char* newMasterPassword;  // set when the change is the master's
    } cases[] = {
        {"switched to domain authentication", "diag", "pw", R"({"USE_DOMAIN_AUTHENTICATION":"ON"})",
         "/api/v1/config/clients/" + std::to_string(kDiagLabel), nullptr},
        {"password changed", "std", "pw", R"({"LOGIN_PASSWORD":"pw2"})", stdLabel, nullptr},
        {"label disabled", "std", "pw2", R"({"LABEL_DISABLED":"ON"})", stdLabel, nullptr},
        {"master password changed", "admin", "", R"({"SYSTEM_ADMINISTRATOR_LOGIN_PASSWORD":"m2"})",
         "/api/v1/config/system", "m2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WebClient web(kHttpPort);
        const LoginAnswer holder = PostLogin(web, c.holderName, c.holderPassword);
        ASSERT_EQ(holder.status, 200) << holder.body;
        const LoginAnswer changer = PostLogin(web, "admin", masterPassword);
        ASSERT_EQ(changer.status, 200) << changer.body;
        ApiSessionKeeper keep(changer.token);

        Requesters seen;
        std::thread requesters([&] {
            RunRequesters(holder.token, "PUT", partyLine, R"({"SELECTOR_NAME":"busy"})", seen);
        });
        ASSERT_TRUE(WaitUntil([&] { return seen.servedBefore >= 200; }, 30000));
        const HttpAnswer changed = web.Request(
            "PUT", c.changePath, {{"Authorization", changer.token}, {"Content-Type", "application/json"}}, c.change);
        seen.changed = true;
        requesters.join();
        ASSERT_EQ(changed.status, 204) << changed.body;
        EXPECT_EQ(seen.servedAfter, 0) << "requests sent after the change were served";
        EXPECT_EQ(seen.refusedAfter, kInFlight);
        EXPECT_EQ(web.Request("GET", "/api/v1/status/system", {{"Authorization", changer.token}}).status, 200)
            << "the session that made the change lives on";
        if (c.newMasterPassword)
            masterPassword = c.newMasterPassword;
    }
}

} // namespace websessionrightstest
