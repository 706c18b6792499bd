// The REST logins of the hallisto program against password guessing: after a few failures from
// one address the next logins are refused for now (429 with Retry-After) without being judged,
// the right password logs in once the delay has passed, and web panel logins count the same.

#include "common/addresslograte.h"
#include "common/loginthrottle.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace throttledweblogintest {

namespace {

using namespace webfixture;

HttpAnswer PostLoginBody(WebClient& client, const std::string& body)
{
    return client.Request("POST", "/api/v1/authentication", {{"Content-Type", "application/json"}}, body);
}

} // namespace

TEST(ThrottledWebLoginTest, RepeatedBadLoginsAreRefusedForNowAndTheRightPasswordWorksAfterTheDelay)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const auto start = std::chrono::steady_clock::now();
    // A few failures are judged at once, each later one only after a delay that doubles.
    uint32_t judged = 0;
    while (judged < CLoginThrottle::kFreeFailures + 3) {
        const HttpAnswer answer = PostLoginBody(client, R"({"LOGIN_NAME":"admin","LOGIN_PASSWORD":"wrong"})");
        if (answer.status == 401) {
            ++judged;
            continue;
        }
        ASSERT_EQ(answer.status, 429) << answer.body;
        ASSERT_GE(judged, CLoginThrottle::kFreeFailures);
        std::this_thread::sleep_for(std::chrono::milliseconds(CLoginThrottle::kFirstDelayMs));
    }
    // Within the delay not even the right password is judged.
    const HttpAnswer refused = PostLoginBody(client, R"({"LOGIN_NAME":"admin","LOGIN_PASSWORD":""})");
    EXPECT_EQ(refused.status, 429);
    EXPECT_EQ(refused.body, R"({"MESSAGE":"Login refused for now after failed logins; try again later."})");
    const std::string retryAfter = refused.Header("Retry-After");
    ASSERT_TRUE(retryAfter == "1" || retryAfter == "2") << retryAfter;
    std::this_thread::sleep_for(std::chrono::seconds(std::stoi(retryAfter)));
    EXPECT_EQ(PostLogin(client, "admin", "").status, 200);

    // The success cleared only the address's entry for that name; web panel logins fail and are paced the same way.
    uint32_t panelJudged = 0;
    int status = 0;
    while ((status = PostLogin(client, "p1", "wrong", "PLQ").status) == 401 && panelJudged < 10)
        ++panelJudged;
    EXPECT_EQ(status, 429);
    EXPECT_GE(panelJudged, CLoginThrottle::kFreeFailures);
    EXPECT_LE(panelJudged, CLoginThrottle::kFreeFailures + 2);
    const bool withinOneInterval =
        std::chrono::steady_clock::now() - start < std::chrono::milliseconds(CAddressLogRate::kIntervalMs);

    // The address's rejection lines are held back: the administrator's took its few lines.
    const std::string log = server.ActivityLog();
    if (withinOneInterval) {
        EXPECT_EQ(CountOccurrences(log, "Administrator login rejected due to invalid login name and password."),
                  int(CAddressLogRate::kLinesPerAddress));
        EXPECT_EQ(CountOccurrences(log, "Control Panel login rejected due to invalid login name and password."), 0);
    }
}

} // namespace throttledweblogintest
