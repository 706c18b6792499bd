// The REST session table in the hallisto program against a level-1 administrator that makes labels
// and logs each in once: the credentials it makes pay as one, so a newcomer of another payer ends
// one of their sessions, while a newcomer of theirs takes only what one of them holds beyond it; the
// record of who made them survives a restart; the system administrator's part stays its own.

#include "common/administrationmessages.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/web/apisession.h"
#include "support/clientsessionserver.h"
#include "support/webtestserver.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

namespace websessiontabletest {

namespace {

using namespace webfixture;

/** Every label's credentials but the one the first made label's session takes: the maker's and 191 made labels'. */
constexpr int kLoggedIn = kApiSessionCount - kSystemAdministratorSessions - 1;

/** The status of a status poll with the token on the client's connection. */
int Poll(WebClient& client, const std::string& token)
{
    return client.Request("GET", "/api/v1/status/system", {{"Authorization", token}}).status;
}

int LiveCount(WebClient& client, const std::vector<std::string>& tokens)
{
    int live = 0;
    for (const std::string& token : tokens)
        live += Poll(client, token) == 200;
    return live;
}

/** The label ID of the client label with the selector name, from the list of labels; -1 when none has it. */
int LabelIdNamed(WebClient& client, const std::string& token, const std::string& name)
{
    const HttpAnswer list = client.Request("GET", "/api/v1/config/clients", {{"Authorization", token}});
    try {
        const web::json::value labels = web::json::value::parse(list.body);
        for (const auto& label : labels.as_array())
            if (label.at("SELECTOR_NAME").as_string() == name)
                return label.at("ID").as_integer();
    } catch (const std::exception&) {
    }
    return -1;
}

/** The fixture with "master", a MASTER_PRIVILEGES label whose credentials the configuration file holds. */
WebFixtureOptions WithMasterLabel()
{
    WebFixtureOptions options;
    options.configure = [](CConfigurationDataFile& configuration) {
        const int labelId = AddTestClient(configuration, {webfixture::kClientCount, 10, u"master", u"master", u"pw"});
        configuration.SetAdministrationPrivilegeLevel(labelId, MASTER_PRIVILEGES);
    };
    return options;
}

/**
 * The labels' part of the table is full: the maker's session and one of each of 191 made labels.
 * A browser panel and a master label, each its own payer, log in, each ending one session of the
 * maker's payer; the further made label, whose payer holds more than any other, is refused
 * without a time it could be promised. The rest of the made labels' sessions live on.
 */
void ExpectOtherPayersLogIn(WebClient& client, const std::vector<std::string>& made)
{
    const LoginAnswer panel = PostLogin(client, "p1", "pw1", "PLQ");
    EXPECT_EQ(panel.status, 200) << "a browser panel's login: " << panel.body;
    const LoginAnswer master = PostLogin(client, "master", "pw");
    EXPECT_EQ(master.status, 200) << "a master label's login: " << master.body;
    const HttpAnswer refused =
        client.Request("POST", "/api/v1/authentication", {{"Content-Type", "application/json"}},
                       R"({"LOGIN_NAME":"m191","LOGIN_PASSWORD":"pw"})");
    EXPECT_EQ(refused.status, 503) << "a further made label's login: " << refused.body;
    EXPECT_FALSE(refused.HasHeader("Retry-After")) << "no session's end can be foreseen";
    // The maker's oldest session and the first made label's made room.
    EXPECT_EQ(LiveCount(client, made), int(made.size()) - 1) << "one made label's session ended, no more";
}

} // namespace

TEST(WebSessionTableTest, ALabelAdministratorsMadeCredentialsPayAsOneAlsoAfterARestart)
{
    WebTestServer server(WithMasterLabel());
    ASSERT_TRUE(server.Start());
    {
        WebClient client(kHttpPort);
        const MadeLabels made = MakeLabelsAndLogIn(client, kLoggedIn + 1, kLoggedIn);
        ASSERT_EQ(made.tokens.size(), size_t(kLoggedIn));
        ExpectOtherPayersLogIn(client, made.tokens);
        const LoginAnswer again = PostLogin(client, "m1", "pw");
        EXPECT_EQ(again.status, 200) << "a made label logging in again takes its own older session's place: " << again.body;
        EXPECT_EQ(Poll(client, made.tokens[1]), 401);
    }

    // The stop saves the configuration, and with it who made which credential.
    server.Process().Signal(SIGHUP);
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTP connections", 2, 120000)) << "the restart";
    WebClient client(kHttpPort);
    const LoginAnswer makerLogin = PostLogin(client, "std", "pw");
    ASSERT_EQ(makerLogin.status, 200) << makerLogin.body;
    const std::string maker = makerLogin.token;
    const ApiSessionKeeper keepMaker(maker);
    const std::vector<std::string> made = LogInMadeLabels(client, kLoggedIn);
    ASSERT_EQ(made.size(), size_t(kLoggedIn)) << "the made labels log in again after the restart";
    ExpectOtherPayersLogIn(client, made);

    // The system administrator gives the further made label its password again: it is its own
    // payer now, and a newcomer that ends one of the maker's sessions.
    const LoginAnswer admin = PostLogin(client, "admin", "");
    ASSERT_EQ(admin.status, 200) << admin.body;
    const int further = LabelIdNamed(client, admin.token, "m191");
    ASSERT_GE(further, 0);
    const HttpAnswer reset = client.Request(
        "PUT", "/api/v1/config/clients/" + std::to_string(further),
        {{"Authorization", admin.token}, {"Content-Type", "application/json"}}, R"({"LOGIN_PASSWORD":"new"})");
    ASSERT_EQ(reset.status, 204) << reset.body;
    const LoginAnswer freed = PostLogin(client, "m191", "new");
    EXPECT_EQ(freed.status, 200) << "the label the system administrator set free: " << freed.body;
}

TEST(WebSessionTableTest, CredentialsMadeBeforeTheSystemSetsALabelsCredentialsAfreshAreNeverChargedToItsNewOnes)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const LoginAnswer maker = PostLogin(client, "std", "pw");
    ASSERT_EQ(maker.status, 200) << maker.body;
    ASSERT_EQ(PostClientLabel(client, maker.token, "a0", "STANDARD_PRIVILEGES"), 200);
    // The system administrator gives "std" a new password, as to a new operator: nothing that the
    // old one made, nor what its made administrator makes later, is charged to it.
    const LoginAnswer admin = PostLogin(client, "admin", "");
    ASSERT_EQ(admin.status, 200) << admin.body;
    const HttpAnswer reset =
        client.Request("PUT", "/api/v1/config/clients/" + std::to_string(kStdLabel),
                       {{"Authorization", admin.token}, {"Content-Type", "application/json"}}, R"({"LOGIN_PASSWORD":"new"})");
    ASSERT_EQ(reset.status, 204) << reset.body;
    ASSERT_EQ(Poll(client, maker.token), 401) << "the old password's session ended";

    // a0 and the labels it makes fill the labels' part of the table.
    const LoginAnswer made = PostLogin(client, "a0", "pw");
    ASSERT_EQ(made.status, 200) << made.body;
    const ApiSessionKeeper keepMade(made.token);
    for (int i = 0; i < kLoggedIn; ++i)
        ASSERT_EQ(PostClientLabel(client, made.token, "m" + std::to_string(i), "STANDARD_PRIVILEGES"), 200) << i;
    const std::vector<std::string> tokens = LogInMadeLabels(client, kLoggedIn);
    ASSERT_EQ(tokens.size(), size_t(kLoggedIn));
    const auto expectStdLogsIn = [](WebClient& on, const char* when) {
        const LoginAnswer renewed = PostLogin(on, "std", "new");
        EXPECT_EQ(renewed.status, 200) << when << ": a payer of its own, a newcomer that ends one of theirs: " << renewed.body;
    };
    expectStdLogsIn(client, "made since the new password");

    // Nor after a restart, which reads who made which credential back from the file.
    server.Process().Signal(SIGHUP);
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTP connections", 2, 120000)) << "the restart";
    WebClient restarted(kHttpPort);
    const LoginAnswer again = PostLogin(restarted, "a0", "pw");
    ASSERT_EQ(again.status, 200) << again.body;
    const ApiSessionKeeper keepAgain(again.token);
    ASSERT_EQ(LogInMadeLabels(restarted, kLoggedIn).size(), size_t(kLoggedIn));
    expectStdLogsIn(restarted, "after the restart");
}

// One made label holds its credential's eight sessions and 183 others one each: a made label holding
// none still logs in, ending the oldest of the one holding eight, as it would another payer's.
TEST(WebSessionTableTest, AMadeLabelHoldingNoneTakesASessionOfTheOneOfItsPayerHoldingMost)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const MadeLabels made = MakeLabelsAndLogIn(client, kLoggedIn - 6, kLoggedIn - 7);
    ASSERT_EQ(made.tokens.size(), size_t(kLoggedIn - 7));
    std::vector<std::string> holding{made.tokens[0]};
    for (int i = 1; i < kSessionsPerCredential; ++i) {
        const LoginAnswer again = PostLogin(client, "m0", "pw");
        ASSERT_EQ(again.status, 200) << again.body;
        holding.push_back(again.token);
    }
    const std::string newcomer = "m" + std::to_string(kLoggedIn - 7);
    const LoginAnswer login = PostLogin(client, newcomer, "pw");
    EXPECT_EQ(login.status, 200) << "a made label holding no session: " << login.body;
    EXPECT_EQ(Poll(client, holding[0]), 401) << "the oldest session of the label holding most ended";
    EXPECT_EQ(LiveCount(client, holding), kSessionsPerCredential - 1);
    EXPECT_EQ(LiveCount(client, made.tokens), int(made.tokens.size()) - 1) << "no label holding one lost it";
}

} // namespace websessiontabletest
