// Request bodies in the hallisto program against slow and hostile peers: bodies without a session
// hold only what they brought, within their address's share; a request holds no session while its
// body arrives, so neither its logout nor a restart waits for it; bodies where none belongs are
// refused or never read; a session's bodies and uploads are ended for its own newer ones, and
// for a credential holding less only once the part or set is full; one session takes one upload
// slot, one login two, and an upload falling behind its least rate lets its slot go.

#include "common/administrationmessages.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/web/apisession.h"
#include "hallisto/web/bodybudget.h"
#include "hallisto/web/uploadslots.h"
#include "support/heldconnections.h"
#include "support/inprocessserver.h"
#include "support/rawtcpclient.h"
#include "support/webtestserver.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

// A namespace of its own: its fixture's names stay out of the other tests compiled with it.
namespace webbodiestest {

namespace {

using namespace webfixture;

/** The attackers' addresses beyond 10.200.0.2, added to the namespace's second veth end. */
const std::vector<std::string> kExtraAddresses = {"10.200.0.3", "10.200.0.4", "10.200.0.5"};

void AddAttackerAddresses()
{
    for (const std::string& address : kExtraAddresses)
        RunCommand("ip addr add " + address + "/24 dev veth1 2>/dev/null");
}

std::vector<uint8_t> Bytes(const std::string& text)
{
    return {text.begin(), text.end()};
}

/** 127.0.0.n in network order: each a source address of its own towards the server on 127.0.0.1. */
std::string Loopback(int n)
{
    return "127.0.0." + std::to_string(n);
}

/** A request's head and the first `sent` bytes of its body, from the local address; the rest never. */
std::unique_ptr<RawTcpClient> StartBody(const std::string& from, const std::string& head, size_t sent)
{
    auto tcp = std::make_unique<RawTcpClient>();
    const uint32_t server = from.rfind("127.", 0) == 0 ? inet_addr("127.0.0.1") : ServerTestAddress();
    EXPECT_TRUE(tcp->Connect(kHttpPort, server, inet_addr(from.c_str()))) << from;
    tcp->Send(Bytes(head + std::string(sent, ' ')));
    return tcp;
}

/**
 * A request that asks to continue, and its body's first `sent` bytes once the server says so: by
 * then the server has admitted it and holds whatever slot its body takes.
 */
std::unique_ptr<RawTcpClient> StartBodyOnContinue(const std::string& from, const std::string& head, size_t sent)
{
    auto tcp = StartBody(from, head.substr(0, head.size() - 2) + "Expect: 100-continue\r\n\r\n", 0);
    const std::string continueAnswer = "HTTP/1.1 100 Continue\r\n\r\n";
    const std::vector<uint8_t> answer = tcp->Receive(continueAnswer.size(), 30000);
    EXPECT_EQ(std::string(answer.begin(), answer.end()), continueAnswer) << from;
    tcp->Send(Bytes(std::string(sent, ' ')));
    return tcp;
}

/** The status of the answer that arrives within the time; 0 when none does. */
int StatusWithin(RawTcpClient& tcp, int timeoutMs)
{
    const std::vector<uint8_t> line = tcp.Receive(12, timeoutMs);
    if (line.size() < 12)
        return 0;
    return std::atoi(std::string(line.begin() + 9, line.end()).c_str());
}

/** Every byte sent on the connections has reached the server, or the server closed them. */
bool AllTakenIn(std::vector<std::unique_ptr<RawTcpClient>>& connections)
{
    for (auto& tcp : connections) {
        int unacknowledged = 0;
        if (ioctl(tcp->Fd(), SIOCOUTQ, &unacknowledged) == 0 && unacknowledged > 0 && !tcp->WaitClosed(0))
            return false;
    }
    return true;
}

std::string Head(const std::string& method, const std::string& target, size_t length, const std::string& token = {},
                 const std::string& type = "application/json")
{
    std::string head = method + " " + target + " HTTP/1.1\r\nHost: 10.200.0.1\r\nContent-Type: " + type + "\r\n";
    if (!token.empty())
        head += "Authorization: " + token + "\r\n";
    return head + "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

const std::string kSoundUpload = "/api/v1/resources?type=SOUND_FILES";
const std::string kUploadForm = "multipart/form-data; boundary=b";
const std::string kSoundFile = "--b\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.wav\"\r\n\r\nRIFF\r\n--b--\r\n";

/** The status of a whole sound file's upload from the local address. */
int WholeSoundUpload(const std::string& from, const std::string& token)
{
    auto tcp = StartBody(from, Head("POST", kSoundUpload, kSoundFile.size(), token, kUploadForm), 0);
    tcp->Send(Bytes(kSoundFile));
    return StatusWithin(*tcp, 30000);
}

/** A sound file's upload of 100,000 bytes announced, admitted and then stalled after its first 100. */
std::unique_ptr<RawTcpClient> StalledSoundUpload(const std::string& from, const std::string& token)
{
    return StartBodyOnContinue(from, Head("POST", kSoundUpload, 100000, token, kUploadForm), 100);
}

/**
 * A sound file's upload of `announced` bytes from 10.200.0.2 that brings 16 KiB every `everyMs`
 * until it is cut, `most` bytes or 200 s at the most: the answer it was cut with, whereupon its
 * connection closes; empty when it was never cut.
 */
std::string TrickledUploadAnswer(const std::string& token, uint64_t announced, int everyMs, uint64_t most)
{
    auto slow = StartBodyOnContinue("10.200.0.2", Head("POST", kSoundUpload, announced, token, kUploadForm), 0);
    uint64_t sent = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(200);
         slow->IsQuiet(everyMs) && std::chrono::steady_clock::now() < until && sent < most; sent += 16 * 1024)
        slow->Send(Bytes(std::string(16 * 1024, ' ')));
    if (slow->IsQuiet(0))
        return {};
    const std::vector<uint8_t> bytes = slow->Receive(4096, 30000);
    EXPECT_TRUE(slow->WaitClosed(30000));
    return {bytes.begin(), bytes.end()};
}

/** The fixture with "none" a third level-1 administrator, whose uploads take the labels' set too. */
WebFixtureOptions WithThirdAdministrator()
{
    WebFixtureOptions options;
    options.configure = [](CConfigurationDataFile& configuration) {
        configuration.SetAdministrationPrivilegeLevel(kNoneLabel, STANDARD_PRIVILEGES);
    };
    return options;
}

} // namespace

TEST(WebBodiesTest, SlowBodiesWithoutASessionNeverKeepTheAdministratorOut)
{
    AddAttackerAddresses();
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    const struct {
        const char* name;
        std::vector<std::string> from;
    } cases[] = {
        {"one address", {"10.200.0.2"}},
        // Its slow bodies come from an address of its own: the bodies the first case left are given
        // back as the server takes their closes, which a busy machine may not have done yet.
        {"four addresses", {kExtraAddresses[0], kExtraAddresses[1], kExtraAddresses[2], "10.200.0.2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // 40 logins and 40 requests for no resource that announce a megabyte each and bring 100 bytes.
        std::vector<std::unique_ptr<RawTcpClient>> announcing;
        for (int i = 0; i < 80; ++i)
            announcing.push_back(StartBody(c.from[size_t(i) % c.from.size()],
                                           Head("POST", i % 2 ? "/api/v1/authentication" : "/no/such/resource", 1 << 20),
                                           100));
        // Login bodies within the limit, brought slowly: each address holds no more than its share.
        std::vector<std::unique_ptr<RawTcpClient>> bringing;
        for (int i = 0; i < 20; ++i)
            bringing.push_back(StartBody(c.from.front(), Head("POST", "/api/v1/authentication", 4096), 4000));
        // The share is full once it refuses bodies: the administrator comes after that.
        std::vector<int> answers(bringing.size(), 0);
        int refused = 0;
        for (const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
             refused < 4 && std::chrono::steady_clock::now() < deadline;)
            for (size_t i = 0; i < bringing.size(); ++i)
                if (answers[i] == 0 && (answers[i] = StatusWithin(*bringing[i], 10)) == 503)
                    ++refused;

        WebClient admin(kHttpPort);
        const LoginAnswer login = PostLogin(admin, "admin", "");
        EXPECT_EQ(login.status, 200) << login.body;
        const LoginAnswer panel = PostLogin(admin, "p1", "pw1", "PLQ");
        EXPECT_EQ(panel.status, 200) << panel.body;
        EXPECT_EQ(StatusWithin(*announcing[1], 30000), 413) << "a login body needs no megabyte";
        EXPECT_GT(StatusWithin(*announcing[0], 30000), 0) << "a path without a resource is answered unread";
        for (size_t i = 0; i < bringing.size(); ++i)
            if (answers[i] == 0)
                refused += StatusWithin(*bringing[i], 100) == 503;
        EXPECT_EQ(refused, 4) << "16 bodies of 4000 bytes fill one address's share";
        // The panel's client logs out, so that the next case logs it in again.
        for (const std::string& token : {login.token, panel.token})
            if (!token.empty()) {
                EXPECT_EQ(admin.Request("DELETE", "/api/v1/authentication", {{"Authorization", token}}).status, 200);
            }
    }
}

TEST(WebBodiesTest, ASlowRequestKeepsNeitherItsLogoutNorARestartWaiting)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const std::string panel = PostLogin(client, "p1", "pw1", "PLQ").token;
    ASSERT_FALSE(panel.empty());
    const std::string label = "/api/v1/config/clients/" + std::to_string(kP1Label);
    std::string body = R"({"SELECTOR_NAME":"slow")";
    body += std::string(100000 - body.size() - 1, ' ') + "}";
    auto slow = StartBodyOnContinue("10.200.0.2", Head("PUT", label, body.size(), panel), 0);
    slow->Send(Bytes(body.substr(0, 10)));

    const auto asked = std::chrono::steady_clock::now();
    EXPECT_EQ(client.Request("DELETE", "/api/v1/authentication", {{"Authorization", panel}}, {}, 30000).status, 200);
    // The body's rest follows the answer: a logout that waited for it would have seen its 10 s window run out.
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(10)) << "the logout waits for no body";
    slow->Send(Bytes(body.substr(10)));
    EXPECT_EQ(StatusWithin(*slow, 30000), 401) << "the body's session ended while it arrived";

    // A restart while a session's request brings its body and that session logs out.
    WebClient again(kHttpPort);
    const std::string second = PostLogin(again, "p1", "pw1", "PLQ").token;
    ASSERT_FALSE(second.empty());
    auto held = StartBodyOnContinue("10.200.0.2", Head("PUT", label, body.size(), second), 10);
    RawTcpClient logout;
    ASSERT_TRUE(logout.Connect(kHttpPort, ServerTestAddress()));
    logout.Send(Bytes("DELETE /api/v1/authentication HTTP/1.1\r\nHost: x\r\nAuthorization: " + second + "\r\n\r\n"));
    EXPECT_EQ(StatusWithin(logout, 30000), 200) << "the logout waits for no body";
    server.Process().Signal(SIGHUP);
    EXPECT_TRUE(server.Process().WaitForOutput("Server ready for HTTP connections", 2, 30000)) << "the restart completes";
    WebClient after(kHttpPort);
    EXPECT_EQ(PostLogin(after, "admin", "").status, 200);
}

TEST(WebBodiesTest, BodiesWhereNoneBelongsAreRefused)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const std::string T = PostLogin(client, "admin", "").token;
    ASSERT_FALSE(T.empty());
    const std::string label = "/api/v1/config/clients/" + std::to_string(kStdLabel);
    const struct {
        const char* method;
        std::string target;
        std::string body;
        int status;
    } cases[] = {
        {"GET", "/api/v1/status/system", "{}", 400},
        {"HEAD", "/api/v1/status/system", "{}", 400},
        {"DELETE", label, "{}", 400},
        {"GET", "/api/v1/resources?type=SOUND_FILES", "x", 400},
        {"GET", "/api/v1/status/system", "", 200},
        {"DELETE", "/api/v1/status/selectoractivity", "{}", 204},
    };
    for (const auto& c : cases) {
        WebClient one(kHttpPort);
        const std::string raw = Head(c.method, c.target, c.body.size(), T) + c.body;
        EXPECT_EQ(one.Exchange(raw, std::string(c.method) == "HEAD", 5000).status, c.status) << c.method << " " << c.target;
    }
    EXPECT_EQ(client.Request("GET", label, {{"Authorization", T}}).status, 200) << "the refused DELETE removed nothing";
}

TEST(WebBodiesTest, UploadSlotsGoOneToASessionTwoToALoginAndAreEndedOnlyForTheirOwnSession)
{
    WebTestServer server(WithThirdAdministrator());
    ASSERT_TRUE(server.Start());
    std::filesystem::create_directories(server.Folder() + "/Sound Files");
    WebClient client(kHttpPort);
    const auto login = [&](const std::string& name, const std::string& password) {
        const std::string token = PostLogin(client, name, password).token;
        EXPECT_FALSE(token.empty()) << name;
        return token;
    };
    const std::vector<std::string> admin = {login("admin", ""), login("admin", ""), login("admin", "")};
    const std::vector<std::string> standard = {login("std", "pw"), login("std", "pw")};
    const std::vector<std::string> diagnostic = {login("diag", "pw"), login("diag", "pw")};
    const std::string third = login("none", "pw");
    const std::string upload = "/api/v1/resources?type=SOUND_FILES";
    const std::string form = "multipart/form-data; boundary=b";
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.wav\"\r\n\r\nRIFF\r\n--b--\r\n";
    auto heldUpload = [&](int from, const std::string& token) {
        return StartBodyOnContinue(Loopback(from), Head("POST", upload, 100000, token, form), 100);
    };
    auto wholeUpload = [&](int from, const std::string& token) {
        auto tcp = StartBody(Loopback(from), Head("POST", upload, body.size(), token, form), 0);
        tcp->Send(Bytes(body));
        return StatusWithin(*tcp, 30000);
    };

    // A session's new upload (a retry) ends its own older one.
    auto replaced = heldUpload(2, admin[0]);
    std::vector<std::unique_ptr<RawTcpClient>> held;
    held.push_back(heldUpload(3, admin[0]));
    EXPECT_TRUE(replaced->WaitClosed(15000));
    // A login holds two slots over its sessions.
    held.push_back(heldUpload(4, admin[1]));
    EXPECT_EQ(wholeUpload(5, admin[2]), 503) << "a third upload of one login";
    // The labels' logins fill their set: another's session is refused, and ends none of them.
    held.push_back(heldUpload(6, standard[0]));
    held.push_back(heldUpload(7, diagnostic[0]));
    held.push_back(heldUpload(9, diagnostic[1]));
    held.push_back(heldUpload(10, third));
    EXPECT_EQ(wholeUpload(8, standard[1]), 503);
    for (auto& tcp : held)
        EXPECT_FALSE(tcp->WaitClosed(100));

    // An ended session's upload gives its slot up.
    ASSERT_EQ(client.Request("DELETE", "/api/v1/authentication", {{"Authorization", standard[0]}}).status, 200);
    EXPECT_EQ(wholeUpload(8, standard[1]), 204);
    EXPECT_TRUE(held[2]->WaitClosed(15000));
}

TEST(WebBodiesTest, ALoginsSlowUploadsFromFourAddressesKeepNoOneElseOutAndAnEndedSessionsUploadBlocksNoOne)
{
    AddAttackerAddresses();
    RunCommand("ip addr add 10.200.0.6/24 dev veth1 2>/dev/null");
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    std::filesystem::create_directories(server.Folder() + "/Sound Files");
    WebClient client(kHttpPort);
    const std::string upload = "/api/v1/resources?type=SOUND_FILES";
    const std::string form = "multipart/form-data; boundary=b";
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.wav\"\r\n\r\nRIFF\r\n--b--\r\n";
    auto heldUpload = [&](const std::string& from, const std::string& token) {
        return StartBodyOnContinue(from, Head("POST", upload, 100000, token, form), 100);
    };
    auto wholeUpload = [&](const std::string& from, const std::string& token) {
        auto tcp = StartBody(from, Head("POST", upload, body.size(), token, form), 0);
        tcp->Send(Bytes(body));
        return StatusWithin(*tcp, 30000);
    };

    // One level-1 user logged in four times tries a slow upload from each of four addresses: two
    // are held, two refused, and none of another login is ended for them.
    const std::vector<std::string> four = {"10.200.0.2", kExtraAddresses[0], kExtraAddresses[1], kExtraAddresses[2]};
    std::vector<std::unique_ptr<RawTcpClient>> held;
    for (size_t i = 0; i < four.size(); ++i) {
        const std::string token = PostLogin(client, "std", "pw").token;
        ASSERT_FALSE(token.empty());
        if (i < 2)
            held.push_back(heldUpload(four[i], token));
        else
            EXPECT_EQ(StatusWithin(*StartBody(four[i], Head("POST", upload, 100000, token, form), 100), 30000), 503);
    }
    const std::string admin = PostLogin(client, "admin", "").token;
    ASSERT_FALSE(admin.empty());
    EXPECT_EQ(wholeUpload("10.200.0.6", admin), 204) << "a fifth address is served";
    EXPECT_FALSE(held.front()->WaitClosed(100)) << "and no upload of another session ended for it";

    // A session that logs out while its upload arrives: its next login is served, the old upload ends.
    WebClient again(kHttpPort);
    const std::string first = PostLogin(again, "admin", "").token;
    ASSERT_FALSE(first.empty());
    auto orphan = heldUpload("10.200.0.6", first);
    ASSERT_EQ(again.Request("DELETE", "/api/v1/authentication", {{"Authorization", first}}).status, 200);
    const std::string next = PostLogin(again, "admin", "").token;
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(wholeUpload("10.200.0.6", next), 204);
    // Its slot went to the newcomer, or its next bytes are refused.
    orphan->Send(Bytes(std::string(100, ' ')));
    EXPECT_TRUE(orphan->WaitClosed(15000));
}

// An upload that keeps every window of its body alive but is not whole by its deadline (960 KiB
// announced: the 60 s floor) gets 408 with the reason, its connection closes, and its slot is free.
TEST(WebBodiesTest, AnUploadNotWholeByItsDeadlineIsAnswered408AndClosed)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    std::filesystem::create_directories(server.Folder() + "/Sound Files");
    WebClient client(kHttpPort);
    const std::string token = PostLogin(client, "admin", "").token;
    ASSERT_FALSE(token.empty());
    ApiSessionKeeper keep(token);
    // 16 KiB every 2 s: five times what a window asks, half what the whole body needs in time.
    const std::string answer = TrickledUploadAnswer(token, 960 * 1024, 2000, 900 * 1024);
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("the upload was not whole by its deadline"), std::string::npos) << answer;

    const std::string upload = "/api/v1/resources?type=SOUND_FILES";
    const std::string form = "multipart/form-data; boundary=b";
    const std::string body = "--b\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.wav\"\r\n\r\nRIFF\r\n--b--\r\n";
    auto whole = StartBody("10.200.0.2", Head("POST", upload, body.size(), token, form), 0);
    whole->Send(Bytes(body));
    EXPECT_EQ(StatusWithin(*whole, 30000), 204) << "the session's upload slot was given back";
}

TEST(WebBodiesTest, TheAdministratorsLargeBodyAndUploadCompleteWhileAWebPanelSendsBodiesFromEightyAddresses)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    std::filesystem::create_directories(server.Folder() + "/Sound Files");
    WebClient client(kHttpPort);
    const std::string admin = PostLogin(client, "admin", "").token;
    ASSERT_FALSE(admin.empty());
    ApiSessionKeeper keepAdmin(admin);
    const std::string panel = PostLogin(client, "p1", "pw1", "PLQ").token;
    ASSERT_FALSE(panel.empty());
    ApiSessionKeeper keepPanel(panel);

    // The administrator's document of 1.5 MB and an upload, all but their last bytes sent.
    const std::string document = R"({"a":1)" + std::string(1500000, ' ') + "}";
    auto put = StartBodyOnContinue(Loopback(2), Head("PUT", "/api/v1/config/qg", document.size(), admin), 0);
    put->Send(Bytes(document.substr(0, document.size() - 10)));
    const std::string form = "multipart/form-data; boundary=b";
    const std::string file = "--b\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.wav\"\r\n\r\nRIFF\r\n--b--\r\n";
    auto upload = StartBodyOnContinue(Loopback(2), Head("POST", "/api/v1/resources?type=SOUND_FILES", file.size(), admin, form), 0);
    upload->Send(Bytes(file.substr(0, 10)));

    // The panel's session sends a body of a megabyte less 10 bytes from each of 80 addresses, more
    // than all bodies may hold together: beyond its login's share each of its newer bodies ends its
    // own oldest.
    const std::string label = "/api/v1/config/clients/" + std::to_string(kP1Label);
    std::vector<std::unique_ptr<RawTcpClient>> bodies;
    for (int a = 0; a < 80; ++a)
        bodies.push_back(StartBody(Loopback(10 + a), Head("PUT", label, 1 << 20, panel), (1 << 20) - 10));
    EXPECT_GE(CountClosed(bodies, 60, 30000), 60) << "the login holds 16 bodies at most";

    put->Send(Bytes(document.substr(document.size() - 10)));
    EXPECT_EQ(StatusWithin(*put, 30000), 204);
    upload->Send(Bytes(file.substr(10)));
    EXPECT_EQ(StatusWithin(*upload, 30000), 204);
}

/** The system administrator logs in and puts a 1.5 MB body: the body's status, 0 when the login fails. */
int AdministratorsLargeBodyStatus()
{
    WebClient admin(kHttpPort);
    const LoginAnswer login = PostLogin(admin, "admin", "");
    if (login.status != 200)
        return 0;
    ApiSessionKeeper keep(login.token);
    const std::string document = R"({"a":1)" + std::string(1500000, ' ') + "}";
    auto put = StartBody(Loopback(2), Head("PUT", "/api/v1/config/qg", document.size(), login.token), 0);
    put->Send(Bytes(document));
    return StatusWithin(*put, 30000);
}

TEST(WebBodiesTest, AWebPanelThatRenamesItsLabelBetweenLoginsLeavesTheAdministratorItsLoginAndLargeBody)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const std::string label = "/api/v1/config/clients/" + std::to_string(kP1Label);
    // Four sessions of the panel, each under a name of its own (it renames its label first): each
    // sends bodies that never end, 16 MiB in all, and logs out. Its label holds 16 MiB at most,
    // whatever it calls itself, and the bodies of a session end with it.
    std::vector<std::unique_ptr<RawTcpClient>> bodies;
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const LoginAnswer panel = PostLogin(client, "p1", "pw1", "PLQ");
        ASSERT_FALSE(panel.token.empty()) << panel.body;
        ApiSessionKeeper keep(panel.token);
        const std::string rename = R"({"SELECTOR_NAME":"p1-)" + std::to_string(round) + "\"}";
        const HttpAnswer renamed = client.Request("PUT", label, {{"Authorization", panel.token}, {"Content-Type", "application/json"}}, rename);
        ASSERT_LT(renamed.status, 300) << renamed.body;
        for (int i = 0; i < 17; ++i)
            bodies.push_back(StartBody(Loopback(10 + 17 * round + i), Head("PUT", label, 1 << 20, panel.token),
                                       i < 16 ? (1 << 20) - 10 : 160));
        ASSERT_TRUE(WaitUntil([&] { return AllTakenIn(bodies); })) << "the server took every byte sent";
        if (round < 3) {
            ASSERT_EQ(client.Request("DELETE", "/api/v1/authentication", {{"Authorization", panel.token}}).status, 200);
        } else {
            EXPECT_EQ(PostLogin(client, "admin", "").status, 200) << "a login while the panel's last session sends";
        }
    }
    EXPECT_GE(CountClosed(bodies, 48, 30000), 48) << "the bodies of the sessions that ended";

    EXPECT_EQ(AdministratorsLargeBodyStatus(), 204);
}

// A level-1 administrator that renames its label between logins is still one credential: it
// holds two uploads and eight sessions at most, and the system administrator logs in and uploads.
TEST(WebBodiesTest, AnAdministratorThatRenamesItsLabelHoldsNoMoreUploadsOrSessions)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    std::filesystem::create_directories(server.Folder() + "/Sound Files");
    WebClient client(kHttpPort);
    const std::string label = "/api/v1/config/clients/" + std::to_string(kStdLabel);
    const std::string upload = "/api/v1/resources?type=SOUND_FILES";
    const std::string form = "multipart/form-data; boundary=b";
    const std::string file = "--b\r\nContent-Disposition: form-data; name=\"data\"; filename=\"a.wav\"\r\n\r\nRIFF\r\n--b--\r\n";
    int names = 0;
    const auto renamed = [&](const std::string& token) {
        const std::string name = R"({"SELECTOR_NAME":"std-)" + std::to_string(++names) + "\"}";
        return client.Request("PUT", label, {{"Authorization", token}, {"Content-Type", "application/json"}}, name).status;
    };

    // Two slow uploads under each of two names: the second pair is refused.
    std::vector<std::string> tokens;
    std::vector<std::unique_ptr<ApiSessionKeeper>> keepers;
    std::vector<std::unique_ptr<RawTcpClient>> held;
    for (int i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        tokens.push_back(PostLogin(client, "std", "pw").token);
        ASSERT_FALSE(tokens.back().empty());
        keepers.push_back(std::make_unique<ApiSessionKeeper>(tokens.back()));
        const std::string head = Head("POST", upload, 100000, tokens.back(), form);
        if (i < 2) {
            held.push_back(StartBodyOnContinue(Loopback(2 + i), head, 100));
        } else {
            EXPECT_EQ(StatusWithin(*StartBody(Loopback(2 + i), head, 100), 30000), 503)
                << "the label's third upload, under another name";
        }
        if (i == 1) {
            ASSERT_LT(renamed(tokens.back()), 300);
        }
    }
    WebClient admin(kHttpPort);
    const LoginAnswer login = PostLogin(admin, "admin", "");
    ASSERT_EQ(login.status, 200) << login.body;
    auto whole = StartBody(Loopback(9), Head("POST", upload, file.size(), login.token, form), 0);
    whole->Send(Bytes(file));
    EXPECT_EQ(StatusWithin(*whole, 30000), 204) << "the system administrator uploads";
    for (auto& tcp : held)
        EXPECT_FALSE(tcp->WaitClosed(100)) << "no upload of the label's live sessions ended for it";

    // Logins under a new name after every second one: the label keeps its eight newest sessions.
    for (int i = 0; i < 12; ++i) {
        tokens.push_back(PostLogin(client, "std", "pw").token);
        ASSERT_FALSE(tokens.back().empty()) << i;
        if (i % 2) {
            ASSERT_LT(renamed(tokens.back()), 300);
        }
    }
    keepers.clear();
    int live = 0;
    for (const std::string& token : tokens)
        live += client.Request("GET", "/api/v1/status/system", {{"Authorization", token}}).status != 401;
    EXPECT_LE(live, 8);
    EXPECT_EQ(PostLogin(admin, "admin", "").status, 200);
}

/** A credential that holds bodies: its login and the label its bodies change. */
struct BodyHolder {
    const char* name;
    const char* password;
    const char* type;
    int label;
};

/** Four credentials: a web panel, two level-1 administrators and one of them as a web panel. */
const BodyHolder kFourHolders[] = {{"p1", "pw1", "PLQ", kP1Label},
                                   {"std", "pw", "", kStdLabel},
                                   {"diag", "pw", "", kDiagLabel},
                                   {"std", "pw", "PLQ", kStdLabel}};

/** The server, with the four credentials holding bodies that never end. */
struct FourHoldingBodies {
    WebTestServer server;
    std::vector<std::unique_ptr<ApiSessionKeeper>> keepers;
    /** Each holder's token and the label its bodies change. */
    std::vector<std::pair<std::string, std::string>> sessions;
    std::vector<std::unique_ptr<RawTcpClient>> bodies;
    /** The next address 127.0.0.n free for a body. */
    int from = 10;

    /** Starts the server, logs each holder in (kept alive) and holds `each` bytes of bodies for each. */
    void Start(uint64_t each)
    {
        ASSERT_TRUE(server.Start());
        WebClient client(kHttpPort);
        for (const BodyHolder& holder : kFourHolders) {
            const LoginAnswer login = PostLogin(client, holder.name, holder.password, holder.type);
            ASSERT_FALSE(login.token.empty()) << holder.name << holder.type << ": " << login.body;
            keepers.push_back(std::make_unique<ApiSessionKeeper>(login.token));
            sessions.emplace_back(login.token, "/api/v1/config/clients/" + std::to_string(holder.label));
        }
        ASSERT_NO_FATAL_FAILURE(Fill(each));
    }

    /**
     * The bodies held so far close; each holder sends anew bodies of a megabyte announced, `each`
     * bytes in all, each body from an address of its own; once the server has taken every byte. A
     * body that brings nothing more is cut after 10 s: the bodies are held whole that long.
     */
    void Fill(uint64_t each)
    {
        bodies.clear();
        from = 10;
        for (const auto& [token, label] : sessions)
            for (uint64_t left = each; left > 0;) {
                const uint64_t sent = std::min<uint64_t>(left, (1 << 20) - 10);
                bodies.push_back(StartBody(Loopback(from++), Head("PUT", label, 1 << 20, token), sent));
                left -= sent;
            }
        ASSERT_TRUE(WaitUntil([&] { return AllTakenIn(bodies); })) << "the server took every byte sent";
    }
};

// Four credentials, each holding its whole share of bodies, leave the system administrator its
// own: it logs in and puts a 1.5 MB body, and no body of theirs ends for it.
TEST(WebBodiesTest, FourCredentialsWholeBodiesLeaveTheSystemAdministratorItsBody)
{
    FourHoldingBodies held;
    ASSERT_NO_FATAL_FAILURE(held.Start(16 * ((1 << 20) - 10)));

    EXPECT_EQ(AdministratorsLargeBodyStatus(), 204) << "the system administrator's body";
    EXPECT_EQ(CountClosed(held.bodies, 1, 100), 0) << "no body of the credentials' live sessions ended for it";
}

// Four credentials holding bodies exactly up to their bound leave the logins their room: the
// system administrator's logins, one a second, are all answered, and end none of the bodies. A
// fifth credential then gets its share, the others' shares shrinking to make it room (on the
// oldest of their bodies).
TEST(WebBodiesTest, CredentialsAtTheirWholeShareKeepNoLoginOutAndLeaveANewcomerItsShare)
{
    FourHoldingBodies held;
    ASSERT_NO_FATAL_FAILURE(held.Start(kBodyBytesPerCredential));

    // One login a second, each while every body is held whole.
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        if (i > 0) {
            std::this_thread::sleep_for(std::chrono::seconds(1));
            ASSERT_NO_FATAL_FAILURE(held.Fill(kBodyBytesPerCredential));
        }
        WebClient admin(kHttpPort);
        const LoginAnswer login = PostLogin(admin, "admin", "");
        EXPECT_EQ(login.status, 200) << "the system administrator's login: " << login.body;
        EXPECT_EQ(CountClosed(held.bodies, 1, 100), 0) << "no body of the credentials' live sessions ended for it";
    }

    WebClient newcomer(kHttpPort);
    const LoginAnswer fifth = PostLogin(newcomer, "diag", "pw", "PLQ");
    ASSERT_EQ(fifth.status, 200) << fifth.body;
    ApiSessionKeeper keep(fifth.token);
    std::string rename = R"({"SELECTOR_NAME":"diag-5")";
    rename += std::string((1 << 20) - rename.size() - 1, ' ') + "}";
    const std::string label = "/api/v1/config/clients/" + std::to_string(kDiagLabel);
    auto put = StartBody(Loopback(held.from++), Head("PUT", label, rename.size(), fifth.token), 0);
    put->Send(Bytes(rename));
    const int status = StatusWithin(*put, 30000);
    EXPECT_TRUE(status >= 200 && status < 300) << "a fifth credential's body of a megabyte: " << status;
}

// Two level-1 administrators, each with its two slow uploads, leave the system administrator its
// own: it uploads at once, and no upload of theirs ends for it.
TEST(WebBodiesTest, TwoAdministratorsSlowUploadsLeaveTheSystemAdministratorItsUpload)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    std::filesystem::create_directories(server.Folder() + "/Sound Files");
    WebClient client(kHttpPort);
    const std::string upload = "/api/v1/resources?type=SOUND_FILES";
    const std::string form = "multipart/form-data; boundary=b";
    std::vector<std::unique_ptr<ApiSessionKeeper>> keepers;
    std::vector<std::unique_ptr<RawTcpClient>> held;
    int from = 2;
    for (const char* name : {"std", "diag"})
        for (int i = 0; i < 2; ++i) {
            SCOPED_TRACE(std::string(name) + std::to_string(i));
            const LoginAnswer login = PostLogin(client, name, "pw");
            ASSERT_FALSE(login.token.empty()) << login.body;
            keepers.push_back(std::make_unique<ApiSessionKeeper>(login.token));
            held.push_back(StartBodyOnContinue(Loopback(from++), Head("POST", upload, 60 << 20, login.token, form), 100));
        }

    WebClient admin(kHttpPort);
    const LoginAnswer login = PostLogin(admin, "admin", "");
    ASSERT_EQ(login.status, 200) << login.body;
    ApiSessionKeeper keep(login.token);
    EXPECT_EQ(WholeSoundUpload(Loopback(from++), login.token), 204) << "the system administrator uploads";
    for (auto& tcp : held)
        EXPECT_FALSE(tcp->WaitClosed(100)) << "no upload of the administrators' live sessions ended for it";
}

// A session's end ends its upload still arriving at once, though its peer sends nothing more: the
// credential's slot it held is free for the credential's next session.
TEST(WebBodiesTest, ASessionsEndEndsItsUploadStillArrivingAndFreesItsCredentialsSlot)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    std::filesystem::create_directories(server.Folder() + "/Sound Files");
    WebClient client(kHttpPort);
    std::vector<std::string> tokens;
    std::vector<std::unique_ptr<ApiSessionKeeper>> keepers;
    std::vector<std::unique_ptr<RawTcpClient>> held;
    // The level-1 login holds its two slots, one from each of two sessions.
    for (int i = 0; i < 2; ++i) {
        tokens.push_back(PostLogin(client, "std", "pw").token);
        ASSERT_FALSE(tokens.back().empty());
        keepers.push_back(std::make_unique<ApiSessionKeeper>(tokens.back()));
        held.push_back(StalledSoundUpload(Loopback(2 + i), tokens.back()));
    }
    keepers.front().reset();
    ASSERT_EQ(client.Request("DELETE", "/api/v1/authentication", {{"Authorization", tokens.front()}}).status, 200);

    const std::string next = PostLogin(client, "std", "pw").token;
    ASSERT_FALSE(next.empty());
    EXPECT_EQ(WholeSoundUpload(Loopback(4), next), 204) << "the ended session's upload still held its slot";
    EXPECT_EQ(StatusWithin(*held[0], 15000), 401);
    EXPECT_TRUE(held[0]->WaitClosed(15000));
    EXPECT_FALSE(held[1]->WaitClosed(100)) << "the live session's upload goes on";
}

// A level-1 administrator makes credentials of its own level and logs each in with every session
// it may hold, which fills the labels' part of the REST session table: every login is answered,
// each ending the oldest session of the credential holding most. A browser panel, a label with
// master privileges and the system administrator log in, and the maker keeps its own session.
TEST(WebBodiesTest, CredentialsALevelOneAdministratorMakesLeaveEveryOtherCredentialASession)
{
    WebFixtureOptions options;
    options.configure = [](CConfigurationDataFile& configuration) {
        configuration.SetAdministrationPrivilegeLevel(kNoneLabel, MASTER_PRIVILEGES);
    };
    WebTestServer server(options);
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    const std::string standard = PostLogin(client, "std", "pw").token;
    ASSERT_FALSE(standard.empty());
    ApiSessionKeeper keeper(standard);
    constexpr int kMade = (kApiSessionCount - kSystemAdministratorSessions) / kSessionsPerCredential;
    for (int i = 0; i < kMade; ++i)
        ASSERT_EQ(PostClientLabel(client, standard, "m" + std::to_string(i), "STANDARD_PRIVILEGES"), 200) << i;
    int accepted = 0;
    for (int i = 0; i < kMade; ++i)
        for (int session = 0; session < kSessionsPerCredential; ++session)
            accepted += PostLogin(client, "m" + std::to_string(i), "pw").status == 200;
    EXPECT_EQ(accepted, kMade * kSessionsPerCredential) << "beside std's session";

    const struct {
        const char* name;
        const char* password;
        const char* type;
    } newcomers[] = {{"p1", "pw1", "PLQ"}, {"none", "pw", ""}, {"diag", "pw", ""}};
    for (const auto& newcomer : newcomers) {
        const LoginAnswer login = PostLogin(client, newcomer.name, newcomer.password, newcomer.type);
        EXPECT_EQ(login.status, 200) << newcomer.name << ": " << login.body;
    }
    EXPECT_EQ(client.Request("GET", "/api/v1/status/system", {{"Authorization", standard}}).status, 200)
        << "the maker's one session is not the one a full table ends";
    for (int i = 0; i < kSystemAdministratorSessions; ++i) {
        const LoginAnswer admin = PostLogin(client, "admin", "");
        EXPECT_EQ(admin.status, 200) << i << ": " << admin.body;
    }
}

// Logins of one credential at once, each on a connection of its own: the bound on its sessions and
// the claim of each login's entry are one step, so no burst leaves it more than its sessions, and
// the system administrator logs in after.
TEST(WebBodiesTest, ConcurrentLoginsOfOneCredentialLeaveAtMostItsSessionsAndTheSystemAdministratorLogsIn)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    constexpr int kLogins = 32, kBursts = 60;
    WebClient checker(kHttpPort);
    for (int burst = 0; burst < kBursts; ++burst) {
        SCOPED_TRACE(burst);
        std::vector<std::string> tokens(kLogins);
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < kLogins; ++i)
            threads.emplace_back([&, i] {
                WebClient client(kHttpPort, inet_addr("127.0.0.1"), inet_addr(Loopback(2 + i).c_str()));
                // Connected first (a request with no session), so that the logins leave at once.
                client.Request("GET", "/api/v1/status/system");
                ready.fetch_add(1);
                while (ready.load() < kLogins)
                    std::this_thread::yield();
                tokens[size_t(i)] = PostLogin(client, "std", "pw").token;
            });
        for (std::thread& thread : threads)
            thread.join();
        int live = 0;
        for (const std::string& token : tokens)
            live += !token.empty() &&
                    checker.Request("GET", "/api/v1/status/system", {{"Authorization", token}}).status != 401;
        ASSERT_LE(live, kSessionsPerCredential);
    }
    const LoginAnswer admin = PostLogin(checker, "admin", "");
    EXPECT_EQ(admin.status, 200) << admin.body;
}

// A level-1 administrator makes more credentials than the sessions' part holds bodies of a megabyte
// for, and each holds a small body that never ends: the part is nearly empty, so a panel's body of
// a megabyte is taken whole, and none of theirs ends for it.
TEST(WebBodiesTest, ManyMadeCredentialsHoldingSmallBodiesLeaveAPanelItsBodyOfAMegabyte)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    WebClient client(kHttpPort);
    constexpr int kMade = int(kMaxBodyBytesInFlight >> 20) + 16;
    const MadeLabels made = MakeLabelsAndLogIn(client, kMade, kMade);
    ASSERT_EQ(made.tokens.size(), size_t(kMade));
    const LoginAnswer panel = PostLogin(client, "p1", "pw1", "PLQ");
    ASSERT_EQ(panel.status, 200) << panel.body;
    ApiSessionKeeper keepPanel(panel.token);

    const std::string target = "/api/v1/config/clients/" + std::to_string(kStdLabel);
    std::vector<std::unique_ptr<RawTcpClient>> small;
    for (int i = 0; i < kMade; ++i)
        small.push_back(StartBody(Loopback(10 + i), Head("PUT", target, 1 << 20, made.tokens[size_t(i)]), 1024));
    ASSERT_TRUE(WaitUntil([&] { return AllTakenIn(small); })) << "the server took every byte sent";

    std::string rename = R"({"SELECTOR_NAME":"p1-large")";
    rename += std::string((1 << 20) - rename.size() - 1, ' ') + "}";
    const std::string own = "/api/v1/config/clients/" + std::to_string(kP1Label);
    auto put = StartBody(Loopback(9), Head("PUT", own, rename.size(), panel.token), 0);
    put->Send(Bytes(rename));
    const int status = StatusWithin(*put, 30000);
    EXPECT_TRUE(status >= 200 && status < 300) << "the panel's body of a megabyte: " << status;
    EXPECT_EQ(CountClosed(small, 1, 100), 0) << "every small body was held throughout, and none ended for the panel's";
}

// Two level-1 administrators hold every upload slot of the labels, two each: a third's upload ends
// the oldest upload of a credential holding two and is stored; the others go on.
TEST(WebBodiesTest, TwoCredentialsHoldingEveryLabelsUploadSlotLeaveAThirdItsUpload)
{
    WebTestServer server(WithThirdAdministrator());
    ASSERT_TRUE(server.Start());
    std::filesystem::create_directories(server.Folder() + "/Sound Files");
    WebClient client(kHttpPort);
    // Every login first: the stalled uploads are held for their first body window only.
    std::vector<std::string> tokens;
    std::vector<std::unique_ptr<ApiSessionKeeper>> keepers;
    for (const char* name : {"std", "std", "diag", "diag", "none"}) {
        tokens.push_back(PostLogin(client, name, "pw").token);
        ASSERT_FALSE(tokens.back().empty()) << name;
        keepers.push_back(std::make_unique<ApiSessionKeeper>(tokens.back()));
    }
    std::vector<std::unique_ptr<RawTcpClient>> held;
    for (int i = 0; i < 4; ++i)
        held.push_back(StalledSoundUpload(Loopback(2 + i), tokens[size_t(i)]));

    EXPECT_EQ(WholeSoundUpload(Loopback(6), tokens[4]), 204) << "the third credential's upload";
    EXPECT_TRUE(held[0]->WaitClosed(15000)) << "the oldest upload of a credential holding two ended for it";
    for (size_t i = 1; i < held.size(); ++i)
        EXPECT_FALSE(held[i]->WaitClosed(100)) << i;
}

// A level-1 administrator's made labels hold every upload slot of the labels, one each: they are
// one payer, so another label's upload ends the oldest of theirs and is stored; the others go on.
TEST(WebBodiesTest, MadeLabelsHoldingEveryLabelsUploadSlotLeaveAnotherPayerItsUpload)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    std::filesystem::create_directories(server.Folder() + "/Sound Files");
    WebClient client(kHttpPort);
    const MadeLabels made = MakeLabelsAndLogIn(client, kMaxUploadsInFlight, kMaxUploadsInFlight);
    ASSERT_EQ(made.tokens.size(), size_t(kMaxUploadsInFlight));
    const std::string other = PostLogin(client, "diag", "pw").token;
    ASSERT_FALSE(other.empty());
    ApiSessionKeeper keepOther(other);
    std::vector<std::unique_ptr<RawTcpClient>> held;
    for (int i = 0; i < kMaxUploadsInFlight; ++i)
        held.push_back(StalledSoundUpload(Loopback(2 + i), made.tokens[size_t(i)]));

    EXPECT_EQ(WholeSoundUpload(Loopback(10), other), 204) << "another payer's upload";
    EXPECT_TRUE(held[0]->WaitClosed(15000)) << "the oldest upload of the made labels ended for it";
    for (size_t i = 1; i < held.size(); ++i)
        EXPECT_FALSE(held[i]->WaitClosed(100)) << i;
}

// A label's upload announced at 60 MiB (a deadline over an hour away) that keeps every window of
// its body alive but brings a fifth of the least average rate is cut once it falls a minute
// behind that rate, answered 408 with the reason.
TEST(WebBodiesTest, AnUploadFallingBehindTheLeastRateIsCutLongBeforeItsAnnouncedDeadline)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    std::filesystem::create_directories(server.Folder() + "/Sound Files");
    WebClient client(kHttpPort);
    const std::string token = PostLogin(client, "std", "pw").token;
    ASSERT_FALSE(token.empty());
    ApiSessionKeeper keep(token);
    // 16 KiB every 5 s: three times what a window asks.
    const std::string answer = TrickledUploadAnswer(token, 60 << 20, 5000, 60 << 20);
    EXPECT_EQ(answer.rfind("HTTP/1.1 408 ", 0), 0u) << answer;
    EXPECT_NE(answer.find("the upload fell behind its least rate"), std::string::npos) << answer;
}

} // namespace webbodiestest
