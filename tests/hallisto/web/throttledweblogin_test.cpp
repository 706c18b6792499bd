// The REST logins of the hallisto program against password guessing: after a few failures from
// one address for a name, the answer of each further failure is held for a delay that doubles,
// another attempt for that name meanwhile is refused for now (429 with Retry-After) without being
// judged, the right password logs in once the answer has come, and web panel logins count the same.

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

TEST(ThrottledWebLoginTest, AFailuresAnswerIsHeldItsNameWaitsMeanwhileAndTheRightPasswordLogsInOnceItCame)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const auto start = std::chrono::steady_clock::now();
    // The free failures are answered at once, each later one after a delay that doubles.
    constexpr uint32_t kFailures = CLoginThrottle::kFreeFailures + 3;
    for (uint32_t i = 0; i < kFailures; ++i)
        ASSERT_EQ(PostLoginBody(client, R"({"LOGIN_NAME":"admin","LOGIN_PASSWORD":"wrong"})").status, 401) << i;
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds((1 + 2 + 4 + 8) * CLoginThrottle::kFirstDelayMs));

    // While a failure's answer is held (the longest delay), the name is not judged again from the address.
    std::thread held([&] { EXPECT_EQ(PostLogin(client, "admin", "wrong").status, 401); });
    std::this_thread::sleep_for(std::chrono::milliseconds(CLoginThrottle::kLongestDelayMs / 8));
    WebClient other(kHttpPort);
    const HttpAnswer refused = PostLoginBody(other, R"({"LOGIN_NAME":"admin","LOGIN_PASSWORD":""})");
    EXPECT_EQ(refused.status, 429);
    held.join();
    EXPECT_EQ(refused.body, R"({"MESSAGE":"Login refused for now after failed logins; try again later."})");
    const std::string retryAfter = refused.Header("Retry-After");
    ASSERT_TRUE(retryAfter >= "1" && retryAfter <= "4") << retryAfter;
    // Its answer came: the right password logs in.
    EXPECT_EQ(PostLogin(client, "admin", "").status, 200);

    // The success cleared only the address's entry for that name; web panel logins fail the same way.
    for (uint32_t i = 0; i < CLoginThrottle::kFreeFailures; ++i)
        EXPECT_EQ(PostLogin(client, "p1", "wrong", "PLQ").status, 401);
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
