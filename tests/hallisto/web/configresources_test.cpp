// The configuration resources of the REST API on the hallisto program: the system settings with
// their checks and restarts, the system list, the control panels' look and the stored QG
// document, driven over HTTP as the web administration would, with a console and a panel beside.

#include "common/administrationmessages.h"
#include "common/applicationids.h"
#include "common/clientmessages.h"
#include "common/datafilechecksums.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdatafile.h"
#include "support/inprocessserver.h"
#include "support/testconsole.h"
#include "support/testpanel.h"
#include "support/webtestserver.h"

#include <cpprest/json.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <regex>
#include <thread>

namespace {

using namespace webfixture;
using web::json::value;

constexpr uint16_t kDataPort = 1000;

struct Api {
    WebClient client{kHttpPort};
    std::string token;
    /** Keeps the session of the token alive while the test waits between two of its requests. */
    std::unique_ptr<ApiSessionKeeper> keeper = nullptr;

    void Keep()
    {
        keeper.reset();
        keeper = std::make_unique<ApiSessionKeeper>(token);
    }

    HttpAnswer operator()(const std::string& method, const std::string& path, const std::string& body = {})
    {
        std::vector<std::pair<std::string, std::string>> headers = {{"Authorization", token}};
        if (!body.empty())
            headers.emplace_back("Content-Type", "application/json");
        return client.Request(method, path, headers, body);
    }
    value Get(const std::string& path)
    {
        const HttpAnswer answer = (*this)("GET", path);
        EXPECT_EQ(answer.status, 200) << path << ": " << answer.body;
        try {
            return value::parse(answer.body);
        } catch (const std::exception&) {
            ADD_FAILURE() << path << ": " << answer.body;
            return value::null();
        }
    }
};

std::string Login(const std::string& name, const std::string& password)
{
    WebClient client(kHttpPort);
    return PostLogin(client, name, password).token;
}

std::string Member(const value& object, const char* key)
{
    return object.has_field(key) ? object.at(key).serialize() : "(none)";
}

/** The last message of that ID, or an empty one. */
FramedMessage LastOf(const std::vector<FramedMessage>& messages, uint16_t id)
{
    const auto found = std::find_if(messages.rbegin(), messages.rend(), [id](const FramedMessage& m) { return m.id == id; });
    return found == messages.rend() ? FramedMessage{} : *found;
}

/** A file of the server's data folder, written before its start, its folder made. */
void PutDataFile(const WebTestServer& server, const std::string& path, const std::string& bytes)
{
    std::filesystem::create_directories(std::filesystem::path(server.Folder() + "/" + path).parent_path());
    WriteWholeFile(server.Folder() + "/" + path, bytes);
}

/**
 * The server with the picture "logo.png" (sum 3) that the settings name and the connect sound
 * "ClientConnect.wav" (sum 1), and the system administrator's REST session.
 */
struct NamedFilesServer {
    WebTestServer server;
    Api admin;

    bool Start()
    {
        PutDataFile(server, "Graphics Files/logo.png", "\x01\x02");
        PutDataFile(server, "Sound Files/ClientConnect.wav", "\x01");
        if (!server.Start())
            return false;
        admin.token = Login("admin", "");
        admin.Keep();
        return admin("PUT", "/api/v1/config/userinterface", R"({"UI_LOGO_FILENAME":"logo.png"})").status == 200;
    }
};

uint16_t LogoSumIn(const std::vector<FramedMessage>& messages)
{
    return RecordOf<UserInterfaceSettings>(LastOf(messages, CONFIGURATION_DATA_USER_INTERFACE_SETTINGS)).logoChecksum;
}

uint16_t ConnectSumIn(const std::vector<FramedMessage>& messages)
{
    return RecordOf<SystemOptions>(LastOf(messages, CONFIGURATION_DATA_SYSTEM_OPTIONS)).clientConnectSoundChecksum;
}

/**
 * Panel p1 connected and logged in: its login brings the settings and the system options with
 * their sums. A panel of p1 closed just before may not have been seen to leave yet: it is waited for.
 */
TestPanel::LoginOutcome LogInPanel(TestPanel& panel)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    for (;;) {
        EXPECT_TRUE(panel.Connect(kDataPort));
        TestPanel::LoginOutcome outcome =
            panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {u"p1", u"pw1"});
        if (outcome.refusal != LOGIN_REFUSED_ALREADY_LOGGED_ON || std::chrono::steady_clock::now() > deadline)
            return outcome;
        panel.Close();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
}

} // namespace

TEST(ConfigResourcesTest, SystemSettingsAreCheckedWholeStoredAndRestartWhatDependsOnThem)
{
    WebTestServer server;
    ASSERT_TRUE(server.Start());
    Api admin{.token = Login("admin", "")};
    Api standard{.token = Login("std", "pw")};
    ASSERT_FALSE(admin.token.empty());
    ASSERT_FALSE(standard.token.empty());
    admin.Keep();
    standard.Keep();

    const value settings = admin.Get("/api/v1/config/system");
    EXPECT_EQ(Member(settings, "AUDIO_MIX_SAMPLE_RATE_IN_HZ"), "32000");
    EXPECT_EQ(Member(settings, "SYSTEM_ADMINISTRATOR_LOGIN_NAME"), "\"admin\"");
    EXPECT_EQ(Member(settings, "SYSTEM_ADMINISTRATOR_LOGIN_PASSWORD"), "\" \"");
    const value shown = standard.Get("/api/v1/config/system");
    EXPECT_FALSE(shown.has_field("SYSTEM_ADMINISTRATOR_LOGIN_NAME"));
    EXPECT_FALSE(shown.has_field("SYSTEM_ADMINISTRATOR_LOGIN_PASSWORD"));
    EXPECT_TRUE(shown.has_field("AUDIO_MIX_SAMPLE_RATE_IN_HZ"));
    EXPECT_EQ(admin("GET", "/api/v1/config/system/x").status, 400);
    EXPECT_EQ(admin("GET", "/api/v1/config/system?list=NETWORK_INTERFACE_IP_ADDRESS").body,
              R"({"NETWORK_INTERFACE_IP_ADDRESS":["10.200.0.1","10.200.0.2"]})");
    EXPECT_EQ(admin("GET", "/api/v1/config/systemlist").body, "[\n\n]\n");

    // Changing the settings is the master administrator's alone.
    EXPECT_EQ(standard("PUT", "/api/v1/config/system", R"({"DIAL_PLAN_TIMEOUT":5})").status, 403);

    // Each body is taken whole or refused whole; `key` then reads `shows`.
    const struct {
        const char* body;
        int status;
        const char* key;
        const char* shows;
    } puts[] = {
        {R"({"IP_ADDRESS_FOR_GEO_MAPPING_SERVER":"10.200.0.9","IP_PORT_FOR_GEO_MAPPING_SERVER":0})", 204, "IP_PORT_FOR_GEO_MAPPING_SERVER", "8090"},
        {R"({"AUDIO_MIX_SAMPLE_RATE_IN_HZ":44100})", 422, "AUDIO_MIX_SAMPLE_RATE_IN_HZ", "32000"},
        {R"({"IP_PORT_FOR_PRIMARY_SERVER_DATA":70000,"DIAL_PLAN_TIMEOUT":5})", 422, "DIAL_PLAN_TIMEOUT", "(none)"},
        {R"({"DIAL_PLAN_TIMEOUT":5,"AUDIO_OUTPUT_LEVEL_GAIN_STEP":256})", 422, "DIAL_PLAN_TIMEOUT", "(none)"},
        {R"({"DIAL_PLAN_TIMEOUT":5,"GEO_MAPPING_MISSION_NAME":"elevenchars"})", 422, "DIAL_PLAN_TIMEOUT", "(none)"},
        {R"({"DIAL_PLAN_TIMEOUT":5,"VOICE_ACTIVITY_INDICATION_TEXT_COLOR":"zz"})", 422, "DIAL_PLAN_TIMEOUT", "(none)"},
        {"abc", 422, "DIAL_PLAN_TIMEOUT", "(none)"},
        {"[1]", 204, "DIAL_PLAN_TIMEOUT", "(none)"},
        {R"({"DIAL_PLAN_TIMEOUT":"5"})", 204, "DIAL_PLAN_TIMEOUT", "(none)"},
        {R"({"DIAL_PLAN_TIMEOUT":5,"VOICE_ACTIVITY_INDICATION_TEXT_COLOR":"0xFF00ff00"})", 204,
         "VOICE_ACTIVITY_INDICATION_TEXT_COLOR", "\"0xff00ff00\""},
        {R"({"DIAL_PLANS":[{"DIAL_PLAN":"9XXX"},{"DIAL_PLAN":7},{"DIAL_PLAN":"8X"},{},{"DIAL_PLAN":"1"}]})", 204,
         "DIAL_PLANS", R"([{"DIAL_PLAN":"9XXX"},{"DIAL_PLAN":"8X"}])"},
        {R"({"DIAL_PLANS":[]})", 204, "DIAL_PLANS", "(none)"},
        {R"({"AUDIO_MIX_SAMPLE_RATE_IN_HZ":32000})", 204, "AUDIO_MIX_SAMPLE_RATE_IN_HZ", "32000"},
    };
    for (const auto& put : puts) {
        const HttpAnswer answer = admin("PUT", "/api/v1/config/system", put.body);
        EXPECT_EQ(answer.status, put.status) << put.body << ": " << answer.body;
        EXPECT_EQ(Member(admin.Get("/api/v1/config/system"), put.key), put.shows) << put.body;
    }
    EXPECT_EQ(Member(admin.Get("/api/v1/config/system"), "DIAL_PLAN_TIMEOUT"), "5");
    EXPECT_EQ(CountOccurrences(server.Process().Output(), "restart requested"), 0) << "no refused or unchanged value restarts";
    // Only the four bodies that changed something (the geo mapping server, the colour, the dial plans twice) wrote a line.
    EXPECT_EQ(CountOccurrences(server.ActivityLog(), "[Administrator]: System Configuration changed ... System Settings updated"), 4)
        << server.ActivityLog();

    EXPECT_EQ(admin("PUT", "/api/v1/config/system", R"({"SIP_DOMAIN_NAME":"x.test"})").status, 204);
    EXPECT_TRUE(server.Process().WaitForOutput("[Administrator]: SIP server restart requested", 1, 10000));

    // The master password: the master's console session ends with it, the file holds it after the
    // deferred save, the old one fails.
    TestConsole console;
    ASSERT_TRUE(console.Connect(kDataPort));
    console.StartKeepAlive();
    ASSERT_EQ(console.Login(u"admin", u"").back().id, ADMIN_LOGIN_COMPLETE);
    EXPECT_EQ(admin("PUT", "/api/v1/config/system", R"({"SYSTEM_ADMINISTRATOR_LOGIN_PASSWORD":"pw2"})").status, 204);
    EXPECT_TRUE(console.WaitClosed(30000));
    EXPECT_TRUE(Login("admin", "").empty());
    EXPECT_FALSE(Login("admin", "pw2").empty());
    const std::string file = server.Folder() + "/" + kConfigurationFileName;
    EXPECT_TRUE(WaitUntil([&] { return ReadUtf16File(file).find("pw2") != std::string::npos; }, 30000));
    console.Close();

    // A new mix rate restarts the services (the wait for the save outlived the first session).
    admin.token = Login("admin", "pw2");
    admin.Keep();
    EXPECT_EQ(admin("PUT", "/api/v1/config/system", R"({"AUDIO_MIX_SAMPLE_RATE_IN_HZ":48000})").status, 204);
    EXPECT_TRUE(server.Process().WaitForOutput("[Administrator]: System restart requested", 1, 10000));
    ASSERT_TRUE(server.Process().WaitForOutput("Server ready for HTTP connections", 2, 30000));
    Api again{.token = Login("admin", "pw2")};
    EXPECT_EQ(Member(again.Get("/api/v1/config/system"), "AUDIO_MIX_SAMPLE_RATE_IN_HZ"), "48000");
}

TEST(ConfigResourcesTest, SystemListUserInterfaceAndQgDocument)
{
    WebFixtureOptions options;
    options.configure = [](CConfigurationDataFile& configuration) {
        configuration.SetSystemName(SYSTEM_TYPE_KELVO, 3, u"Matrix 3");
    };
    WebTestServer server(options);
    const std::string graphics = server.Folder() + "/Graphics Files";
    std::filesystem::create_directories(graphics);
    WriteWholeFile(graphics + "/logo.png", "\x01\x02\x03");
    // Larger than any file summed (sparse: it takes no disk).
    WriteWholeFile(graphics + "/huge.png", "");
    std::filesystem::resize_file(graphics + "/huge.png", kChecksumMaxFileBytes + 1);
    ASSERT_TRUE(server.Start());
    Api admin{.token = Login("admin", "")};
    Api standard{.token = Login("std", "pw")};
    admin.Keep();
    standard.Keep();

    EXPECT_EQ(standard("GET", "/api/v1/config/systemlist").body,
              "[\n{\"SYSTEM_INDEX\":3,\"SYSTEM_TYPE\":\"KELVO\",\"SYSTEM_NAME\":\"Matrix 3\"}\n]\n");

    // The control panels' look.
    EXPECT_EQ(standard("GET", "/api/v1/config/userinterface").status, 403);
    const value look = admin.Get("/api/v1/config/userinterface");
    ASSERT_TRUE(look.is_object());
    EXPECT_EQ(look.size(), 11u) << "no picture is set";
    EXPECT_TRUE(std::regex_match(look.at("UI_TOP_BORDER_BACKGROUND_COLOR").as_string(), std::regex("0x[0-9a-f]{8}")));
    const std::string vertical = Member(look, "UI_SELECTOR_VERTICAL_SPACING");

    TestPanel panel;
    ASSERT_TRUE(panel.Connect(kDataPort));
    ASSERT_TRUE(panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {u"p1", u"pw1"}).accepted);

    const HttpAnswer spacing = admin("PUT", "/api/v1/config/userinterface", R"({"UI_SELECTOR_HORTIZONTAL_SPACING":7})");
    EXPECT_EQ(spacing.status, 200);
    EXPECT_EQ(spacing.body, "");
    const std::vector<FramedMessage> resent = panel.ReadUntil(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 10000);
    ASSERT_FALSE(resent.empty());
    EXPECT_EQ(resent.back().id, CONFIGURATION_DATA_USER_INTERFACE_SETTINGS);
    EXPECT_EQ(RecordOf<UserInterfaceSettings>(resent.back()).selectorHorizontalSpacing, 7);
    // Settings sent back as they are write no line.
    EXPECT_EQ(admin("PUT", "/api/v1/config/userinterface", R"({"UI_SELECTOR_HORTIZONTAL_SPACING":7})").status, 200);
    EXPECT_EQ(CountOccurrences(server.ActivityLog(), "User Interface Settings updated"), 1) << server.ActivityLog();

    EXPECT_EQ(admin("PUT", "/api/v1/config/userinterface", R"({"UI_LOGO_FILENAME":"logo.png"})").status, 200);
    const struct {
        const char* body;
        int status;
    } puts[] = {
        {R"({"UI_LOGO_FILENAME":"../SystemConfiguration.txt"})", 200},
        {R"({"UI_LOGO_FILENAME":"missing.png"})", 200},
        {R"({"UI_LOGO_FILENAME":"huge.png","UI_SELECTOR_HORTIZONTAL_SPACING":9})", 422},
        {R"({"UI_SELECTOR_HORTIZONTAL_SPACING":9,"UI_TOP_BORDER_BACKGROUND_COLOR":"zz"})", 422},
        {R"({"UI_SELECTOR_HORTIZONTAL_SPACING":70000})", 422},
        {"x", 422},
    };
    for (const auto& put : puts)
        EXPECT_EQ(admin("PUT", "/api/v1/config/userinterface", put.body).status, put.status) << put.body;
    // Told why, rather than to try again later: the picture is summed for no one.
    EXPECT_NE(admin("PUT", "/api/v1/config/userinterface", R"({"UI_LOGO_FILENAME":"huge.png"})").body.find("larger than 256 MiB"),
              std::string::npos);
    const value changed = admin.Get("/api/v1/config/userinterface");
    EXPECT_EQ(changed.size(), 12u);
    EXPECT_EQ(Member(changed, "UI_LOGO_FILENAME"), "\"logo.png\"");
    EXPECT_EQ(Member(changed, "UI_SELECTOR_HORTIZONTAL_SPACING"), "7");
    EXPECT_EQ(Member(changed, "UI_SELECTOR_VERTICAL_SPACING"), vertical);

    // The QG document: kept whole, members in their order, UTF-16LE with its mark.
    const HttpAnswer none = admin("GET", "/api/v1/config/qg");
    EXPECT_EQ(none.status, 500);
    EXPECT_EQ(none.body, R"({"MESSAGE":"Status Code Undefined"})");
    EXPECT_EQ(admin("PUT", "/api/v1/config/qg", R"({"b":1,"a":[1,2]})").status, 204);
    EXPECT_EQ(admin("GET", "/api/v1/config/qg").body, R"({"b":1,"a":[1,2]})");
    EXPECT_EQ(ReadWholeFile(server.Folder() + "/QG_Config.json").substr(0, 4), std::string("\xFF\xFE{\0", 4));
    const std::string large = "\"" + std::string(600000, 'q') + "\"";
    EXPECT_EQ(admin("PUT", "/api/v1/config/qg", large).status, 422);
    EXPECT_EQ(admin("PUT", "/api/v1/config/qg", "{").status, 422);
    EXPECT_EQ(admin("GET", "/api/v1/config/qg").body, R"({"b":1,"a":[1,2]})");
    EXPECT_EQ(standard("PUT", "/api/v1/config/qg", "[]").status, 403);
}

TEST(ConfigResourcesTest, AnUploadReplacingANamedPictureOrSoundOffersThePanelsTheSumOfItsNewBytes)
{
    NamedFilesServer named;
    ASSERT_TRUE(named.Start());
    Api& admin = named.admin;
    const auto upload = [&](const char* type, const std::string& name, const std::string& bytes) {
        const std::string body = "--b\r\nContent-Disposition: form-data; name=\"data\"; filename=\"" + name + "\"\r\n\r\n" +
                                 bytes + "\r\n--b--\r\n";
        return admin.client
            .Request("POST", std::string("/api/v1/resources?type=") + type,
                     {{"Authorization", admin.token}, {"Content-Type", "multipart/form-data; boundary=b"}}, body)
            .status;
    };
    TestPanel panel;
    const TestPanel::LoginOutcome first = LogInPanel(panel);
    ASSERT_TRUE(first.accepted);
    EXPECT_EQ(LogoSumIn(first.messages), 3);
    EXPECT_EQ(ConnectSumIn(first.messages), 1);

    // Replaced by an upload, the picture is offered again with the sum of what it now holds.
    ASSERT_EQ(upload("GRAPHICS_FILES", "logo.png", "\x05\x05\x05"), 204);
    const std::vector<FramedMessage> resent = panel.ReadUntil(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 30000);
    ASSERT_FALSE(resent.empty());
    ASSERT_EQ(resent.back().id, CONFIGURATION_DATA_USER_INTERFACE_SETTINGS);
    EXPECT_EQ(LogoSumIn(resent), 15);

    // So is the connect sound, to the next panel that logs in.
    ASSERT_EQ(upload("SOUND_FILES", "ClientConnect.wav", "\x02\x02"), 204);
    panel.Close();
    TestPanel next;
    const TestPanel::LoginOutcome second = LogInPanel(next);
    ASSERT_TRUE(second.accepted);
    EXPECT_EQ(ConnectSumIn(second.messages), 4);
}

TEST(ConfigResourcesTest, AConsolesRecordOffersThePanelsThePicturesSumsAsTheServerTakesThemNotThoseItCarries)
{
    WebTestServer server;
    const std::string graphics = server.Folder() + "/Graphics Files";
    std::filesystem::create_directories(graphics);
    WriteWholeFile(graphics + "/logo.png", "\x01\x02");
    ASSERT_TRUE(server.Start());
    TestConsole console;
    ASSERT_TRUE(console.Connect(kDataPort));
    console.StartKeepAlive();
    const std::vector<FramedMessage> login = console.Login(u"std", u"pw");
    ASSERT_EQ(login.back().id, ADMIN_LOGIN_COMPLETE);
    TestPanel panel;
    ASSERT_TRUE(panel.Connect(kDataPort));
    ASSERT_TRUE(panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {u"p1", u"pw1"}).accepted);

    // A console's sums may be stale or made up: a panel would keep showing what it fetched before.
    UserInterfaceSettings settings = RecordOf<UserInterfaceSettings>(LastOf(login, CONFIGURATION_DATA_USER_INTERFACE_SETTINGS));
    settings.logoFileName.Set(u"logo.png");
    settings.logoChecksum = 0x6666;
    settings.selectorBackgroundFileName.Set(u"missing.png");
    settings.selectorBackgroundChecksum = 0x5555;
    settings.selectorWindowBackgroundChecksum = 0x4444;   // names no picture
    console.SendRecord(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, settings);
    const std::vector<FramedMessage> resent = panel.ReadUntil(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 30000);
    ASSERT_FALSE(resent.empty());
    ASSERT_EQ(resent.back().id, CONFIGURATION_DATA_USER_INTERFACE_SETTINGS);
    const UserInterfaceSettings offered = RecordOf<UserInterfaceSettings>(resent.back());
    EXPECT_EQ(offered.logoFileName.Get(), u"logo.png");
    EXPECT_EQ(offered.logoChecksum, 3);
    EXPECT_EQ(offered.selectorBackgroundChecksum, 0);
    EXPECT_EQ(offered.selectorWindowBackgroundChecksum, 0);

    // Nor does one the console sends back with the sums it was sent, once the picture changed meanwhile.
    WriteWholeFile(graphics + "/logo.png", "\x01\x02\x03");
    settings.logoChecksum = 3;
    settings.selectorVerticalSpacing = uint16_t(settings.selectorVerticalSpacing + 1);
    console.SendRecord(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, settings);
    const std::vector<FramedMessage> again = panel.ReadUntil(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 30000);
    ASSERT_FALSE(again.empty());
    ASSERT_EQ(again.back().id, CONFIGURATION_DATA_USER_INTERFACE_SETTINGS);
    EXPECT_EQ(RecordOf<UserInterfaceSettings>(again.back()).selectorVerticalSpacing, settings.selectorVerticalSpacing);
    EXPECT_EQ(RecordOf<UserInterfaceSettings>(again.back()).logoChecksum, 6);
    console.Close();
}

TEST(ConfigResourcesTest, AConsolesSystemOptionsOfferThePanelsTheConnectSoundsSumsAsTheServerTakesThemNotThoseTheyCarry)
{
    WebTestServer server;
    PutDataFile(server, "Sound Files/Ringing.wav", "\x03\x04");
    ASSERT_TRUE(server.Start());
    TestConsole console;
    TestConsole observer;
    for (TestConsole* c : {&console, &observer}) {
        ASSERT_TRUE(c->Connect(kDataPort));
        c->StartKeepAlive();
    }
    const std::vector<FramedMessage> login = console.Login(u"admin", u"");
    ASSERT_EQ(login.back().id, ADMIN_LOGIN_COMPLETE);
    ASSERT_EQ(observer.Login(u"std", u"pw").back().id, ADMIN_LOGIN_COMPLETE);
    // Once another console has the change, the next panel to log in is offered what the server stored.
    const auto offered = [&observer] {
        const std::vector<FramedMessage> pushed = observer.ReadUntil(CONFIGURATION_DATA_SYSTEM_OPTIONS);
        EXPECT_TRUE(!pushed.empty() && pushed.back().id == CONFIGURATION_DATA_SYSTEM_OPTIONS);
        TestPanel panel;
        const TestPanel::LoginOutcome outcome = LogInPanel(panel);
        EXPECT_TRUE(outcome.accepted);
        return RecordOf<SystemOptions>(LastOf(outcome.messages, CONFIGURATION_DATA_SYSTEM_OPTIONS));
    };

    // A console's sums may be stale or made up: a panel would keep playing what it fetched before.
    SystemOptions options = RecordOf<SystemOptions>(LastOf(login, CONFIGURATION_DATA_SYSTEM_OPTIONS));
    options.clientConnectSound = 27;   // Ringing.wav
    options.clientConnectSoundChecksum = 0x6666;
    options.clientDisconnectSoundChecksum = 0x5555;   // ClientDisconnect.wav, which is not there
    console.SendRecord(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, options);
    const SystemOptions first = offered();
    EXPECT_EQ(uint16_t(first.clientConnectSound), 27);
    EXPECT_EQ(uint16_t(first.clientConnectSoundChecksum), 7);
    EXPECT_EQ(uint16_t(first.clientDisconnectSoundChecksum), 0);

    // Nor do options the console sends back with the sums it was sent, once the sound changed meanwhile.
    WriteWholeFile(server.Folder() + "/Sound Files/Ringing.wav", "\x03\x04\x05");
    options.clientConnectSoundChecksum = 7;
    options.clientDisconnectSoundChecksum = 0;
    options.batteryLevelMessages = uint8_t(options.batteryLevelMessages ^ 1);
    console.SendRecord(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, options);
    const SystemOptions again = offered();
    EXPECT_EQ(again.batteryLevelMessages, options.batteryLevelMessages);
    EXPECT_EQ(uint16_t(again.clientConnectSoundChecksum), 12);
}

TEST(ConfigResourcesTest, ADeleteOfANamedPictureOrSoundOffersThePanelsTheSumOfNoFile)
{
    NamedFilesServer named;
    ASSERT_TRUE(named.Start());
    Api& admin = named.admin;
    struct Case {
        const char* type;
        const char* name;
        uint16_t (*sumIn)(const std::vector<FramedMessage>&);
        uint16_t before;
        /** The record the panels are sent at once: the settings, not the system options. */
        bool resentAtOnce;
    };
    const Case cases[] = {{"GRAPHICS_FILES", "logo.png", LogoSumIn, 3, true},
                          {"SOUND_FILES", "ClientConnect.wav", ConnectSumIn, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestPanel panel;
        const TestPanel::LoginOutcome before = LogInPanel(panel);
        ASSERT_TRUE(before.accepted);
        EXPECT_EQ(c.sumIn(before.messages), c.before);

        // The sum of the deleted bytes would keep a panel showing or playing a file that is gone.
        ASSERT_EQ(admin("DELETE", std::string("/api/v1/resources?type=") + c.type + "&filename=" + c.name).status, 204);
        if (c.resentAtOnce) {
            const std::vector<FramedMessage> resent = panel.ReadUntil(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 30000);
            ASSERT_FALSE(resent.empty());
            EXPECT_EQ(c.sumIn(resent), 0);
        }
        panel.Close();
        TestPanel next;
        const TestPanel::LoginOutcome after = LogInPanel(next);
        ASSERT_TRUE(after.accepted);
        EXPECT_EQ(c.sumIn(after.messages), 0);
    }
}
