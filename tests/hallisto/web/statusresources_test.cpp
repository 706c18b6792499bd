// The small status resources of the REST API on the hallisto program: SIP registrations, the
// clients streaming video from their browsers and the labels showing voice activity.

#include "hallisto/web/systemstatusapiresource.h"
#include "support/webtestserver.h"

#include <cpprest/json.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace webfixture;

// Runs the small status resources over HTTP against a started server, then checks the status item
// writer alone, without one. Each Api pairs a connection with a login's token and sends that token
// with every request, so two of them act as two users side by side. The first test changes the
// streaming state with PUT and reads it back through List after each step, so its steps depend on
// their order.
struct Api {
    WebClient client{kHttpPort};
    std::string token;

    HttpAnswer operator()(const std::string& method, const std::string& path)
    {
        return client.Request(method, path, {{"Authorization", token}});
    }
};

// Uses EXPECT because a fatal assertion cannot stand in a function that returns a value; the body
// is returned whatever the status.
std::string List(const std::string& path, Api& api)
{
    const HttpAnswer answer = api("GET", path);
    EXPECT_EQ(answer.status, 200) << path;
    return answer.body;
}

} // namespace

TEST(StatusResourcesTest, RegistrationsVideoStreamingAndVoiceActivity)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient login(kHttpPort);
    // Only the token is named, so the client keeps its default initializer and opens a connection
    // of its own.
    Api standard{.token = PostLogin(login, "std", "pw").token};
    const std::string p1 = std::to_string(kP1Label);
    // The array's brackets stand on lines of their own, so an empty list keeps an empty line
    // between them.
    const std::string none = "[\n\n]\n";
    const std::string onlyP1 = "[\n{\"ID\":" + p1 + "}\n]\n";

    EXPECT_EQ(List("/api/v1/status/sipregistrations", standard), R"({"SIP_REGISTRATION":[]})");
    EXPECT_EQ(List("/api/v1/status/sipregistrations?hide=internal", standard), R"({"SIP_REGISTRATION":[]})");
    EXPECT_EQ(standard("GET", "/api/v1/status/sipregistrations/x").status, 400);

    const std::string video = "/api/v1/status/videostreaming";
    EXPECT_EQ(List(video, standard), none);
    EXPECT_EQ(standard("PUT", video + "/" + p1 + "?ON").status, 204);
    EXPECT_EQ(List(video, standard), onlyP1);
    EXPECT_EQ(List(video + "/" + p1, standard), onlyP1);
    // A label that is not streaming gives an empty list, not an error.
    EXPECT_EQ(List(video + "/" + std::to_string(kStdLabel), standard), none);
    // In order: a label without ON or OFF, a party line, an unknown label, and no label at all.
    const struct {
        std::string path;
        int status;
    } refusals[] = {
        {video + "/" + p1, 422},
        {video + "/" + std::to_string(kPartyLine) + "?ON", 422},
        {video + "/29999?ON", 404},
        {video + "?ON", 400},
    };
    for (const auto& refusal : refusals)
        EXPECT_EQ(standard("PUT", refusal.path).status, refusal.status) << refusal.path;
    EXPECT_EQ(standard("PUT", video + "/" + p1 + "?OFF").status, 204);
    // Also shows that the refused requests above left no entry behind.
    EXPECT_EQ(List(video, standard), none);

    // p1 streams from its browser; its logout ends the stream.
    const LoginAnswer panel = PostLogin(login, "p1", "pw1", "PLQ");
    ASSERT_EQ(panel.status, 200) << panel.body;
    Api browser{.token = panel.token};
    EXPECT_EQ(browser("PUT", video + "/" + p1 + "?ON").status, 204);
    EXPECT_EQ(List(video, standard), onlyP1);
    EXPECT_EQ(browser("DELETE", "/api/v1/authentication").status, 200);
    // No OFF was sent: the logout alone took p1 off the list.
    EXPECT_EQ(List(video, standard), none);

    const std::string voice = "/api/v1/status/voiceactivity";
    EXPECT_EQ(List(voice, standard), none);
    // A group is accepted and merely lists nothing, while the party line below is refused.
    EXPECT_EQ(List(voice + "/" + std::to_string(kFixedGroup), standard), none);
    EXPECT_EQ(standard("GET", voice + "/" + std::to_string(kPartyLine)).status, 422);
    EXPECT_EQ(standard("GET", voice + "/29999").status, 404);
}

// The status items are written without the JSON library where nothing needs escaping: the bytes
// stay those of the library for every text.
TEST(StatusResourcesTest, StatusItemsAreTheJsonLibrarysBytes)
{
    // The texts mix plain ones with quotes, a backslash, control characters and UTF-8. The NUL
    // text needs its length of 5, or the string would end after "nul".
    for (const std::string& text : std::vector<std::string>{"5.6.1-1 (Windows x64)", "  0d,  0h,  0m", "", "a \"quoted\" \\ text", "tab\there",
                                   "line\nbreak", std::string("nul\0x", 5), "\x7f", "caf\xc3\xa9", "/path"}) {
        // With true the object keeps its fields in the order of insertion; otherwise the library
        // sorts them by name and STATUS would come before TEXT.
        web::json::value item = web::json::value::object(true);
        item["TEXT"] = web::json::value::string(text);
        item["STATUS"] = web::json::value::string("NORMAL");
        EXPECT_EQ(StatusItemJson(text, "NORMAL"), item.serialize()) << text;
    }
}
