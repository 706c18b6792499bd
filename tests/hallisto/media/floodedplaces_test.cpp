// The running program with its least connection budget (64 connections, 16 of them kept from
// anonymous ones) under peers that hold its places from many addresses: one phone's credential
// over SIP/TCP, and RTSP viewers that play, tear down and stay connected. Neither holds more than
// its bound, and the administrator's REST login, a console, a panel and another phone get in.

#include "common/administrationmessages.h"
#include "common/applicationids.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdatafile.h"
#include "support/configurationfixture.h"
#include "support/heldconnections.h"
#include "support/inprocessserver.h"
#include "support/rtsppeers.h"
#include "support/serverprocess.h"
#include "support/siptcpregister.h"
#include "support/tempdir.h"
#include "support/testconsole.h"
#include "support/testpanel.h"
#include "support/webtestserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/resource.h>

#include <csignal>
#include <memory>
#include <string>
#include <vector>

namespace floodedplacestest {

constexpr uint16_t kDataPort = 1000;
constexpr uint16_t kHttpPort = 8081; // off the relay's tunnelling port
constexpr uint16_t kSipPort = 5060;
constexpr uint16_t kRtspPort = 8554;
constexpr int kAlice = 5;
constexpr int kBob = 6;
constexpr int kCamera = 7;
constexpr int kFloodAddresses = 4;
/** From each address: together more than the whole budget. */
constexpr int kFloodConnections = 20;
constexpr const char* kNewcomer = "10.200.0.2";

/** The web fixture's folder with the SIP phones alice and bob and the RTSP source "Camera 7". */
class FloodedPlacesTest : public ::testing::Test {
protected:
    void StartServer(const std::vector<std::string>& arguments = {})
    {
        WebFixtureOptions options;
        options.httpPort = kHttpPort;
        options.configure = [](CConfigurationDataFile& file) {
            for (const auto& [client, name] : {std::pair{kAlice, u"alice"}, std::pair{kBob, u"bob"}}) {
                const LabelInfo label = MakeFixtureLabel(12000 + client, 0, 0, CATEGORY_CLIENT, client, 102);
                file.StoreLabelInfo(12000 + client, &label, sizeof label);
                file.SetClientLoginName(client, name);
                file.SetClientLoginPassword(client, std::u16string(name) + u"-pw");
            }
            const LabelInfo camera = MakeFixtureLabel(10000 + kCamera, 0, 0, CATEGORY_CLIENT, kCamera, 150);
            file.StoreLabelInfo(10000 + kCamera, &camera, sizeof camera);
            file.SetLabelSelectorName(10000 + kCamera, 1, u"Camera 7");
            file.SetRtspUri(kCamera, "10.200.0.2:9554/test");
        };
        WriteWebFixtureFolder(m_folder.Path(), options);
        std::vector<std::string> all = {"--folder", m_folder.Path()};
        all.insert(all.end(), arguments.begin(), arguments.end());
        m_server.SetOpenFiles(1100);
        ASSERT_TRUE(m_server.Start(all));
        ASSERT_TRUE(m_server.WaitForErrors("connections are capped at 64 in all"));
        ASSERT_TRUE(m_server.WaitForOutput("Server ready for HTTP connections"));
        ASSERT_TRUE(m_server.WaitForErrors("SIP registrar and proxy started with the users of 2 SIP devices"));
    }
    void TearDown() override
    {
        m_server.Signal(SIGTERM);
        m_server.WaitForExit();
    }

    TempDir m_folder;
    ServerProcess m_server;
};

/** The user's challenged REGISTER on a new connection from the address; the connection and the final answer's first line. */
std::pair<std::unique_ptr<RawTcpClient>, std::string> RegisterFrom(const std::string& user, const std::string& from,
                                                                   const std::string& callId)
{
    auto held = HoldConnections(from, kSipPort, 1);
    if (held.empty())
        return {nullptr, "no connection"};
    const std::string answer = RegisterOverTcp(*held[0], user, user + "-pw", from, callId, 600);
    return {std::move(held[0]), answer};
}

/** The flooding addresses, 10.200.0.11 on. */
std::vector<std::string> FloodAddresses()
{
    std::vector<std::string> addresses;
    for (int i = 0; i < kFloodAddresses; ++i) {
        addresses.push_back("10.200.0." + std::to_string(11 + i));
        EXPECT_TRUE(AddPeerAddress(addresses.back()));
    }
    return addresses;
}

/** Newcomers of every other service from another address: the administrator's REST login, a console, a panel, a phone. */
void ExpectNewcomersGetIn()
{
    const uint32_t from = inet_addr(kNewcomer);
    WebClient web(kHttpPort, ServerTestAddress(), from);
    EXPECT_EQ(PostLogin(web, "admin", "").status, 200) << "the administrator's REST login";

    TestConsole console;
    const bool consoleIn = console.Connect(kDataPort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion,
                                           ServerTestAddress(), from);
    const std::vector<FramedMessage> login = consoleIn ? console.Login(u"admin", u"") : std::vector<FramedMessage>();
    EXPECT_TRUE(!login.empty() && login.back().id == ADMIN_LOGIN_COMPLETE) << "a console";

    TestPanel panel;
    EXPECT_TRUE(panel.Connect(kDataPort, ServerTestAddress(), from) &&
                panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {u"p1", u"pw1"}).accepted)
        << "a panel";

    EXPECT_EQ(RegisterFrom("bob", kNewcomer, "bob").second, "SIP/2.0 200 OK") << "another phone over TCP";
}

TEST_F(FloodedPlacesTest, OnePhonesCredentialOverSipTcpFromManyAddressesLeavesEveryServiceGettingIn)
{
    StartServer();
    // alice's credential on every connection, a challenged REGISTER each, more connections than the budget holds.
    std::vector<std::unique_ptr<RawTcpClient>> flood;
    int registered = 0;
    for (const std::string& address : FloodAddresses())
        for (int i = 0; i < kFloodConnections; ++i) {
            auto [connection, answer] = RegisterFrom("alice", address, "a" + std::to_string(flood.size()));
            registered += answer == "SIP/2.0 200 OK" ? 1 : 0;
            flood.push_back(std::move(connection));
        }
    EXPECT_GE(registered, kFloodConnections);
    ExpectNewcomersGetIn();
}

TEST_F(FloodedPlacesTest, RtspViewersThatPlayAndTearDownFromManyAddressesLeaveEveryServiceGettingIn)
{
    RtspTestSource source("10.200.0.2", 9554);
    ASSERT_TRUE(source.Start());
    StartServer({"--rtsp-relay"});
    ASSERT_TRUE(m_server.WaitForOutput("[Camera 7] Media Stream started"));
    const std::string stream = "rtsp://10.200.0.1:8554/client_7";
    std::vector<std::unique_ptr<RtspConnection>> flood;
    int played = 0;
    for (const std::string& address : FloodAddresses())
        for (int i = 0; i < kFloodConnections; ++i) {
            auto viewer = std::make_unique<RtspConnection>(kRtspPort, address.c_str());
            const bool setUp =
                viewer->Request("DESCRIBE " + stream + ".sdp RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n") ==
                    "RTSP/1.0 200 OK" &&
                viewer->Request("SETUP " + stream + "/stream=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: "
                                "RTP/AVP;unicast;client_port=41000-41001\r\n\r\n") == "RTSP/1.0 200 OK";
            const std::string field = viewer->AnswerField("Session");
            const std::string session = "Session: " + field.substr(0, field.find(';')) + "\r\n\r\n";
            if (setUp && viewer->Request("PLAY " + stream + " RTSP/1.0\r\nCSeq: 4\r\n" + session) == "RTSP/1.0 200 OK") {
                ++played;
                viewer->Request("TEARDOWN " + stream + " RTSP/1.0\r\nCSeq: 5\r\n" + session);
            }
            flood.push_back(std::move(viewer));
        }
    EXPECT_GE(played, kFloodConnections);
    ExpectNewcomersGetIn();
}

} // namespace floodedplacestest
