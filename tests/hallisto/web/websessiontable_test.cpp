// The REST session table in the hallisto program against a level-1 administrator that makes labels
// and logs each in once: a session lives as long as it is used, a newcomer takes only a
// credential's surplus, and the system administrator's part stays its own.

#include "hallisto/web/apisession.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace websessiontabletest {

namespace {

using namespace webfixture;

/** The status of a status poll with the token on the client's connection. */
int Poll(WebClient& client, const std::string& token)
{
    return client.Request("GET", "/api/v1/status/system", {{"Authorization", token}}).status;
}

} // namespace

// The maker's session and one session of each label it made fill the labels' part of the table,
// every credential holding one. A newcomer then ends nobody's only session: it is refused, without
// a time it could be promised. A made label that logs in again takes its own older session's place,
// and the system administrator logs in.
TEST(WebSessionTableTest, ATableOfCredentialsHoldingOneSessionEachEndsNoneForANewcomer)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const std::string standard = PostLogin(client, "std", "pw").token;
    ASSERT_FALSE(standard.empty());
    ApiSessionKeeper keeper(standard);
    constexpr int kMade = kApiSessionCount - kSystemAdministratorSessions - 1;
    for (int i = 0; i < kMade; ++i)
        ASSERT_EQ(PostClientLabel(client, standard, "m" + std::to_string(i), "STANDARD_PRIVILEGES"), 200) << i;
    std::vector<std::string> tokens;
    for (int i = 0; i < kMade; ++i) {
        const LoginAnswer login = PostLogin(client, "m" + std::to_string(i), "pw");
        ASSERT_EQ(login.status, 200) << i << ": " << login.body;
        tokens.push_back(login.token);
    }

    const LoginAnswer panel = PostLogin(client, "p1", "pw1", "PLQ");
    EXPECT_EQ(panel.status, 503) << "a browser panel's login: " << panel.body;
    const HttpAnswer refused =
        client.Request("POST", "/api/v1/authentication", {{"Content-Type", "application/json"}},
                       R"({"LOGIN_NAME":"diag","LOGIN_PASSWORD":"pw"})");
    EXPECT_EQ(refused.status, 503) << "an administrator's login: " << refused.body;
    EXPECT_FALSE(refused.HasHeader("Retry-After")) << "no session's end can be foreseen";

    const LoginAnswer again = PostLogin(client, "m0", "pw");
    EXPECT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(Poll(client, tokens[0]), 401) << "its own older session made room";
    tokens[0] = again.token;
    int live = 0;
    for (const std::string& token : tokens)
        live += Poll(client, token) == 200;
    EXPECT_EQ(live, kMade) << "every made label's one session lives on";
    EXPECT_EQ(Poll(client, standard), 200) << "and the maker's";
    const LoginAnswer admin = PostLogin(client, "admin", "");
    EXPECT_EQ(admin.status, 200) << admin.body;
}

} // namespace websessiontabletest
