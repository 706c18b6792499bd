// Consoles against the running hallisto program: login, changes between consoles and into the
// configuration file, status, the activity log, uploads and a restart from the system options.

#include "common/applicationids.h"
#include "common/softwareversion.h"
#include "hallisto/config/testconfiguration.h"
#include "common/administrationmessages.h"
#include "hallisto/core/administration/administrationsessiontable.h"
#include "hallisto/core/administration/sysadminconnectionhandler.h"
#include "hallisto/core/uploadquota.h"
#include "platform/diskspace.h"
#include "platform/format.h"
#include "hallisto/core/clients/clientconnectionhandler.h"
#include "hallisto/core/credentiallines.h"
#include "hallisto/core/mainwindow.h"
#include "common/applicationmessages.h"
#include "common/changetypes.h"
#include "common/clientmessages.h"
#include "common/connectionthread.h"
#include "common/lograte.h"
#include "common/strangerdebuglines.h"
#include "common/messageframe.h"
#include "consolerecords.h"
#include "support/inprocessserver.h"
#include "support/panelkeepalive.h"
#include "support/processcpu.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/testconsole.h"
#include "support/testpanel.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <regex>
#include <sstream>
#include <tuple>
#include <thread>

namespace {

constexpr const char* kRunning = "[-]: Kurento Server Thread started.";
constexpr uint16_t kDataPort = 1000;

std::vector<uint8_t> Upload(std::u16string_view name, const std::string& bytes)
{
    AdminFileUploadHead head{};
    std::memcpy(head.fileName, name.data(), std::min(2 * name.size(), sizeof head.fileName - 2));
    head.byteCount = uint32_t(bytes.size());
    std::vector<uint8_t> message(sizeof head + bytes.size());
    std::memcpy(message.data(), &head, sizeof head);
    std::memcpy(message.data() + sizeof head, bytes.data(), bytes.size());
    return message;
}

/**
 * Logs a control panel in, however slowly the server answers, and keeps its session alive from its
 * login request on: a slow machine may take longer over the login, and over what the case waits for,
 * than the session's receive time-out. The console's records reach the data-processing thread in
 * turn, so a login refused for a label not yet stored is tried again. The keep-alive; null when the
 * login was not accepted.
 */
std::unique_ptr<PanelKeepAlive> LogInKeptAlive(TestPanel& panel, std::u16string_view name, int answerMs = 30000,
                                               int knownMs = 60000,
                                               uint32_t applicationId = APP_ID_CONTROL_PANEL_FOR_JAVA,
                                               uint32_t version = PackedVersion(5, 6, 1, 1, PLATFORM_LINUX))
{
    std::unique_ptr<PanelKeepAlive> keepAlive;
    bool accepted = false;
    return WaitUntil([&] {
               keepAlive.reset();
               panel.Close();
               if (!panel.Connect(kDataPort))
                   return false;
               panel.SendApplicationId(applicationId, version);
               panel.SendLogin({std::u16string(name), u"pw"});
               keepAlive = std::make_unique<PanelKeepAlive>(panel);
               const auto login = panel.ReadLogin(answerMs);
               accepted = login.accepted;
               return login.accepted || login.refusal < 0;
           }, uint32_t(knownMs)) && accepted
               ? std::move(keepAlive)
               : nullptr;
}

/** Starts the server on the folder and logs the console in as the master administrator. */
void StartWithMaster(ServerProcess& server, const TempDir& dir, TestConsole& console)
{
    ASSERT_TRUE(server.Start({"--folder", dir.Path()}));
    ASSERT_TRUE(server.WaitForErrors(kRunning));
    ASSERT_TRUE(console.Connect(kDataPort));
    console.StartKeepAlive();
    ASSERT_EQ(console.Login(u"admin", u"").back().id, ADMIN_LOGIN_COMPLETE);
}

uint8_t RejectionOf(const std::vector<FramedMessage>& messages)
{
    return messages.size() == 1 && messages[0].id == CLIENT_LOGIN_RESPONSE && messages[0].payload.size() == 1
               ? messages[0].payload[0]
               : 0;
}

TEST(AdministrationServerTest, ConsolesWorkWithTheRunningServer)
{
    TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--folder", dir.Path()}));
    ASSERT_TRUE(server.WaitForErrors(kRunning));

    // The master's login brings the whole configuration, ending with the login completion.
    // The consoles keep their connections up, however slowly the server runs.
    TestConsole a, b;
    ASSERT_TRUE(a.Connect(kDataPort));
    a.StartKeepAlive();
    std::vector<FramedMessage> login = a.Login(u"admin", u"");
    ASSERT_GE(login.size(), 8u);
    EXPECT_EQ(login[0].id, ADMIN_LOGIN_ACCEPTED);
    EXPECT_EQ(login[1].id, CONFIGURATION_DATA_SYSTEM_OPTIONS);
    EXPECT_EQ(login.back().id, ADMIN_LOGIN_COMPLETE);
    ASSERT_TRUE(b.Connect(kDataPort));
    b.StartKeepAlive();
    ASSERT_EQ(b.Login(u"admin", u"").back().id, ADMIN_LOGIN_COMPLETE);

    // A adds an administrator, a disabled one and a client without privileges; B is told, A is not.
    const struct {
        int labelId, client;
        std::u16string name;
        uint8_t privileges, flags;
    } clients[] = {{12000, 7, u"Operator", STANDARD_PRIVILEGES, 0},
                   {12001, 8, u"Suspended", STANDARD_PRIVILEGES, LABEL_FLAG_LABEL_DISABLED},
                   {12002, 9, u"Panel", NO_PRIVILEGES, 0}};
    for (const auto& client : clients) {
        a.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(client.client, client.name, u"pw")));
        a.Send(ADMIN_CLIENT_INFO_UPDATE, uint16_t(client.labelId),
               BytesOf(ClientLabel(client.labelId, client.client, client.name, client.privileges, client.flags)));
    }
    const std::vector<FramedMessage> pushed = b.ReadUntil(CONFIGURATION_DATA_LABEL_LIST_UPDATE);
    ASSERT_FALSE(pushed.empty());
    EXPECT_EQ(pushed.back().parameter, 12000);
    EXPECT_EQ(RecordOf<LabelInfo>(pushed.back()).selectorName.Get(), u"Operator");
    // The panel's records are stored once B is told of its label (A sent its credentials first).
    for (int more = 0; more < 2; ++more) {
        const std::vector<FramedMessage> next = b.ReadUntil(CONFIGURATION_DATA_LABEL_LIST_UPDATE, 30000);
        ASSERT_FALSE(next.empty());
        if (next.back().parameter == 12002)
            break;
    }

    // The status counts the panel that logs in.
    TestPanel panel;
    std::unique_ptr<PanelKeepAlive> keepAlive = LogInKeptAlive(panel, u"Panel");
    EXPECT_TRUE(keepAlive);
    a.Send(ADMIN_SYSTEM_STATUS_REQUEST, 0);
    const FramedMessage status = a.Read();
    EXPECT_EQ(status.id, ADMIN_SYSTEM_STATUS_RESPONSE) << "no change came back to A";
    ASSERT_EQ(status.payload.size(), 48u);
    EXPECT_EQ(int(RecordOf<AdminSystemStatus>(status).connectedClients), 1);
    EXPECT_EQ(int(RecordOf<AdminSystemStatus>(status).failoverStatus), 1);
    keepAlive.reset();
    panel.Close();

    // The client label with console privileges logs in; the others are refused with their reasons.
    TestConsole c, d, e, f, g;
    ASSERT_TRUE(c.Connect(kDataPort));
    c.StartKeepAlive();
    login = c.Login(u"Operator", u"pw");
    ASSERT_FALSE(login.empty());
    EXPECT_EQ(login.back().id, ADMIN_LOGIN_COMPLETE);
    EXPECT_EQ(int(RecordOf<AdminLoginAccepted>(login[0]).userIndex), 7);
    ASSERT_TRUE(d.Connect(kDataPort));
    EXPECT_EQ(RejectionOf(d.Login(u"Operator", u"wrong")), 1);
    ASSERT_TRUE(e.Connect(kDataPort, TestConsole::kApplicationId, 0x55000062));
    EXPECT_EQ(RejectionOf(e.Login(u"admin", u"")), 3);
    ASSERT_TRUE(f.Connect(kDataPort));
    EXPECT_EQ(RejectionOf(f.Login(u"Suspended", u"pw")), 4);
    ASSERT_TRUE(g.Connect(kDataPort));
    EXPECT_EQ(RejectionOf(g.Login(u"Panel", u"pw")), 6);

    // The activity log holds the logins.
    a.Send(ADMIN_ACTIVITY_LOG_REQUEST, 0, {0, 0});
    const FramedMessage log = a.Read();
    ASSERT_EQ(log.id, ADMIN_ACTIVITY_LOG_RESPONSE);
    ASSERT_GT(log.payload.size(), 10u);
    std::u16string text((log.payload.size() - 10) / 2, u'\0');
    std::memcpy(text.data(), log.payload.data() + 8, text.size() * 2);
    EXPECT_NE(text.find(u"[Operator]: Administrator login ..."), std::u16string::npos);

    // An upload lands in its folder; a name with a path is refused.
    a.Send(ADMIN_GRAPHICS_FILE_UPLOAD, 0, Upload(u"logo.png", "picture"));
    a.Send(ADMIN_GRAPHICS_FILE_UPLOAD, 0, Upload(u"../logo.png", "picture"));
    a.Send(ADMIN_GRAPHICS_FILE_LIST_REQUEST, 0);
    EXPECT_EQ(a.Read().parameter, 1);
    EXPECT_EQ(ReadWholeFile(dir.File("Graphics Files/logo.png")), "picture");
    EXPECT_FALSE(std::filesystem::exists(dir.File("logo.png")));

    // About 10 s after the change the configuration file holds it.
    const std::string file = dir.File("SystemConfiguration.txt");
    for (int second = 0; second < 15 && ReadUtf16File(file).find("Suspended") == std::string::npos; ++second)
        b.Idle(1000);
    EXPECT_NE(ReadUtf16File(file).find("Operator"), std::string::npos);

    // A new data port restarts the services.
    std::vector<uint8_t> options = login[1].payload;
    SystemOptions changed = RecordOf<SystemOptions>(login[1]);
    changed.primaryServerDataPort = 1002;
    std::memcpy(options.data(), &changed, std::min(options.size(), sizeof changed));
    a.Send(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, options);
    EXPECT_TRUE(a.WaitClosed(30000));
    EXPECT_TRUE(server.WaitForErrors(kRunning, 2, 30000));
    EXPECT_TRUE(server.WaitForOutput("[admin]: System Restart requested"));
    // The options were saved when the services stopped, and the start read them back.
    TestConsole moved;
    ASSERT_TRUE(moved.Connect(1002));
    EXPECT_EQ(moved.Login(u"admin", u"").back().id, ADMIN_LOGIN_COMPLETE);
    moved.Close();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
}

TEST(AdministrationServerTest, DeletingTheLabelsOfLoggedInPanelsEndsTheirSessionsBeforeTheLabelsGo)
{
    TempDir dir;
    ServerProcess server;
    TestConsole console;
    ASSERT_NO_FATAL_FAILURE(StartWithMaster(server, dir, console));

    constexpr int kPanels = 8;
    for (int i = 0; i < kPanels; ++i) {
        const std::u16string name = u"Panel" + std::u16string(1, char16_t(u'A' + i));
        console.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(20 + i, name, u"pw")));
        console.Send(ADMIN_CLIENT_INFO_UPDATE, uint16_t(12100 + i), BytesOf(ClientLabel(12100 + i, 20 + i, name, NO_PRIVILEGES, 0)));
    }
    // The status answer comes after the changes were made.
    auto status = [&console] {
        console.Send(ADMIN_SYSTEM_STATUS_REQUEST, 0);
        const std::vector<FramedMessage> read = console.ReadUntil(ADMIN_SYSTEM_STATUS_RESPONSE, 60000);
        return read.empty() ? FramedMessage{} : read.back();
    };
    ASSERT_EQ(status().id, ADMIN_SYSTEM_STATUS_RESPONSE);
    TestPanel panels[kPanels];
    // Kept alive: only the deletion ends a session.
    std::unique_ptr<PanelKeepAlive> keepAlives[kPanels];
    for (int i = 0; i < kPanels; ++i) {
        const std::u16string name = u"Panel" + std::u16string(1, char16_t(u'A' + i));
        keepAlives[i] = LogInKeptAlive(panels[i], name);
        ASSERT_TRUE(keepAlives[i]) << i;
    }

    // Each deletion ends the panel's session (its logout needs data processing) before the label goes.
    for (int i = 0; i < kPanels; ++i) {
        console.Send(ADMIN_LABEL_INFO_DELETE, uint16_t(12100 + i));
        EXPECT_TRUE(panels[i].WaitClosed(60000)) << i;
    }
    const FramedMessage last = status();
    ASSERT_EQ(last.id, ADMIN_SYSTEM_STATUS_RESPONSE);
    EXPECT_EQ(int(RecordOf<AdminSystemStatus>(last).connectedClients), 0);
    EXPECT_TRUE(server.WaitForOutput("[admin]: System Configuration changed ... 'PanelH' deleted"));
    EXPECT_EQ(CountOccurrences(server.Errors(), "Failed to terminate Client"), 0);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
}

// Consoles that read none of their answers: a console's output waits within its bound, its
// requests wait unread beyond it, no worker waits for it, and a panel goes on being answered.
TEST(AdministrationServerTest, ConsolesThatReadNothingNeitherHoldUpPanelsNorFillTheServersMemory)
{
    TempDir dir;
    ServerProcess server;
    TestConsole admin;
    ASSERT_NO_FATAL_FAILURE(StartWithMaster(server, dir, admin));
    // The last client: the statistics answer every client up to it, 80 KB.
    admin.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(kClientCount - 1, u"Panel", u"pw")));
    admin.Send(ADMIN_CLIENT_INFO_UPDATE, 12000,
               BytesOf(ClientLabel(12000, kClientCount - 1, u"Panel", NO_PRIVILEGES, 0)));
    TestPanel panel;
    const std::unique_ptr<PanelKeepAlive> keepAlive = LogInKeptAlive(panel, u"Panel", 120000, 180000);
    ASSERT_TRUE(keepAlive);
    auto statusAnswered = [&panel, &keepAlive](int withinMs) {
        keepAlive->Send(CLIENT_STATUS_REPORT, std::vector<uint8_t>(16, 0));
        const std::vector<FramedMessage> read = panel.ReadUntil(CLIENT_STATUS_REPORT_RESPONSE, withinMs);
        return !read.empty() && read.back().id == CLIENT_STATUS_REPORT_RESPONSE;
    };
    ASSERT_TRUE(statusAnswered(30000));
    const uint64_t before = ResidentBytes(server.Pid());

    // Each silent console logs in as master, in every console place the master's own leaves, and
    // asks again and again for the client statistics.
    constexpr int kConsoles = CAdministrationSessionTable::kEntries - 1;
    // Unbounded queues would hold every answer: 1000 of 80 KB a console.
    constexpr int kRequests = 1000;
    std::vector<uint8_t> requests = Frame(ADMIN_LOGIN_REQUEST, 0, AdminLoginRequestBytes(u"admin", Utf16Field(u"", 40)));
    const std::vector<uint8_t> statistics = Frame(ADMIN_CLIENT_STATISTICS_REQUEST, 0);
    for (int i = 0; i < kRequests; ++i)
        requests.insert(requests.end(), statistics.begin(), statistics.end());
    std::vector<std::unique_ptr<RawTcpClient>> silent;
    for (int i = 0; i < kConsoles; ++i) {
        auto console = std::make_unique<RawTcpClient>();
        console->SetReceiveBuffer(4096);
        ASSERT_TRUE(console->Connect(kDataPort));
        ASSERT_TRUE(console->Send(Concat({Frame(APPLICATION_ID, 0, Concat({Le32(TestConsole::kApplicationId),
                                                                           Le32(TestConsole::kCompatibleVersion)})),
                                          requests})));
        ASSERT_EQ(ReadFrame(*console, 30000).id, ADMIN_LOGIN_ACCEPTED) << i;
        silent.push_back(std::move(console));
    }

    // The panel's status requests go on being answered while the consoles' answers pile up, until
    // the server has ended every console (its output does not move, so each is closed once the
    // receive time-out has passed); and the peak of the server's memory stays within what the
    // consoles' bounds allow. A worker that waited on a console without bound would leave an
    // answer missing.
    const auto allEnded = [&silent] {
        return std::all_of(silent.begin(), silent.end(), [](const auto& console) { return console->WaitEndedUnread(0); });
    };
    uint64_t peak = before;
    int asked = 0, answered = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    do {
        ++asked;
        answered += statusAnswered(30000) ? 1 : 0;
        peak = std::max(peak, ResidentBytes(server.Pid()));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
    } while (!allEnded() && std::chrono::steady_clock::now() < end);
    EXPECT_EQ(answered, asked);
    // A console holds its connection's two buffers, its queue up to the pause and one more answer
    // (1.4 MB); the allocator keeps some of what was freed, and the workers' stacks and arenas grow,
    // the more so as a busy machine interleaves the threads (56 MB seen there), far below the
    // 320 MB that the four consoles' unbounded queues would take.
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
    const uint64_t perConsole = 2 * 500000 + 2 * uint64_t(CSysAdminConnectionHandler::kInputPauseBytes) + 512 * 1024;
    const uint64_t process = 96u << 20;
    // A sanitizer's shadow memory grows with every byte touched: the figure means nothing there.
    EXPECT_LT(peak - before, kConsoles * perConsole + process)
        << "grew from " << (before >> 20) << " MiB to " << (peak >> 20);
#endif
    // Still reading nothing: a console that read would be answered, and so be no silent one.
    for (auto& console : silent)
        EXPECT_TRUE(console->WaitEndedUnread(60000));
    EXPECT_TRUE(statusAnswered(30000));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
}

/** The master administrator's console, logged in, with its keep-alives. */
void LogInMaster(TestConsole& console)
{
    ASSERT_TRUE(console.Connect(kDataPort));
    console.StartKeepAlive();
    ASSERT_EQ(console.Login(u"admin", u"").back().id, ADMIN_LOGIN_COMPLETE);
}

/** Answered once the server has handled what the console sent before. */
bool RoundTrip(TestConsole& console)
{
    console.Send(ADMIN_DEBUG_FILTER_REQUEST, 0);
    const std::vector<FramedMessage> read = console.ReadUntil(ADMIN_GET_DEBUG_FILTER_RESPONSE, 60000);
    return !read.empty() && read.back().id == ADMIN_GET_DEBUG_FILTER_RESPONSE;
}

/** The master's console logged in (LogInMaster), which has stored client 5's login "Desk" (password "pw") and its panel label. */
void LogInMasterAndStoreDesk(TestConsole& console)
{
    LogInMaster(console);
    console.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(5, u"Desk", u"pw")));
    console.Send(ADMIN_CLIENT_INFO_UPDATE, 12005, BytesOf(ClientLabel(12005, 5, u"Desk", NO_PRIVILEGES, 0)));
    ASSERT_TRUE(RoundTrip(console));
}

/**
 * The master stores a standard label at the client index (label 12000 + index) with the login
 * "operator" (password "op"), and the console, kept alive, logs in with it.
 */
void LogInOperator(TestConsole& master, int client, std::u16string_view name, TestConsole& console)
{
    master.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(client, u"operator", u"op")));
    master.Send(ADMIN_CLIENT_INFO_UPDATE, uint16_t(12000 + client),
                BytesOf(ClientLabel(12000 + client, client, name, STANDARD_PRIVILEGES, 0)));
    ASSERT_TRUE(RoundTrip(master));
    ASSERT_TRUE(console.Connect(kDataPort));
    console.StartKeepAlive();
    ASSERT_EQ(console.Login(u"operator", u"op").back().id, ADMIN_LOGIN_COMPLETE);
}

/**
 * Takes the temporary file's name with a folder: every save fails, root or not. A save the start
 * made may still hold the name for a while.
 */
bool BlockSaves(const std::string& temporaryFile)
{
    return WaitUntil([&] {
        std::error_code error;
        return std::filesystem::create_directory(temporaryFile, error);
    }, 60000);
}

/** The master stores client 5's login and its label "Desk" with the privileges, and client 6's label "Radio". */
void StoreDeskAndRadio(std::u16string_view loginName, std::u16string_view password, uint8_t deskPrivileges)
{
    TestConsole setup;
    LogInMaster(setup);
    setup.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(5, loginName, password)));
    setup.Send(ADMIN_CLIENT_INFO_UPDATE, 12005, BytesOf(ClientLabel(12005, 5, u"Desk", deskPrivileges, 0)));
    setup.Send(ADMIN_CLIENT_INFO_UPDATE, 12006, BytesOf(ClientLabel(12006, 6, u"Radio", NO_PRIVILEGES, 0)));
    ASSERT_TRUE(RoundTrip(setup));
}

/**
 * The console stores `count` labels, client `first` on (label 12000 + client), each with a login of
 * its name(i) and the password "pw".
 */
template <typename Name>
void SendLabels(TestConsole& console, int first, int count, Name name, uint8_t privileges)
{
    for (int i = 0; i < count; ++i) {
        const int client = first + i;
        console.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(client, name(i), u"pw")));
        console.Send(ADMIN_CLIENT_INFO_UPDATE, uint16_t(12000 + client),
                     BytesOf(ClientLabel(12000 + client, client, name(i), privileges, 0)));
    }
    ASSERT_TRUE(RoundTrip(console));
}

/** The master stores `count` labels, client 5 on, each with a login of its name(i) and the password "pw". */
template <typename Name>
void StoreLabels(int count, Name name, uint8_t privileges)
{
    TestConsole setup;
    LogInMaster(setup);
    SendLabels(setup, 5, count, name, privileges);
}

/** The hallisto program on a data folder of its own, stopped cleanly at the end. */
class RunningServerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.Start({"--folder", dir.Path()}));
        ASSERT_TRUE(server.WaitForErrors(kRunning));
    }
    void TearDown() override
    {
        server.Signal(SIGTERM);
        EXPECT_EQ(server.WaitForExit(), 0);
    }

    TempDir dir;
    ServerProcess server;
};

TEST_F(RunningServerTest, NoCredentialLocksTheSystemAdministratorOrAnotherCredentialOutOfTheConsolePlaces)
{
    // A label with master privileges, two standard labels, and a label without privileges to rename.
    {
        TestConsole setup;
        LogInMaster(setup);
        const struct {
            int client;
            std::u16string name;
            uint8_t privileges;
        } labels[] = {{5, u"chief", MASTER_PRIVILEGES},
                      {6, u"desk", STANDARD_PRIVILEGES},
                      {7, u"radio", STANDARD_PRIVILEGES},
                      {8, u"spare", NO_PRIVILEGES}};
        for (const auto& [client, name, privileges] : labels) {
            setup.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(client, name, u"pw")));
            setup.Send(ADMIN_CLIENT_INFO_UPDATE, uint16_t(12000 + client),
                       BytesOf(ClientLabel(12000 + client, client, name, privileges, 0)));
        }
        ASSERT_TRUE(RoundTrip(setup));
    }
    ASSERT_TRUE(server.WaitForOutput("[admin]: Administrator logout"));
    constexpr int kOwn = CAdministrationSessionTable::kPlacesPerCredential;
    const auto logIn = [](TestConsole& console, const std::u16string& name) {
        EXPECT_TRUE(console.Connect(kDataPort));
        console.StartKeepAlive();
        return console.Login(name, u"pw");
    };

    // One credential logs in from every console: it holds its own places, the rest are refused.
    TestConsole chief[CAdministrationSessionTable::kEntries];
    for (int i = 0; i < CAdministrationSessionTable::kEntries; ++i) {
        const std::vector<FramedMessage> login = logIn(chief[i], u"chief");
        if (i < kOwn)
            EXPECT_EQ(login.back().id, ADMIN_LOGIN_COMPLETE) << i;
        else
            EXPECT_EQ(RejectionOf(login), ADMIN_LOGIN_NO_CONSOLE_PLACE) << i;
    }
    TestConsole desk[kOwn];
    for (TestConsole& console : desk)
        ASSERT_EQ(logIn(console, u"desk").back().id, ADMIN_LOGIN_COMPLETE);

    // The labels hold every place but the system administrator's: a credential holding none takes
    // the oldest place of one holding most.
    TestConsole radio;
    ASSERT_EQ(logIn(radio, u"radio").back().id, ADMIN_LOGIN_COMPLETE);
    EXPECT_TRUE(chief[0].WaitClosed(10000));
    EXPECT_TRUE(server.WaitForOutput("[chief]: Administrator logout ... console place taken by 'radio'"));

    // The system administrator finds its place free, then takes the oldest standard console's.
    TestConsole master, second;
    LogInMaster(master);
    LogInMaster(second);
    EXPECT_TRUE(desk[0].WaitClosed(10000));
    EXPECT_TRUE(server.WaitForOutput("[desk]: Administrator logout ... console place taken by Master System "
                                     "Administrator 'admin'"));
    TestConsole late;
    EXPECT_EQ(RejectionOf(logIn(late, u"desk")), ADMIN_LOGIN_NO_CONSOLE_PLACE) << "no place is free to share";

    // Every console holding a place is sent what changes, those that took theirs from others included.
    desk[1].Send(ADMIN_CLIENT_INFO_UPDATE, 12008, BytesOf(ClientLabel(12008, 8, u"Renamed", NO_PRIVILEGES, 0)));
    for (TestConsole* console : {&master, &second, &chief[1], &radio}) {
        const std::vector<FramedMessage> pushed = console->ReadUntil(CONFIGURATION_DATA_LABEL_LIST_UPDATE, 10000);
        ASSERT_FALSE(pushed.empty());
        EXPECT_EQ(pushed.back().parameter, 12008);
        EXPECT_EQ(RecordOf<LabelInfo>(pushed.back()).selectorName.Get(), u"Renamed");
    }
}

// A standard administrator makes labels, whose consoles and its own hold every label's place, one
// each: they are one payer, so a label the master made takes the oldest of their places.
TEST_F(RunningServerTest, ConsolesOfTheLabelsOneAdministratorMadeLeaveAnotherPayerAPlace)
{
    StoreLabels(2, [](int i) { return std::u16string(i == 0 ? u"maker" : u"desk"); }, STANDARD_PRIVILEGES);
    ASSERT_TRUE(server.WaitForOutput("[admin]: Administrator logout"));
    const auto logIn = [](TestConsole& console, const std::u16string& name) {
        EXPECT_TRUE(console.Connect(kDataPort));
        console.StartKeepAlive();
        return console.Login(name, u"pw").back().id;
    };
    TestConsole maker;
    ASSERT_EQ(logIn(maker, u"maker"), ADMIN_LOGIN_COMPLETE);
    constexpr int kMade =
        CAdministrationSessionTable::kEntries - CAdministrationSessionTable::kSystemAdministratorPlaces - 1;
    const auto made = [](int i) { return u"m" + std::u16string(1, char16_t(u'0' + i)); };
    SendLabels(maker, 7, kMade, made, STANDARD_PRIVILEGES);
    TestConsole consoles[kMade];
    for (int i = 0; i < kMade; ++i)
        ASSERT_EQ(logIn(consoles[i], made(i)), ADMIN_LOGIN_COMPLETE) << i;

    TestConsole desk;
    EXPECT_EQ(logIn(desk, u"desk"), ADMIN_LOGIN_COMPLETE) << "a label of another payer";
    EXPECT_TRUE(maker.WaitClosed(10000)) << "the oldest place of the maker's payer";
    EXPECT_TRUE(server.WaitForOutput("[maker]: Administrator logout ... console place taken by 'desk'"));
    for (TestConsole& console : consoles)
        EXPECT_FALSE(console.WaitClosed(100));
}

TEST_F(RunningServerTest, AConsoleWhoseQueueOverflowsIsSentTheWholeConfigurationOnceItHasDrained)
{
    // The flooder's small receive buffer keeps what the sockets hold outside the server's queue small,
    // and lets each message it takes make room for more of its output.
    TestConsole editor, flooder;
    flooder.SetReceiveBuffer(4096);
    LogInMaster(editor);
    LogInMaster(flooder);

    // The editor renames the same labels round after round, each pushed to the flooder; the flooder
    // takes one message for every ten renames, so its output moves on (the server does not take it
    // for a console that reads nothing) while its queue grows by nine tenths of each round until it
    // is full, however fast the machine.
    constexpr int kLabels = 200;
    constexpr int kRenamesPerRead = 10;
    auto rename = [&](int round, bool read) {
        const std::string digits = std::to_string(round);
        const std::u16string name = u"Round " + std::u16string(digits.begin(), digits.end());
        for (int i = 0; i < kLabels; ++i) {
            editor.Send(ADMIN_CLIENT_INFO_UPDATE, uint16_t(12100 + i),
                        BytesOf(ClientLabel(12100 + i, 20 + i, name, NO_PRIVILEGES, 0)));
            if (read && i % kRenamesPerRead == kRenamesPerRead - 1) {
                EXPECT_NE(flooder.Read(60000).id, 0) << "round " << round;
            }
        }
        return name;
    };
    // While the case waits for the editor's changes to be handled, the flooder goes on taking a
    // message every tenth of a second: a slow reader, never one that takes nothing for the receive
    // time-out, which the server would end. Each read waits long: a message cut off would spoil the stream.
    auto editorRoundTrip = [&] {
        editor.Send(ADMIN_DEBUG_FILTER_REQUEST, 0);
        return WaitUntil([&] {
            const std::vector<FramedMessage> read = editor.ReadUntil(ADMIN_GET_DEBUG_FILTER_RESPONSE, 100);
            if (!read.empty() && read.back().id == ADMIN_GET_DEBUG_FILTER_RESPONSE)
                return true;
            flooder.Read(60000);
            return false;
        }, 60000);
    };
    constexpr const char* kFull = "Console output queue full: the whole configuration follows once it has drained";
    // Every round adds this many messages to the queue, once the sockets hold what they can, less
    // those the flooder takes while the case waits.
    constexpr int kGrowth = kLabels - kLabels / kRenamesPerRead;
    constexpr int kRounds = 4 * CSysAdminConnectionHandler::kConfigurationQueueEntries / kGrowth;
    int round = 0;
    bool overflowed = false;
    for (; round < kRounds && !overflowed && !HasFailure(); ++round) {
        rename(round, true);
        ASSERT_TRUE(editorRoundTrip());
        overflowed = server.Errors().find(kFull) != std::string::npos;
    }
    ASSERT_TRUE(overflowed) << "the queue never overflowed in " << round << " rounds";
    // Renamed once more while the queue is full: no push of these names fits.
    const std::u16string finalName = rename(round, false);
    ASSERT_TRUE(editorRoundTrip());

    // The flooder drains its queue, then is sent the label directory with the final names.
    std::map<int, std::u16string> lastNames;
    bool directorySent = false;
    auto current = [&] {
        return directorySent && lastNames.size() == size_t(kLabels) &&
               std::all_of(lastNames.begin(), lastNames.end(), [&](const auto& label) { return label.second == finalName; });
    };
    while (!current()) {
        const FramedMessage message = flooder.Read(60000);
        if (message.id == 0)
            break;
        if (message.id != CONFIGURATION_DATA_LABEL_LIST_UPDATE)
            continue;
        directorySent = directorySent || message.parameter == 0xFFFF;
        if (message.parameter >= 12100 && message.parameter < 12100 + kLabels)
            lastNames[message.parameter] = RecordOf<LabelInfo>(message).selectorName.Get();
    }
    EXPECT_TRUE(directorySent);
    const auto stale = std::count_if(lastNames.begin(), lastNames.end(),
                                     [&](const auto& label) { return label.second != finalName; });
    EXPECT_EQ(lastNames.size(), size_t(kLabels));
    EXPECT_EQ(stale, 0) << "labels whose last name the console learnt is not the final one";
    // The console is served on: its requests are answered.
    EXPECT_TRUE(RoundTrip(flooder));
}

bool FileHolds(const std::string& path, const std::string& text)
{
    return ReadUtf16File(path).find(text) != std::string::npos;
}

TEST(UploadQuotaTest, AStandardConsolesUploadFloodStopsAtItsQuotaAndTheMastersLaterChangeSurvivesARestart)
{
    TempDir dir;
    ServerProcess server;
    TestConsole master;
    ASSERT_NO_FATAL_FAILURE(StartWithMaster(server, dir, master));
    master.Send(ADMIN_CLIENT_INFO_UPDATE, 12006, BytesOf(ClientLabel(12006, 6, u"Radio", NO_PRIVILEGES, 0)));
    TestConsole operatorConsole;
    ASSERT_NO_FATAL_FAILURE(LogInOperator(master, 5, u"Desk", operatorConsole));

    // Pictures under ever new names, more than a login may keep.
    const std::string picture(2000, 'p');
    const auto start = std::chrono::steady_clock::now();
    for (uint32_t i = 0; i < kUploadFilesPerCredential + 30; ++i) {
        const std::string name = "flood" + std::to_string(i) + ".png";
        ASSERT_TRUE(operatorConsole.Send(ADMIN_GRAPHICS_FILE_UPLOAD, 0,
                                         Upload(std::u16string(name.begin(), name.end()), picture)));
    }
    ASSERT_TRUE(RoundTrip(operatorConsole));
    const std::string graphics = dir.File("Graphics Files");
    EXPECT_EQ(ListFiles(graphics).size(), size_t(kUploadFilesPerCredential));
    EXPECT_TRUE(server.WaitForOutput("[operator]: ***WARNING*** ADMIN_GRAPHICS_FILE_UPLOAD of 'flood100.png' "
                                     "(2000 bytes) refused: this login's uploads take"));
    // Logging in again on new connections brings the credential no new allowance of refusal lines.
    constexpr int kLogins = 5;
    for (int login = 0; login < kLogins; ++login) {
        // The credential's places are two: the last connection's is free once the server has seen it close.
        std::optional<TestConsole> again;
        ASSERT_TRUE(WaitUntil([&] {
            again.emplace();
            if (!again->Connect(kDataPort))
                return false;
            const std::vector<FramedMessage> answer = again->Login(u"operator", u"op");
            return !answer.empty() && answer.back().id == ADMIN_LOGIN_COMPLETE;
        }, 30000));
        for (int i = 0; i < 10; ++i)
            again->Send(ADMIN_GRAPHICS_FILE_UPLOAD, 0, Upload(u"again.png", picture));
        ASSERT_TRUE(RoundTrip(*again));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    const int intervals = int(seconds * 1000 / CLogRate::kDefaultIntervalMs) + 1;
    EXPECT_LE(CountOccurrences(server.Output(), "[operator]: ***WARNING*** ADMIN_GRAPHICS_FILE_UPLOAD"),
              intervals * int(kCredentialRequestLinesPerInterval))
        << "in " << seconds << " s";

    // The master's credential has its own quota; its rename is in the file the next start reads.
    master.Send(ADMIN_GRAPHICS_FILE_UPLOAD, 0, Upload(u"logo.png", picture));
    master.Send(ADMIN_CLIENT_INFO_UPDATE, 12006, BytesOf(ClientLabel(12006, 6, u"Renamed", NO_PRIVILEGES, 0)));
    ASSERT_TRUE(RoundTrip(master));
    EXPECT_EQ(ReadWholeFile(graphics + "/logo.png"), picture);
    master.Close();
    operatorConsole.Close();
    server.Signal(SIGTERM);
    ASSERT_EQ(server.WaitForExit(), 0);
    EXPECT_TRUE(FileHolds(dir.File("SystemConfiguration.txt"), "Renamed"));
}

/** A disk whose free space is the reserve and 5,000 bytes, less what the graphics folder holds. */
class ReserveDisk : public IDiskSpaceSource {
public:
    explicit ReserveDisk(std::string graphics) : m_graphics(std::move(graphics)) { SetDiskSpaceSource(this); }
    ~ReserveDisk() override { SetDiskSpaceSource(nullptr); }
    int GetFreeBytes(const std::string&, uint64_t& bytes) override
    {
        bytes = kUploadDiskReserveBytes + 5000;
        for (const std::string& file : ListFiles(m_graphics)) {
            std::error_code error;
            const uint64_t size = std::filesystem::file_size(file, error);
            bytes -= error ? 0 : size;
        }
        return 0;
    }

private:
    std::string m_graphics;
};

TEST(UploadQuotaTest, UploadsLeaveTheDisksReserveToTheConfigurationAndTheLogs)
{
    InProcessServer server;
    ReserveDisk disk(server.File("Graphics Files"));
    server.Start();
    ASSERT_TRUE(server.WaitUntilRunning());
    TestConsole master;
    LogInMaster(master);
    const std::string picture(3000, 'p');
    master.Send(ADMIN_GRAPHICS_FILE_UPLOAD, 0, Upload(u"first.png", picture));
    master.Send(ADMIN_GRAPHICS_FILE_UPLOAD, 0, Upload(u"second.png", picture));
    ASSERT_TRUE(RoundTrip(master));
    EXPECT_EQ(ReadWholeFile(server.File("Graphics Files/first.png")), picture);
    EXPECT_FALSE(std::filesystem::exists(server.File("Graphics Files/second.png")));
    EXPECT_TRUE(WaitUntil([&] {
        return FindLine(server.PaneLines(), "ADMIN_GRAPHICS_FILE_UPLOAD of 'second.png' (3000 bytes) refused: the "
                                            "disk's free space is kept") >= 0;
    }));
    master.Close();
    server.Stop();
}

TEST_F(RunningServerTest, ASaveThatCannotBeWrittenIsReportedToTheConsoleAndStoredOnceWritingWorksAgain)
{
    TestConsole master;
    LogInMaster(master);
    const std::string blocker = dir.File("SystemConfiguration.tmp");
    ASSERT_TRUE(BlockSaves(blocker));
    master.Send(ADMIN_CLIENT_INFO_UPDATE, 12006, BytesOf(ClientLabel(12006, 6, u"Radio", NO_PRIVILEGES, 0)));
    ASSERT_TRUE(server.WaitForOutput("***ERROR*** Configuration data file could not be saved"));

    // A change made while saving fails is kept and its maker told so.
    master.Send(ADMIN_CLIENT_INFO_UPDATE, 12006, BytesOf(ClientLabel(12006, 6, u"Studio", NO_PRIVILEGES, 0)));
    EXPECT_TRUE(server.WaitForOutput("[admin]: ***WARNING*** The configuration data file cannot be written at present"));
    const std::string file = dir.File("SystemConfiguration.txt");
    EXPECT_FALSE(FileHolds(file, "Studio"));

    // A restart would read the file again and lose the change: it is refused while saving fails.
    master.Send(ADMIN_SYSTEM_RESTART_REQUEST, 0, {0});
    EXPECT_TRUE(server.WaitForOutput("***ERROR*** Restart refused: the configuration data file cannot be written"));

    // Saving is tried again without any further change.
    std::filesystem::remove(blocker);
    EXPECT_TRUE(WaitUntil([&] { return FileHolds(file, "Studio"); }, 60000));
    EXPECT_TRUE(server.WaitForOutput("Configuration data file saved: the changes kept since it could not be written"));
}

} // namespace

TEST_F(RunningServerTest, EveryChangeOfABurstBeyondTheRateLeavesItsLineOrACountOnceTheConsoleLogsOut)
{
    // The master makes a panel and another user, renames the panel a thousand times in one burst,
    // sets the other user's password and logs out at once: each real change is a line or counted.
    TestConsole console;
    LogInMaster(console);
    console.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(5, u"Desk", u"pw")));
    console.Send(ADMIN_CLIENT_INFO_UPDATE, 12005, BytesOf(ClientLabel(12005, 5, u"Desk", NO_PRIVILEGES, 0)));
    console.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(6, u"other", u"old")));
    constexpr int kRenames = 1000;
    for (int i = 0; i < kRenames; ++i)
        console.Send(ADMIN_CLIENT_INFO_UPDATE, 12005,
                     BytesOf(ClientLabel(12005, 5, i % 2 ? u"Desk" : u"Desk 2", NO_PRIVILEGES, 0)));
    console.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(6, u"other", u"new")));
    ASSERT_TRUE(RoundTrip(console));
    console.Close();
    ASSERT_TRUE(server.WaitForOutput("[admin]: Administrator logout"));

    constexpr int kChanges = 3 + kRenames + 1;
    // A change line written, or counted: on a later change line, on the logout line or on a line of its own.
    const std::regex counts("(?:\\[admin\\]: System Configuration changed[^\\n]*\\(([0-9]+) such|"
                            "\\[admin\\]: Administrator logout[^\\n]*\\(([0-9]+) configuration change|"
                            "\\[system administrator \\(admin\\)\\]: ([0-9]+) configuration change) lines held back");
    const auto accounted = [&] {
        const std::string output = server.Output();
        int sum = CountOccurrences(output, "[admin]: System Configuration changed");
        for (auto it = std::sregex_iterator(output.begin(), output.end(), counts); it != std::sregex_iterator(); ++it)
            for (size_t group = 1; group <= 3; ++group)
                if ((*it)[group].matched)
                    sum += std::stoi((*it)[group].str());
        return sum;
    };
    EXPECT_TRUE(WaitUntil([&] { return accounted() >= kChanges; }, 60000)) << accounted() << " of " << kChanges;
    EXPECT_EQ(accounted(), kChanges);
    EXPECT_LE(CountOccurrences(server.Output(), "[admin]: System Configuration changed"),
              int(kCredentialChangeLinesPerInterval) * 2);
}

TEST_F(RunningServerTest, OneCredentialsChangesAtFullSpeedWriteTheirBurstThenALineASecondAndCountTheRest)
{
    TestConsole console;
    ASSERT_NO_FATAL_FAILURE(LogInMasterAndStoreDesk(console));
    const size_t before = server.Output().size();

    // The master renames the panel for three intervals, some 5,000 times a second: far beyond its burst.
    int changes = 0;
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(3 * kCredentialLineIntervalMs / 1000)) {
        for (int i = 0; i < 500; ++i, ++changes)
            console.Send(ADMIN_CLIENT_INFO_UPDATE, 12005,
                         BytesOf(ClientLabel(12005, 5, changes % 2 ? u"Desk" : u"Desk 2", NO_PRIVILEGES, 0)));
        ASSERT_TRUE(RoundTrip(console));
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

    // Every change is a line or counted, on a later change line or on a line of its own each interval.
    const std::string written = "[admin]: System Configuration changed ... 'Desk";
    const std::regex counts("\\[admin\\]: System Configuration changed[^\\n]*\\(([0-9]+) such lines held back|"
                            "\\[system administrator \\(admin\\)\\]: ([0-9]+) configuration change lines held back");
    const auto accounted = [&] { return WrittenOrCounted(server.Output().substr(before), written, counts); };
    EXPECT_TRUE(WaitUntil([&] { return accounted() >= changes; }, 60000)) << accounted() << " of " << changes;
    EXPECT_EQ(accounted(), changes);

    // Its burst, then a line a second: an hour of such changes writes kCredentialChangeLinesPerInterval
    // + kCredentialChangeLinesPerHour lines, a day some 25 MB, each line at most kLogLineChars and its time.
    const std::string output = server.Output().substr(before);
    const int lines = CountOccurrences(output, written);
    const int bound = int(kCredentialChangeLinesPerInterval) +
                      int(kCredentialChangeLinesPerHour) * (int(seconds.count()) + 2) / 3600;
    EXPECT_GT(changes, 2 * bound);
    EXPECT_LE(lines, bound) << changes << " changes in " << seconds.count() << " s";
    const int intervals = int(seconds.count()) * 1000 / int(kCredentialLineIntervalMs) + 2;
    constexpr size_t kLineBytes = kLogLineChars + 32;
    EXPECT_LE(output.size(), size_t(bound + intervals) * kLineBytes);
}

TEST_F(RunningServerTest, TheChangeLinesOfManyStandardCredentialsShareOneAllowanceAndTheirCountsNameEachByItsClient)
{
    // Four standard consoles' credentials, such as a standard console may make of its own level.
    constexpr int kConsoles = 4;
    {
        TestConsole setup;
        LogInMaster(setup);
        for (int i = 0; i < kConsoles; ++i) {
            const std::u16string name = u"m" + std::u16string(1, char16_t(u'5' + i));
            setup.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(5 + i, name, u"pw")));
            setup.Send(ADMIN_CLIENT_INFO_UPDATE, 12005 + i, BytesOf(ClientLabel(12005 + i, 5 + i, name, STANDARD_PRIVILEGES, 0)));
        }
        setup.Send(ADMIN_CLIENT_INFO_UPDATE, 12010, BytesOf(ClientLabel(12010, 10, u"Panel", NO_PRIVILEGES, 0)));
        ASSERT_TRUE(RoundTrip(setup));
    }
    TestConsole consoles[kConsoles];
    for (int i = 0; i < kConsoles; ++i) {
        ASSERT_TRUE(consoles[i].Connect(kDataPort));
        consoles[i].StartKeepAlive();
        ASSERT_EQ(consoles[i].Login(u"m" + std::u16string(1, char16_t(u'5' + i)), u"pw").back().id, ADMIN_LOGIN_COMPLETE);
    }

    // Each renames the panel as often as its own rate lets it write lines in one interval, in rounds
    // until the labels' shared allowance holds lines back (clearly fewer than the changes): a slow
    // machine renames longer.
    const std::string written = "]: System Configuration changed ... 'Desk";
    constexpr int kRenames = int(kCredentialChangeLinesPerInterval);
    constexpr int kChanges = kConsoles * kRenames;
    int changes = 0;
    const auto held = [&] {
        // A quarter of a round missing is no lag in reading the server's output.
        return CountOccurrences(server.Output(), written) + kChanges / 4 < changes;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 10 && !held(); ++round)
        for (TestConsole& console : consoles) {
            for (int i = 0; i < kRenames; ++i)
                console.Send(ADMIN_CLIENT_INFO_UPDATE, 12010,
                             BytesOf(ClientLabel(12010, 10, i % 2 ? u"Desk" : u"Desk 2", NO_PRIVILEGES, 0)));
            ASSERT_TRUE(RoundTrip(console));
            changes += kRenames;
        }
    ASSERT_TRUE(held()) << changes << " changes, each with its line";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

    // Every change is a line or counted: with a later change line, on a count line of its own,
    // which names the credential by its client index, or with the logout line of a console a busy
    // machine let time out.
    const std::regex counts("\\[m[5-8]\\]: System Configuration changed[^\\n]*\\(([0-9]+) such lines held back|"
                            "\\[m[5-8]\\]: Administrator logout[^\\n]*\\(([0-9]+) configuration change lines held back|"
                            "\\[client [5-8] \\(m[5-8]\\)\\]: ([0-9]+) configuration change lines held back|"
                            "([0-9]+) configuration change lines held back: \\[client");
    const auto accounted = [&] { return WrittenOrCounted(server.Output(), written, counts); };
    EXPECT_TRUE(WaitUntil([&] { return accounted() >= changes; }, 60000)) << accounted() << " of " << changes;
    EXPECT_EQ(accounted(), changes);
    const int bound = int(kLabelCredentialsChangeLinesPerInterval) * (int(seconds.count()) / 10 + 2);
    EXPECT_LE(CountOccurrences(server.Output(), written), bound);
    EXPECT_TRUE(std::regex_search(server.Output(), std::regex("\\[client [5-8] \\(m[5-8]\\)\\]: [0-9]+")));
}

TEST_F(RunningServerTest, TheRefusalLinesOfManyStandardCredentialsShareOneAllowance)
{
    // Twenty standard credentials, such as a standard console may make of its own level.
    constexpr int kConsoles = 20;
    const auto name = [](int i) { return u"r" + std::u16string(1, char16_t(u'A' + i)); };
    ASSERT_NO_FATAL_FAILURE(StoreLabels(kConsoles, name, STANDARD_PRIVILEGES));

    // Each logs in and asks for a restart, refused, as often as its own rate lets it be told, in rounds
    // until the labels' shared allowance holds lines back (clearly fewer than the refusals): a slow
    // machine asks longer.
    constexpr int kRefusals = int(kCredentialRequestLinesPerInterval);
    const char* const line = "ADMIN_SYSTEM_RESTART_REQUEST refused: it needs master";
    int refusals = 0;
    const auto held = [&] {
        // A quarter of a round missing is no lag in reading the server's output.
        return CountOccurrences(server.Errors(), line) + kConsoles * kRefusals / 4 < refusals;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 30 && !held(); ++round)
        for (int i = 0; i < kConsoles; ++i) {
            TestConsole console;
            ASSERT_TRUE(console.Connect(kDataPort));
            ASSERT_EQ(console.Login(name(i), u"pw").back().id, ADMIN_LOGIN_COMPLETE);
            for (int k = 0; k < kRefusals; ++k)
                console.Send(ADMIN_SYSTEM_RESTART_REQUEST, 0, {0});
            ASSERT_TRUE(RoundTrip(console));
            refusals += kRefusals;
        }
    ASSERT_TRUE(held()) << refusals << " refusals, each with its line";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const int bound =
        int(kLabelCredentialsRequestLinesPerInterval) * (int(seconds.count()) / 10 + 2);
    const int lines = CountOccurrences(server.Errors(), line);
    EXPECT_GT(lines, 0);
    EXPECT_LE(lines, bound);
}

TEST_F(RunningServerTest, ACredentialsLoginsRefusedForWantOfAConsolePlaceWriteFewLines)
{
    ASSERT_NO_FATAL_FAILURE(StoreLabels(1, [](int) { return std::u16string(u"operator"); }, STANDARD_PRIVILEGES));
    ASSERT_TRUE(server.WaitForOutput("[admin]: Administrator logout"));
    // Its own consoles hold every place it may have.
    TestConsole holders[CAdministrationSessionTable::kPlacesPerCredential];
    for (TestConsole& holder : holders) {
        ASSERT_TRUE(holder.Connect(kDataPort));
        holder.StartKeepAlive();
        ASSERT_EQ(holder.Login(u"operator", u"pw").back().id, ADMIN_LOGIN_COMPLETE);
    }

    // It logs in again and again, refused for want of a place, in rounds until the refusal lines are
    // clearly fewer than the refusals: a slow machine logs in longer.
    const char* const line = "[operator]: Administrator login rejected: no console place is free for it";
    constexpr int kRound = 50;
    int refusals = 0;
    const auto held = [&] {
        // A quarter of a round missing is no lag in reading the server's output.
        return CountOccurrences(server.Output(), line) + kRound / 4 < refusals;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 30 && !held(); ++round)
        for (int i = 0; i < kRound; ++i) {
            TestConsole extra;
            ASSERT_TRUE(extra.Connect(kDataPort));
            ASSERT_EQ(RejectionOf(extra.Login(u"operator", u"pw")), ADMIN_LOGIN_NO_CONSOLE_PLACE) << refusals;
            ++refusals;
        }
    ASSERT_TRUE(held()) << refusals << " refusals, each with its line";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const int lines = CountOccurrences(server.Output(), line);
    EXPECT_GT(lines, 0);
    EXPECT_LE(lines, int(kCredentialRequestLinesPerInterval) * (int(seconds.count()) / 10 + 2));
}

TEST_F(RunningServerTest, APanelsAndAConsolesLoginsAndLogoutsForTenSecondsGrowTheLogByAFewKilobytes)
{
    {
        TestConsole setup;
        ASSERT_NO_FATAL_FAILURE(LogInMasterAndStoreDesk(setup));
        TestPanel first;
        ASSERT_TRUE(LogInKeptAlive(first, u"Desk"));
    }
    ASSERT_TRUE(server.WaitForOutput("[Desk]: Orvel Client logout"));

    // The panel on the data port and the master's console log in and out as fast as they are let, in
    // rounds of 10 s until both credentials' login lines are held back (clearly fewer than their
    // logins): a slow machine logs in longer.
    const size_t before = server.Output().size();
    int panelLogins = 0, consoleLogins = 0;
    const auto held = [&] {
        const std::string output = server.Output().substr(before);
        return CountOccurrences(output, "[Desk]: Orvel Client login ...") + 20 < panelLogins &&
               CountOccurrences(output, "[admin]: Administrator login ...") + 20 < consoleLogins;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 12 && (round == 0 || !held()); ++round) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (std::chrono::steady_clock::now() < end) {
            TestPanel panel;
            ASSERT_TRUE(panel.Connect(kDataPort));
            panelLogins += panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX),
                                       {u"Desk", u"pw"}, 30000)
                               .accepted;
            panel.Close();
            TestConsole console;
            ASSERT_TRUE(console.Connect(kDataPort));
            consoleLogins += console.Login(u"admin", u"").back().id == ADMIN_LOGIN_COMPLETE;
            console.Close();
        }
    }
    ASSERT_TRUE(held()) << panelLogins << " panel and " << consoleLogins << " console logins:\n"
                        << server.Output().substr(before);
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const unsigned intervals = unsigned(seconds.count()) / 10 + 2;
    // What was held back of both credentials' logins is counted: with a later login, or once its interval closes.
    const std::regex desk("\\[client 5 \\(Desk\\)\\]: [0-9]+ login lines held back|"
                          "\\[Desk\\][^\\n]*Client login[^\\n]*such lines held back");
    const std::regex admin("\\[system administrator \\(admin\\)\\]: [0-9]+ login lines held back|"
                           "\\[admin\\]: Administrator login[^\\n]*such lines held back");
    EXPECT_TRUE(WaitUntil([&] {
        const std::string output = server.Output().substr(before);
        return std::regex_search(output, desk) && std::regex_search(output, admin);
    }, 60000)) << server.Output().substr(before);
    const size_t grown = server.Output().size() - before;
    // A few kilobytes for each three intervals the logins spanned.
    EXPECT_LE(grown, 8u * 1024 * intervals / 3) << panelLogins << " panel and " << consoleLogins << " console logins:\n"
                                << server.Output().substr(before);
}

TEST_F(RunningServerTest, APanelsAndAConsolesLoginsFromManyAddressesGrowTheLogsByAFewKilobytesAndLeaveStrangersLines)
{
    {
        TestConsole setup;
        LogInMaster(setup);
        setup.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(5, u"Desk", u"pw")));
        setup.Send(ADMIN_CLIENT_INFO_UPDATE, 12005, BytesOf(ClientLabel(12005, 5, u"Desk", NO_PRIVILEGES, 0)));
        setup.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(6, u"operator", u"op")));
        setup.Send(ADMIN_CLIENT_INFO_UPDATE, 12006, BytesOf(ClientLabel(12006, 6, u"Console", STANDARD_PRIVILEGES, 0)));
        ASSERT_TRUE(RoundTrip(setup));
    }
    ASSERT_TRUE(server.WaitForOutput("[admin]: Administrator logout"));

    // The panel's and the standard console's credentials log in and out from forty addresses at once,
    // as fast as they are answered: one panel session and five console places, the rest refused. In
    // rounds of 10 s until both credentials' login lines are held back: a slow machine logs in longer.
    // Meanwhile a stranger fails a login in each round.
    const size_t outputBefore = server.Output().size(), errorsBefore = server.Errors().size();
    constexpr int kAddresses = 40;
    std::atomic<int> panelLogins{0}, consoleLogins{0};
    int strangers = 0;
    const auto held = [&] {
        const std::string output = server.Output().substr(outputBefore);
        return CountOccurrences(output, "[Desk]: Orvel Client login ...") + 20 < panelLogins &&
               CountOccurrences(output, "[operator]: Administrator login ...") + 20 < consoleLogins;
    };
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 12 && (round == 0 || !held()); ++round) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        {
            std::vector<std::jthread> peers;
            for (int i = 0; i < kAddresses; ++i)
                peers.emplace_back([&, from = Ipv4(127, 0, 1, uint8_t(10 + i))] {
                    while (std::chrono::steady_clock::now() < end) {
                        TestPanel panel;
                        if (panel.Connect(kDataPort, 0, from))
                            panelLogins += panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA,
                                                       PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {u"Desk", u"pw"}, 30000)
                                               .accepted;
                        panel.Close();
                        TestConsole console;
                        if (console.Connect(kDataPort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion, 0, from)) {
                            const std::vector<FramedMessage> answer = console.Login(u"operator", u"op");
                            consoleLogins += !answer.empty() && answer.back().id == ADMIN_LOGIN_COMPLETE;
                        }
                    }
                });
            std::this_thread::sleep_until(end - std::chrono::seconds(5));
            TestConsole stranger;
            ASSERT_TRUE(stranger.Connect(kDataPort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion, 0,
                                         Ipv4(127, 0, 2, uint8_t(10 + round))));
            const std::vector<FramedMessage> refused = stranger.Login(u"operator", u"guess");
            ASSERT_FALSE(refused.empty());
            EXPECT_NE(refused.back().id, ADMIN_LOGIN_COMPLETE);
            ++strangers;
        }
    }
    ASSERT_TRUE(held()) << panelLogins << " panel and " << consoleLogins << " console logins";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const int intervals = int(seconds.count()) / 10 + 2;

    // The strangers' failed logins are written: the credentials' refusals took none of the addresses' allowance.
    EXPECT_TRUE(server.WaitForOutput("[operator]: Administrator login rejected due to invalid login name and password",
                                     strangers, 60000));
    EXPECT_EQ(CountOccurrences(server.Output().substr(outputBefore), "failed logins from"), 0);
    // Each credential's refusals are held back by its own rate, whatever addresses they come from.
    const std::string output = server.Output().substr(outputBefore);
    EXPECT_LE(CountOccurrences(output, "[Desk]: Orvel Client login rejected"),
              int(kCredentialRequestLinesPerInterval) * intervals);
    EXPECT_LE(CountOccurrences(output, "[operator]: Administrator login rejected: no console place"),
              int(kCredentialRequestLinesPerInterval) * intervals);
    // Both logs grow by a few kilobytes for each interval the logins spanned.
    EXPECT_LE(output.size(), 4096u * intervals) << output;
    EXPECT_LE(server.Errors().size() - errorsBefore, 4096u * intervals)
        << server.Errors().substr(errorsBefore, 4096);
}

TEST_F(RunningServerTest, TenCredentialsLoggingInAndOutLeaveAnotherCredentialsLoginFromANewAddressItsLine)
{
    // Ten panels' credentials and an eleventh, "Late".
    constexpr int kBusy = 10;
    const auto name = [](int i) { return i < kBusy ? u"Busy" + std::u16string(1, char16_t(u'0' + i)) : std::u16string(u"Late"); };
    ASSERT_NO_FATAL_FAILURE(StoreLabels(kBusy + 1, name, NO_PRIVILEGES));
    ASSERT_TRUE(server.WaitForOutput("[admin]: Administrator logout"));

    // The ten log in and out for 10 s as fast as they are answered, far beyond the login lines all
    // labels' credentials share; once they have, the eleventh logs in from an address of its own.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::atomic<int> logins{0};
    {
        std::vector<std::jthread> busy;
        for (int i = 0; i < kBusy; ++i)
            busy.emplace_back([&, i] {
                while (std::chrono::steady_clock::now() < end) {
                    TestPanel panel;
                    if (panel.Connect(kDataPort))
                        logins += panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX),
                                              {name(i), u"pw"}, 30000)
                                      .accepted;
                }
            });
        ASSERT_TRUE(WaitUntil([&] { return logins > 4 * int(kLabelCredentialsSessionLinesPerInterval); }, 60000));
        TestPanel late;
        ASSERT_TRUE(late.Connect(kDataPort, 0, Ipv4(127, 0, 0, 2)));
        EXPECT_TRUE(late.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {u"Late", u"pw"}, 30000)
                        .accepted);
    }

    // Its line names it and its address, whatever the others' logins held back.
    const std::regex line("\\[Late\\]: Orvel Client login \\.\\.\\.[^\\n]*IP Address: 127\\.0\\.0\\.2:");
    EXPECT_TRUE(WaitUntil([&] { return std::regex_search(server.Output(), line); }, 60000)) << server.Output();
    EXPECT_LT(CountOccurrences(server.Output(), "]: Orvel Client login ..."), logins) << "no login was held back";
}

/** Logs in to the label "Desk" `count` times, each refused for the reason. */
void RefuseDeskLogins(int count, int reason)
{
    for (int i = 0; i < count; ++i) {
        TestPanel again;
        ASSERT_TRUE(again.Connect(kDataPort));
        EXPECT_EQ(again.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX), {u"Desk", u"pw"}, 30000)
                      .refusal,
                  reason);
    }
}

const char* const kDeskRefusalsCounted = "[client 5 (Desk)]: %d refused request lines held back";

/** The refusal lines counted on lines of their own (once their interval closed) in the activity log. */
int RefusalsCountedApart(const ServerProcess& server)
{
    static const std::regex counted("([0-9]+) refused request lines held back");
    const std::string output = server.Output();
    int total = 0;
    for (auto it = std::sregex_iterator(output.begin(), output.end(), counted); it != std::sregex_iterator(); ++it)
        total += std::stoi((*it)[1]);
    return total;
}

TEST_F(RunningServerTest, ASuspendedLabelsRepeatedLoginsAreCountedOnALineOfTheirOwnWhenTheIntervalCloses)
{
    ASSERT_NO_FATAL_FAILURE(StoreDeskAndRadio(u"Desk", u"pw", NO_PRIVILEGES));
    {
        TestConsole master;
        LogInMaster(master);
        master.Send(ADMIN_CLIENT_INFO_UPDATE, 12005,
                    BytesOf(ClientLabel(12005, 5, u"Desk", NO_PRIVILEGES, LABEL_FLAG_LABEL_DISABLED)));
        ASSERT_TRUE(RoundTrip(master));
    }
    // The first refusal is written, the others counted; nothing of the credential follows them.
    constexpr int kLogins = 4;
    ASSERT_NO_FATAL_FAILURE(RefuseDeskLogins(kLogins, LOGIN_REFUSED_DISABLED));
    EXPECT_TRUE(server.WaitForOutput(FormatText(kDeskRefusalsCounted, kLogins - 1), 1, 60000)) << server.Output();
    EXPECT_EQ(CountOccurrences(server.Output(), "[Desk]: Orvel Client login rejected due to suspension"), 1);
}

TEST(RefusalCountsTest, ALoggedOnPanelsRepeatedLoginsAreCountedWhenTheServerStops)
{
    TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--folder", dir.Path()}));
    ASSERT_TRUE(server.WaitForErrors(kRunning));
    ASSERT_NO_FATAL_FAILURE(StoreDeskAndRadio(u"Desk", u"pw", NO_PRIVILEGES));
    TestPanel holder;
    std::unique_ptr<PanelKeepAlive> keepAlive = LogInKeptAlive(holder, u"Desk");
    ASSERT_TRUE(keepAlive);
    constexpr int kLogins = 4;
    ASSERT_NO_FATAL_FAILURE(RefuseDeskLogins(kLogins, LOGIN_REFUSED_ALREADY_LOGGED_ON));
    ASSERT_TRUE(server.WaitForOutput("[Desk]: Orvel Client login rejected due to client already being logged on", 1, 60000));

    // The server stops before the interval closes: the count is written all the same.
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
    EXPECT_EQ(CountOccurrences(server.Output(), FormatText(kDeskRefusalsCounted, kLogins - 1)), 1) << server.Output();
}

/**
 * The hallisto program with the master's console and a standard console "operator" (client 5)
 * logged in, and the panel "Radio" (client 6) stored.
 */
class MasterAndOperatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_NO_FATAL_FAILURE(StartWithMaster(server, dir, master));
        master.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(6, u"Radio", u"pw")));
        master.Send(ADMIN_CLIENT_INFO_UPDATE, 12006, BytesOf(ClientLabel(12006, 6, u"Radio", NO_PRIVILEGES, 0)));
        ASSERT_NO_FATAL_FAILURE(LogInOperator(master, 5, u"Desk", standard));
    }
    void TearDown() override
    {
        // A case that stopped the program itself left nothing to stop.
        if (server.Pid() > 0) {
            server.Signal(SIGTERM);
            EXPECT_EQ(server.WaitForExit(), 0);
        }
    }

    TempDir dir;
    ServerProcess server;
    TestConsole master;
    TestConsole standard;
};

/** The debug filter the server answers a console with: its count and words. */
std::pair<uint16_t, std::vector<uint8_t>> DebugFilterOf(TestConsole& console)
{
    console.Send(ADMIN_DEBUG_FILTER_REQUEST, 0);
    const std::vector<FramedMessage> read = console.ReadUntil(ADMIN_GET_DEBUG_FILTER_RESPONSE, 60000);
    if (read.empty() || read.back().id != ADMIN_GET_DEBUG_FILTER_RESPONSE)
        return {};
    return {read.back().parameter, read.back().payload};
}

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words)
{
    std::vector<uint8_t> bytes(words.size() * sizeof(uint32_t));
    std::memcpy(bytes.data(), std::data(words), bytes.size());
    return bytes;
}

// The debug filter is the process's, its file's, every panel's and the failover peer's: like a
// restart, only the master sets it; any console reads it.
TEST_F(MasterAndOperatorTest, AStandardConsolesDebugFilterIsRefusedAndTheMastersReachesTheFileAndThePanels)
{
    // A panel that reads the filter, online from its first status report: it is sent the filter
    // at its login and whenever it changes.
    TestPanel panel;
    const std::unique_ptr<PanelKeepAlive> keepAlive = LogInKeptAlive(
        panel, u"Radio", 30000, 60000, APP_ID_CONTROL_PANEL_FOR_WINDOWS, PackedVersion(5, 6, 1, 1, PLATFORM_WINDOWS_X86));
    ASSERT_TRUE(keepAlive);
    panel.Send(CLIENT_STATUS_REPORT, 0, std::vector<uint8_t>(16, 0));
    const std::vector<FramedMessage> online = panel.ReadUntil(CLIENT_STATUS_REPORT_RESPONSE, 60000);
    ASSERT_TRUE(!online.empty() && online.back().id == CLIENT_STATUS_REPORT_RESPONSE);
    const std::string file = dir.File("DebugFilter.bin");
    const std::string fileBefore = ReadWholeFile(file);
    const auto filterBefore = DebugFilterOf(standard);

    // Every message of every peer at its most detailed, asked for again and again.
    constexpr int kUpdates = 20;
    for (int i = 0; i < kUpdates; ++i)
        standard.Send(ADMIN_DEBUG_FILTER_UPDATE, 1, Words({0xFFFFFFFF}));
    EXPECT_EQ(DebugFilterOf(standard), filterBefore);
    EXPECT_EQ(ReadWholeFile(file), fileBefore);
    EXPECT_TRUE(server.WaitForErrors("[operator]: ***WARNING*** ADMIN_DEBUG_FILTER_UPDATE refused: it needs master "
                                     "administrator privileges"));
    EXPECT_LT(CountOccurrences(server.Errors(), "ADMIN_DEBUG_FILTER_UPDATE refused"), kUpdates) << "held back";

    // The master's filter is the next the panel is sent, and the file keeps it.
    const std::vector<uint8_t> masters = Words({0x80000000u | 0x3FFFFFFF, 0x80000000u | 0x1FFFFFFF});
    master.Send(ADMIN_DEBUG_FILTER_UPDATE, 2, masters);
    // Asked on the master's own connection first, after its update: then any console reads it.
    EXPECT_EQ(DebugFilterOf(master), std::make_pair(uint16_t(2), masters));
    EXPECT_EQ(DebugFilterOf(standard), std::make_pair(uint16_t(2), masters));
    const std::vector<FramedMessage> pushed = panel.ReadUntil(CLIENT_DEBUG_FILTER, 30000);
    ASSERT_FALSE(pushed.empty());
    ASSERT_EQ(pushed.back().id, CLIENT_DEBUG_FILTER);
    EXPECT_EQ(pushed.back().parameter, 2);
    EXPECT_EQ(pushed.back().payload, masters) << "the standard console's filter never reached the panel";
    const std::vector<uint8_t> count = Words({2});
    EXPECT_EQ(ReadWholeFile(file), std::string(count.begin(), count.end()) + std::string(masters.begin(), masters.end()));
}

/** Bytes of every debug log file in the folder. */
uintmax_t DebugLogBytes(const TempDir& dir)
{
    uintmax_t bytes = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(dir.File("Debug Logs"), error))
        bytes += entry.file_size(error);
    return bytes;
}

TEST_F(RunningServerTest, ConnectionsThatNeverLogInFromManyAddressesWriteTheirDebugLinesWithinTheStrangersShare)
{
    // The master opens the filter to every message of every peer at its most detailed.
    TestConsole master;
    LogInMaster(master);
    master.Send(ADMIN_DEBUG_FILTER_UPDATE, 1, Words({0x7FFFFFFF}));
    ASSERT_EQ(DebugFilterOf(master).second, Words({0x7FFFFFFF}));

    // From forty addresses at once, as fast as they are answered: connections that only name their
    // application, and consoles' and panels' failed logins. In rounds of 10 s until the flood made
    // connections enough that their lines, unbounded, would outgrow the bound many times: a slow
    // machine floods longer. Meanwhile the master logs in again in each round.
    const size_t errorsBefore = server.Errors().size();
    const uintmax_t debugLogBefore = DebugLogBytes(dir);
    constexpr int kAddresses = 40;
    constexpr int kConnectionsPerRound = 1500;
    std::atomic<int> connections{0};
    int rounds = 0;
    const auto start = std::chrono::steady_clock::now();
    for (; rounds < 6 && (rounds == 0 || connections < kConnectionsPerRound * rounds); ++rounds) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        std::vector<std::jthread> peers;
        for (int i = 0; i < kAddresses; ++i)
            peers.emplace_back([&, i, from = Ipv4(127, 0, 1, uint8_t(10 + i))] {
                while (std::chrono::steady_clock::now() < end) {
                    // Failed logins wait for their turn: a few addresses send them, the rest connect bare.
                    if (i % 8 != 0) {
                        TestConsole bare;
                        connections += bare.Connect(kDataPort, TestConsole::kApplicationId,
                                                    TestConsole::kCompatibleVersion, 0, from);
                        continue;
                    }
                    TestConsole console;
                    if (console.Connect(kDataPort, TestConsole::kApplicationId, TestConsole::kCompatibleVersion, 0, from)) {
                        console.Login(u"nobody", u"guess");
                        ++connections;
                    }
                    TestPanel panel;
                    if (panel.Connect(kDataPort, 0, from)) {
                        panel.LogIn(APP_ID_CONTROL_PANEL_FOR_JAVA, PackedVersion(5, 6, 1, 1, PLATFORM_LINUX),
                                    {u"Nobody", u"guess"}, 30000);
                        ++connections;
                    }
                }
            });
        std::this_thread::sleep_until(end - std::chrono::seconds(5));
        TestConsole again;
        LogInMaster(again);
    }
    ASSERT_GE(connections, kConnectionsPerRound * rounds) << "in " << rounds << " rounds";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    const unsigned intervals = unsigned(seconds.count()) * 1000 / kStrangerDebugLineIntervalMs + 2;

    // The master's own lines were written meanwhile: each login queued its whole configuration.
    const std::string errors = server.Errors().substr(errorsBefore);
    EXPECT_GE(CountOccurrences(errors, "[admin]: Queuing CONFIGURATION_DATA_SYSTEM_LIST"), rounds) << errors.substr(0, 8192);
    // Within the strangers' share, each line let through after some were held back preceded by a
    // count, beside the master's own lines; a line at most some 250 characters, in the debug
    // log's two bytes a character.
    const size_t masters = size_t(CountOccurrences(errors, "[admin"));
    const size_t lines = 2 * kStrangersDebugLinesPerInterval * intervals + masters;
    EXPECT_LE(errors.size(), lines * 250) << connections << " connections, " << masters << " lines of the master";
    EXPECT_LE(DebugLogBytes(dir) - debugLogBefore, lines * 2 * 250) << connections << " connections";
}

/** Desk stored with the privileges (StoreDeskAndRadio), and the master logged in with the debug filter opened to the word. */
void StoreDeskAndOpenTheFilter(TestConsole& master, uint8_t deskPrivileges, uint32_t filterWord)
{
    ASSERT_NO_FATAL_FAILURE(StoreDeskAndRadio(u"Desk", u"pw", deskPrivileges));
    LogInMaster(master);
    master.Send(ADMIN_DEBUG_FILTER_UPDATE, 1, Words({filterWord}));
    ASSERT_TRUE(RoundTrip(master));
}

// A logged-in panel's keys, each a debug line once the master has opened the filter: however many it
// sends, its lines go within its credential's debug budget, and what was held back is counted.
TEST_F(RunningServerTest, ALoggedInPanelsDebugLinesGoWithinItsCredentialsBudget)
{
    TestConsole master;
    ASSERT_NO_FATAL_FAILURE(StoreDeskAndOpenTheFilter(master, NO_PRIVILEGES, 0x7FFFFFFF));
    TestPanel panel;
    const std::unique_ptr<PanelKeepAlive> keepAlive = LogInKeptAlive(panel, u"Desk");
    ASSERT_TRUE(keepAlive);
    const auto handled = [&panel] {
        panel.Send(CLIENT_STATUS_REPORT, 0, std::vector<uint8_t>(16, 0));
        const std::vector<FramedMessage> read = panel.ReadUntil(CLIENT_STATUS_REPORT_RESPONSE, 60000);
        return !read.empty() && read.back().id == CLIENT_STATUS_REPORT_RESPONSE;
    };

    // The panel sends keys in rounds until its lines are held back (clearly fewer than its keys): a
    // slow machine sends longer.
    const std::string line = "Received CONTROL_PANEL_TALK_";
    constexpr int kKeys = 200;
    int keys = 0;
    // Half a round missing is no lag in reading the server's output.
    const auto held = [&] { return CountOccurrences(server.Errors(), line) + kKeys / 2 < keys; };
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 30 && !held(); ++round) {
        for (int i = 0; i < kKeys; ++i)
            panel.SendKey(i % 2 ? CONTROL_PANEL_TALK_OFF : CONTROL_PANEL_TALK_ON, 12006);
        ASSERT_TRUE(handled());
        keys += kKeys;
    }
    ASSERT_TRUE(held()) << keys << " keys, each with its line";
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);
    EXPECT_LE(CountOccurrences(server.Errors(), line),
              int(kCredentialDebugLinesPerInterval) * (int(seconds.count()) * 1000 / int(kCredentialLineIntervalMs) + 2));

    // Once the budget comes back, the next key's line is preceded by the count of those held back.
    const std::regex told("\\([1-9][0-9]* debug lines of a credential's sessions held back before the next\\)");
    EXPECT_TRUE(WaitUntil([&] {
        panel.SendKey(CONTROL_PANEL_TALK_OFF, 12006);
        return handled() && std::regex_search(server.Errors(), told);
    }, 60000));
}

/** A listen set or membership of 1,000 client bits with the clients' bits set. */
std::vector<uint8_t> ClientBits(std::initializer_list<int> clients)
{
    std::vector<uint8_t> bits(kListenSetBytes, 0);
    for (int client : clients)
        bits[size_t(client) / 8] |= uint8_t(1u << (client % 8));
    return bits;
}

// A console's listen sets and memberships are changes like its records: each real one leaves its
// activity line naming the console and what it changed and is saved; sent again, it writes and
// saves nothing.
TEST_F(MasterAndOperatorTest, ListenSetAndMembershipChangesLeaveALineAndTheSameUpdatesNeitherALineNorASave)
{
    master.Send(ADMIN_CLIENT_INFO_UPDATE, 12100,
                BytesOf(MakeLabelRecord(12100, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, 0, 0, u"Chat")));
    master.Send(ADMIN_CLIENT_INFO_UPDATE, 12200,
                BytesOf(MakeLabelRecord(12200, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_FIXED_GROUP, 0, 0, u"Crew")));
    ASSERT_TRUE(RoundTrip(master));

    PartyLineMembershipHead head{12100, 1};
    PartyLineMembershipEntry member{};
    member.client = 6;
    member.mode = SELECTOR_MODE_TALK;
    std::vector<uint8_t> partyLine = BytesOf(head);
    const std::vector<uint8_t> memberBytes = BytesOf(member);
    partyLine.insert(partyLine.end(), memberBytes.begin(), memberBytes.end());
    const struct {
        uint16_t message;
        uint16_t parameter;
        std::vector<uint8_t> payload;
        std::string line;
    } cases[] = {
        {ADMIN_FORCED_LISTEN_UPDATE, 6, ClientBits({5}), "'Radio' Forced Listens updated"},
        {ADMIN_BLOCKED_LISTEN_UPDATE, 6, ClientBits({5, 999}), "'Radio' Blocked Listens updated"},
        {ADMIN_FIXED_GROUP_MEMBERSHIP_UPDATE, 0, ClientBits({5, 6}), "'Crew' Fixed Group Membership updated"},
        {ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE, 12100, partyLine, "'Chat' Party Line Membership updated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        standard.Send(c.message, c.parameter, c.payload);
        EXPECT_TRUE(server.WaitForOutput("[operator]: System Configuration changed ... " + c.line, 1, 60000));
    }
    // Saved: the last change reached the file, and no save is left pending.
    master.Send(ADMIN_CLIENT_INFO_UPDATE, 12006, BytesOf(ClientLabel(12006, 6, u"Marker", NO_PRIVILEGES, 0)));
    const std::string file = dir.File("SystemConfiguration.txt");
    ASSERT_TRUE(WaitUntil([&] { return FileHolds(file, "Marker"); }, 60000));
    const std::string saving = "Configuration data file updating";
    const int saves = CountOccurrences(server.Errors(), saving);

    // Each sent again, twice: no line, and the stop finds no save pending.
    const std::string changed = "System Configuration changed";
    const int lines = CountOccurrences(server.Output(), changed);
    for (int round = 0; round < 2; ++round)
        for (const auto& c : cases)
            standard.Send(c.message, c.parameter, c.payload);
    ASSERT_TRUE(RoundTrip(standard));
    EXPECT_EQ(CountOccurrences(server.Output(), changed), lines) << server.Output();
    master.Close();
    standard.Close();
    server.Signal(SIGTERM);
    ASSERT_EQ(server.WaitForExit(), 0);
    EXPECT_EQ(CountOccurrences(server.Errors(), saving), saves);
}

/** A selector list of one listen to the label. */
std::vector<uint8_t> ListenList(uint16_t labelId)
{
    std::vector<uint8_t> list(SelectorAssignmentsSize(1), 0);
    list[offsetof(SelectorAssignments, entryCount)] = 1;
    SelectorAssignment entry{};
    entry.label = int16_t(labelId);
    entry.mode = SELECTOR_MODE_LISTEN;
    std::memcpy(list.data() + kSelectorAssignmentsHeaderSize, &entry, sizeof entry);
    return list;
}

/**
 * The events of a kind in the output: the lines holding `line`, and the counts held back, on such a
 * line ("(N such lines held back)"), on a count line that names the credential ("[client 5 (who)]:
 * N", alone or among others) or on its logout line ("(N `counted` held back)").
 */
int WrittenOrCounted(const std::string& output, const std::string& line, const std::string& who, const std::string& counted)
{
    const std::regex suffix("\\(([0-9]+) such lines held back\\)$");
    const std::regex named("\\[(?:client [0-9]+ \\()?" + who + "\\)?\\]: ([0-9]+)");
    const std::regex carried("\\(([0-9]+) " + counted + " held back\\)");
    int sum = 0;
    std::istringstream lines(output);
    std::smatch match;
    for (std::string text; std::getline(lines, text);) {
        if (text.find(line) != std::string::npos) {
            sum += 1 + (std::regex_search(text, match, suffix) ? std::stoi(match[1]) : 0);
        } else if (text.find(counted + " held back") == std::string::npos) {
            continue;
        } else if (std::regex_search(text, match, named) ||
                   (text.find("[" + who + "]") != std::string::npos && std::regex_search(text, match, carried))) {
            sum += std::stoi(match[1]);
        }
    }
    return sum;
}

// A panel that logs in again each round and sends talk keys and selector lists as fast as it can:
// every crosspoint and every list stored leaves its line or a count, and its credential's lines
// stay within their rates, whatever connection they come by.
TEST_F(RunningServerTest, APanelsKeysAndSelectorListsOverNewLoginsLeaveALineOrACountOfEachWithinItsCredentialsRates)
{
    ASSERT_NO_FATAL_FAILURE(StoreDeskAndRadio(u"Desk", u"pw", NO_PRIVILEGES));
    // Each round ends with the talk off and a list other than the next round's first.
    constexpr int kRounds = 3, kKeys = 200, kLists = 10;
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        TestPanel panel;
        const std::unique_ptr<PanelKeepAlive> keepAlive = LogInKeptAlive(panel, u"Desk");
        ASSERT_TRUE(keepAlive);
        for (int i = 0; i < kKeys; ++i)
            panel.SendKey(i % 2 ? CONTROL_PANEL_TALK_OFF : CONTROL_PANEL_TALK_ON, 12006);
        for (int i = 0; i < kLists; ++i)
            panel.Send(CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, 0, ListenList(i % 2 ? 12005 : 12006));
        panel.Send(CLIENT_STATUS_REPORT, 0, std::vector<uint8_t>(16, 0));
        const std::vector<FramedMessage> handled = panel.ReadUntil(CLIENT_STATUS_REPORT_RESPONSE, 60000);
        ASSERT_TRUE(!handled.empty() && handled.back().id == CLIENT_STATUS_REPORT_RESPONSE);
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const auto talks = [&] { return WrittenOrCounted(server.Output(), "[Desk]: Talk ", "Desk", "talk and listen lines"); };
    const auto lists = [&] {
        return WrittenOrCounted(server.Output(), "[Desk]: Client Configuration changed ... Selector Assignments updated",
                                "Desk", "selector assignment lines");
    };
    EXPECT_TRUE(WaitUntil([&] { return talks() >= kRounds * kKeys && lists() >= kRounds * kLists; }, 60000))
        << talks() << " talk changes and " << lists() << " lists accounted for";
    EXPECT_EQ(talks(), kRounds * kKeys);
    EXPECT_EQ(lists(), kRounds * kLists);
    // Each interval the rounds took lets a burst through; a new login brings none.
    const int intervals = int(seconds * 1000 / kCredentialLineIntervalMs) + 1;
    EXPECT_LE(CountOccurrences(server.Output(), "[Desk]: Talk "), intervals * int(kCredentialCrosspointLinesPerInterval));
    EXPECT_LE(CountOccurrences(server.Output(), "Selector Assignments updated"),
              intervals * int(kCredentialAssignmentLinesPerInterval));
}

TEST_F(RunningServerTest, APanelsRefusedRequestsWithoutEndWriteAFewLines)
{
    ASSERT_NO_FATAL_FAILURE(StoreDeskAndRadio(u"Desk", u"pw", NO_PRIVILEGES));
    TestPanel panel;
    const std::unique_ptr<PanelKeepAlive> keepAlive = LogInKeptAlive(panel, u"Desk");
    ASSERT_TRUE(keepAlive);
    // Sounds that do not exist and picture names that lead outside the folder, each answered with nothing.
    constexpr int kRequests = 200;
    const std::u16string outside = u"../x\n[Forged]: line";
    std::vector<uint8_t> name(reinterpret_cast<const uint8_t*>(outside.data()),
                              reinterpret_cast<const uint8_t*>(outside.data() + outside.size()));
    name.resize(name.size() + 2, 0);
    // The panel asks in rounds until its lines are held back (clearly fewer than its requests): a slow
    // machine asks longer.
    const auto written = [&] {
        const std::string errors = server.Errors();
        return CountOccurrences(errors, "***ERROR*** Invalid Sound Resource ID") +
               CountOccurrences(errors, "***ERROR*** Invalid requested file name");
    };
    int requests = 0;
    // A quarter of a round missing is no lag in reading the server's output.
    const auto held = [&] { return written() + kRequests / 2 < requests; };
    const auto start = std::chrono::steady_clock::now();
    for (int round = 0; round < 30 && !held(); ++round) {
        for (int i = 0; i < kRequests; ++i) {
            panel.Send(CONTROL_PANEL_SOUND_RESOURCE_REQUEST, 60000);
            panel.Send(CLIENT_USER_INTERFACE_FILE_REQUEST, 0, name);
        }
        panel.Send(CLIENT_STATUS_REPORT, 0, std::vector<uint8_t>(16, 0));
        const std::vector<FramedMessage> handled = panel.ReadUntil(CLIENT_STATUS_REPORT_RESPONSE, 60000);
        ASSERT_TRUE(!handled.empty() && handled.back().id == CLIENT_STATUS_REPORT_RESPONSE);
        requests += 2 * kRequests;
    }
    ASSERT_TRUE(held()) << requests << " requests, each with its line";
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    const int bound = (int(seconds * 1000 / CLogRate::kDefaultIntervalMs) + 1) *
                      int(kCredentialRequestLinesPerInterval);
    const std::string errors = server.Errors();
    const int lines = written();
    EXPECT_GT(lines, 0);
    EXPECT_LE(lines, bound);
    EXPECT_EQ(CountOccurrences(errors, "\n[Forged]: line"), 0);
}

namespace {

/**
 * Logs the panel in under the name, sends the sound requests that name nothing, and waits until the
 * server has handled them; the panel is closed after.
 */
void RefuseSoundRequests(std::u16string_view name, int requests)
{
    TestPanel panel;
    const std::unique_ptr<PanelKeepAlive> keepAlive = LogInKeptAlive(panel, name);
    ASSERT_TRUE(keepAlive);
    for (int i = 0; i < requests; ++i)
        panel.Send(CONTROL_PANEL_SOUND_RESOURCE_REQUEST, 60000);
    panel.Send(CLIENT_STATUS_REPORT, 0, std::vector<uint8_t>(16, 0));
    const std::vector<FramedMessage> handled = panel.ReadUntil(CLIENT_STATUS_REPORT_RESPONSE, 60000);
    ASSERT_TRUE(!handled.empty() && handled.back().id == CLIENT_STATUS_REPORT_RESPONSE);
}

/** The refusal lines of a burst that took so long, at the rate of `perInterval`: each interval lets a burst through. */
int RefusalLineBound(std::chrono::steady_clock::time_point start, uint32_t perInterval)
{
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return (int(seconds * 1000 / CLogRate::kDefaultIntervalMs) + 1) * int(perInterval);
}

} // namespace

TEST_F(RunningServerTest, ACredentialsPanelRefusalsLeaveItsConsoleTheWarningThatItsChangeIsNotYetOnDisk)
{
    ASSERT_NO_FATAL_FAILURE(StoreDeskAndRadio(u"Desk", u"pw", STANDARD_PRIVILEGES));
    TestConsole console;
    ASSERT_TRUE(console.Connect(kDataPort));
    console.StartKeepAlive();
    ASSERT_EQ(console.Login(u"Desk", u"pw").back().id, ADMIN_LOGIN_COMPLETE);
    const std::string blocker = dir.File("SystemConfiguration.tmp");
    ASSERT_TRUE(BlockSaves(blocker));
    console.Send(ADMIN_CLIENT_INFO_UPDATE, 12006, BytesOf(ClientLabel(12006, 6, u"Radio 2", NO_PRIVILEGES, 0)));
    ASSERT_TRUE(server.WaitForOutput("***ERROR*** Configuration data file could not be saved"));

    // The credential's own panel uses up its refusal lines; its console's next change is still told
    // that it is not on disk.
    constexpr int kRefusals = int(kCredentialRequestLinesPerInterval);
    ASSERT_NO_FATAL_FAILURE(RefuseSoundRequests(u"Desk", 2 * kRefusals));
    ASSERT_TRUE(server.WaitForErrors("***ERROR*** Invalid Sound Resource ID", kRefusals, 60000));
    console.Send(ADMIN_CLIENT_INFO_UPDATE, 12006, BytesOf(ClientLabel(12006, 6, u"Radio 3", NO_PRIVILEGES, 0)));
    ASSERT_TRUE(RoundTrip(console));
    EXPECT_TRUE(server.WaitForOutput("[Desk]: ***WARNING*** The configuration data file cannot be written at present", 1,
                                     30000));
    std::filesystem::remove(blocker);
}

TEST_F(RunningServerTest, APanelThatLogsInAgainGetsNoMoreRefusalLines)
{
    ASSERT_NO_FATAL_FAILURE(StoreDeskAndRadio(u"Desk", u"pw", NO_PRIVILEGES));
    // Each login uses up what one connection would be allowed.
    // It logs in again in rounds until its lines are held back (clearly fewer than its refusals): a
    // slow machine logs in longer.
    constexpr int kLogins = 6;
    constexpr int kRefusals = int(kCredentialRequestLinesPerInterval);
    const char* const line = "***ERROR*** Invalid Sound Resource ID";
    int refusals = 0;
    // A quarter of a round missing is no lag in reading the server's output.
    const auto held = [&] { return CountOccurrences(server.Errors(), line) + kLogins * kRefusals / 4 < refusals; };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30 * kLogins && (i % kLogins != 0 || !held()); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(RefuseSoundRequests(u"Desk", kRefusals));
        refusals += kRefusals;
    }
    ASSERT_TRUE(held()) << refusals << " refusals, each with its line";
    const int bound = RefusalLineBound(start, kCredentialRequestLinesPerInterval);
    const int lines = CountOccurrences(server.Errors(), line);
    EXPECT_GT(lines, 0);
    EXPECT_LE(lines, bound);
}

TEST_F(RunningServerTest, ALoggedOnPanelsRepeatedLoginsAreCountedWithItsCredentialsNextRefusalLine)
{
    ASSERT_NO_FATAL_FAILURE(StoreDeskAndRadio(u"Desk", u"pw", NO_PRIVILEGES));
    TestPanel holder;
    const std::unique_ptr<PanelKeepAlive> keepAlive = LogInKeptAlive(holder, u"Desk");
    ASSERT_TRUE(keepAlive);
    // Logged on already: the burst's first refusal is written, the others are counted.
    constexpr int kLogins = 4;
    ASSERT_NO_FATAL_FAILURE(RefuseDeskLogins(kLogins, LOGIN_REFUSED_ALREADY_LOGGED_ON));
    // The line is written before the refusal is sent, and read from the server's output on a thread of its own.
    const std::string refused = "[Desk]: Orvel Client login rejected due to client already being logged on";
    EXPECT_TRUE(server.WaitForOutput(refused, 1, 60000));
    // The credential's next refusal line tells them, unless the interval closed first (a busy
    // machine): then a line of their own did.
    holder.Send(CONTROL_PANEL_SOUND_RESOURCE_REQUEST, 60000);
    EXPECT_TRUE(server.WaitForErrors("***ERROR*** Invalid Sound Resource ID", 1, 60000));
    EXPECT_EQ(CountOccurrences(server.Output(), refused), 1) << server.Output();
    EXPECT_EQ(CountOccurrences(server.Errors(), "Resource ID: 60000 (" + std::to_string(kLogins - 1) + " such lines held back)") +
                  CountOccurrences(server.Output(), FormatText(kDeskRefusalsCounted, kLogins - 1)),
              1)
        << "errors:\n" << server.Errors() << "output:\n" << server.Output();
}

TEST_F(RunningServerTest, AConsolesUnknownMessagesAreWrittenOrCountedWhileItsCredentialSpendsItsDebugBudget)
{
    TestConsole master;
    ASSERT_NO_FATAL_FAILURE(StoreDeskAndOpenTheFilter(master, STANDARD_PRIVILEGES, 0xFFFFFFFF));

    // One of the credential's consoles logs in again and again, its lines spending the credential's
    // debug budget, while another sends messages the server does not know.
    std::atomic<bool> stop{false};
    std::jthread spender([&] {
        TestConsole console;
        if (!console.Connect(kDataPort))
            return;
        console.StartKeepAlive();
        while (!stop && !console.Login(u"Desk", u"pw").empty()) {
        }
    });
    TestConsole asker;
    ASSERT_TRUE(asker.Connect(kDataPort));
    asker.StartKeepAlive();
    ASSERT_EQ(asker.Login(u"Desk", u"pw").back().id, ADMIN_LOGIN_COMPLETE);
    constexpr uint16_t kUnknown = 31000;
    constexpr int kMessages = 30;
    for (int i = 0; i < kMessages; ++i) {
        asker.Send(kUnknown, 0);
        ASSERT_TRUE(RoundTrip(asker));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    stop = true;
    spender.join();

    // Once the intervals have closed, one more message's line, or a line of its own, tells what was
    // held back: every message is a line or in a count, none hidden by the debug budget.
    std::this_thread::sleep_for(std::chrono::milliseconds(CLogRate::kDefaultIntervalMs + 1000));
    asker.Send(kUnknown, 0);
    ASSERT_TRUE(RoundTrip(asker));
    const std::regex line("Message ID 31000 not recognized \\(Size of message: 0 bytes; ([0-9]+) such lines held back\\)");
    const auto told = [&] {
        const std::string errors = server.Errors();
        int total = 0;
        for (auto it = std::sregex_iterator(errors.begin(), errors.end(), line); it != std::sregex_iterator(); ++it)
            total += 1 + std::stoi((*it)[1]);
        return total + RefusalsCountedApart(server);
    };
    EXPECT_TRUE(WaitUntil([&] { return told() >= kMessages + 1; }, 30000)) << told() << " of " << kMessages + 1;
    EXPECT_EQ(told(), kMessages + 1);
}

TEST_F(RunningServerTest, TheRefusalLinesOfManyPanelsShareOneAllowance)
{
    constexpr int kPanels = 20;
    const auto name = [](int i) { return u"p" + std::u16string(1, char16_t(u'A' + i)); };
    ASSERT_NO_FATAL_FAILURE(StoreLabels(kPanels, name, NO_PRIVILEGES));
    // Each panel's own rate lets all of its refusals be told; the labels together may not.
    // The panels refuse in rounds until the shared allowance holds lines back: a slow machine goes on longer.
    constexpr int kRefusals = int(kCredentialRequestLinesPerInterval);
    const char* const line = "***ERROR*** Invalid Sound Resource ID";
    int refusals = 0;
    // A quarter of a round missing is no lag in reading the server's output.
    const auto held = [&] { return CountOccurrences(server.Errors(), line) + kPanels * kRefusals / 4 < refusals; };
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < 30 * kPanels && (i % kPanels != 0 || !held()); ++i) {
        SCOPED_TRACE(i);
        ASSERT_NO_FATAL_FAILURE(RefuseSoundRequests(name(i % kPanels), kRefusals));
        refusals += kRefusals;
    }
    ASSERT_TRUE(held()) << refusals << " refusals, each with its line";
    const int bound = RefusalLineBound(start, kLabelCredentialsRequestLinesPerInterval);
    const int lines = CountOccurrences(server.Errors(), line);
    EXPECT_GT(lines, 0);
    EXPECT_LE(lines, bound);
}

// A panel's own count of lines held back is taken as its next interval lets a line through; should
// the labels' shared allowance then hold that line back, the count waits on, told with its next line
// or on a line of its own.
TEST_F(RunningServerTest, APanelsRefusalsHeldBackAreCountedWhenTheLabelsShareHoldsItsNextLineBack)
{
    constexpr int kPanels = 5;
    const auto name = [](int i) { return u"p" + std::u16string(1, char16_t(u'A' + i)); };
    ASSERT_NO_FATAL_FAILURE(StoreLabels(kPanels, name, NO_PRIVILEGES));
    constexpr int kOwn = int(kCredentialRequestLinesPerInterval);
    static_assert((kPanels - 1) * kOwn >= int(kLabelCredentialsRequestLinesPerInterval));
    constexpr int kFlood = kOwn + 50;
    int sent = 0;
    // Every window open now has closed once this returns.
    const auto nextInterval = [] {
        std::this_thread::sleep_for(std::chrono::milliseconds(CLogRate::kDefaultIntervalMs + 500));
    };
    // pA writes its own few lines and has the rest held back.
    ASSERT_NO_FATAL_FAILURE(RefuseSoundRequests(name(0), kFlood));
    sent += kFlood;
    nextInterval();
    // The other labels take the shared allowance of the new interval; then pA's first line comes.
    for (int i = 1; i < kPanels; ++i) {
        ASSERT_NO_FATAL_FAILURE(RefuseSoundRequests(name(i), kOwn));
        sent += kOwn;
    }
    ASSERT_NO_FATAL_FAILURE(RefuseSoundRequests(name(0), 1));
    ++sent;
    nextInterval();
    ASSERT_NO_FATAL_FAILURE(RefuseSoundRequests(name(0), 1));
    ++sent;

    // Each line, and each count it tells.
    const std::regex suffix("\\(([0-9]+) such lines held back\\)$");
    const auto told = [&] {
        int sum = RefusalsCountedApart(server);
        std::istringstream lines(server.Errors());
        std::smatch match;
        for (std::string text; std::getline(lines, text);)
            if (text.find("***ERROR*** Invalid Sound Resource ID") != std::string::npos)
                sum += 1 + (std::regex_search(text, match, suffix) ? std::stoi(match[1]) : 0);
        return sum;
    };
    EXPECT_TRUE(WaitUntil([&] { return told() >= sent; }, 30000)) << told() << " of " << sent;
    EXPECT_EQ(told(), sent);
}

namespace {

/**
 * The master's console logged in with its keep-alives, client 5's login and label "Desk" stored and
 * the panel logged in as it, kept alive from its login request on (a slow machine may take longer
 * over the login than the session's receive time-out); `settings`: the user-interface settings the
 * console was sent at login.
 */
void LogInMasterAndDesk(TestConsole& console, TestPanel& panel, std::vector<uint8_t>& settings,
                        std::unique_ptr<PanelKeepAlive>& keepAlive)
{
    ASSERT_TRUE(console.Connect(kDataPort));
    console.StartKeepAlive();
    const std::vector<FramedMessage> login = console.Login(u"admin", u"");
    ASSERT_EQ(login.back().id, ADMIN_LOGIN_COMPLETE);
    for (const FramedMessage& message : login)
        if (message.id == CONFIGURATION_DATA_USER_INTERFACE_SETTINGS)
            settings = message.payload;
    ASSERT_EQ(settings.size(), sizeof(UserInterfaceSettings));
    console.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(Credentials(5, u"Desk", u"pw")));
    console.Send(ADMIN_CLIENT_INFO_UPDATE, 12005, BytesOf(ClientLabel(12005, 5, u"Desk", NO_PRIVILEGES, 0)));
    ASSERT_TRUE(RoundTrip(console));
    keepAlive = LogInKeptAlive(panel, u"Desk");
    ASSERT_NE(keepAlive, nullptr);
}

/** What LogInMasterAndDesk logs in, the keep-alive ended first. */
struct MasterAndDesk {
    TestConsole console;
    TestPanel panel;
    std::vector<uint8_t> settings;
    std::unique_ptr<PanelKeepAlive> keepAlive;
};

} // namespace

TEST_F(RunningServerTest, SettingsAndCredentialsAConsoleSendsBackUnchangedAreNotResentToPanels)
{
    TestConsole console;
    TestPanel panel;
    std::vector<uint8_t> settings;
    // The panel sends nothing of its own while the console's rounds go on, however long they take.
    std::unique_ptr<PanelKeepAlive> keepAlive;
    ASSERT_NO_FATAL_FAILURE(LogInMasterAndDesk(console, panel, settings, keepAlive));
    const LoginCredentials desk = Credentials(5, u"Desk", u"pw");

    // The console sends back what the server holds, again and again; then one real change.
    for (int round = 0; round < 200; ++round) {
        console.Send(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, settings);
        console.Send(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, BytesOf(desk));
        if (round % 50 == 49) {
            ASSERT_TRUE(RoundTrip(console));
        }
    }
    UserInterfaceSettings changed;
    std::memcpy(&changed, settings.data(), sizeof changed);
    changed.topBorderBackgroundColor ^= 0x00FFFFFF;
    console.Send(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, BytesOf(changed));

    // The first settings the panel is sent are the changed ones, and no credentials came before them.
    const std::vector<FramedMessage> received = panel.ReadUntil(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 30000);
    ASSERT_FALSE(received.empty());
    ASSERT_EQ(received.back().id, CONFIGURATION_DATA_USER_INTERFACE_SETTINGS);
    EXPECT_EQ(RecordOf<UserInterfaceSettings>(received.back()).topBorderBackgroundColor, changed.topBorderBackgroundColor);
    EXPECT_EQ(std::count_if(received.begin(), received.end(),
                            [](const FramedMessage& m) { return m.id == CONFIGURATION_DATA_CLIENT_CREDENTIALS; }),
              0);
}

TEST_F(RunningServerTest, AConsoleAlternatingTwoSettingsReachesAPanelAtTheResendRateTheLatestLast)
{
    MasterAndDesk desk;
    ASSERT_NO_FATAL_FAILURE(LogInMasterAndDesk(desk.console, desk.panel, desk.settings, desk.keepAlive));
    TestConsole& console = desk.console;
    // Each settings record the panel is sent, by its top border's colour.
    std::mutex lock;
    std::vector<uint32_t> received;
    std::atomic<bool> stop{false};
    std::jthread reader([&] {
        while (!stop) {
            const FramedMessage message = desk.panel.Read(200);
            if (message.id != CONFIGURATION_DATA_USER_INTERFACE_SETTINGS)
                continue;
            std::lock_guard hold(lock);
            received.push_back(RecordOf<UserInterfaceSettings>(message).topBorderBackgroundColor);
        }
    });
    const auto coloured = [&](uint32_t colour) {
        UserInterfaceSettings record;
        std::memcpy(&record, desk.settings.data(), sizeof record);
        record.topBorderBackgroundColor = colour;
        return BytesOf(record);
    };

    // The console alternates two real records for 5 s as fast as it is answered, then sends a third.
    const std::vector<uint8_t> records[2] = {coloured(0x00112233), coloured(0x00445566)};
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < std::chrono::seconds(5)) {
        for (int i = 0; i < 200; ++i)
            console.Send(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, records[i % 2]);
        ASSERT_TRUE(RoundTrip(console));
    }
    constexpr uint32_t kLatest = 0x00778899;
    console.Send(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, coloured(kLatest));
    ASSERT_TRUE(RoundTrip(console));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start);

    // The panel is sent the latest, and nothing after it; before it, a record an interval at most.
    const auto last = [&] {
        std::lock_guard hold(lock);
        return received.empty() ? 0 : received.back();
    };
    EXPECT_TRUE(WaitUntil([&] { return last() == kLatest; }, 30000));
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * CClientConnectionHandler::kRecordResendIntervalMs));
    stop = true;
    reader.join();
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back(), kLatest);
    EXPECT_LE(received.size(), size_t(seconds.count()) * 1000 / CClientConnectionHandler::kRecordResendIntervalMs + 2);
}

TEST_F(RunningServerTest, DefaultsAConsoleSendsBackUnchangedAndPropagatedAreNeitherResentToPanelsNorSaved)
{
    const int savesAtStart = CountOccurrences(server.Errors(), "Configuration data file updating");
    TestConsole console;
    TestPanel panel;
    std::vector<uint8_t> settings;
    std::unique_ptr<PanelKeepAlive> keepAlive;
    ASSERT_NO_FATAL_FAILURE(LogInMasterAndDesk(console, panel, settings, keepAlive));
    // The defaults as stored (the new panel's records equal them), each sent back as its default record.
    constexpr uint16_t kDefault = 0xFFFF;
    std::map<uint16_t, std::vector<uint8_t>> defaults;
    for (const auto& [request, answer, record] :
         {std::tuple{ADMIN_CLIENT_SELECTOR_ASSIGNMENTS_REQUEST, CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS,
                     CONFIGURATION_DATA_DEFAULT_SELECTOR_ASSIGNMENTS},
          std::tuple{ADMIN_CLIENT_OPTIONS_REQUEST, CONFIGURATION_DATA_CLIENT_OPTIONS, CONFIGURATION_DATA_DEFAULT_CLIENT_OPTIONS},
          std::tuple{ADMIN_CLIENT_AUDIO_SETTINGS_REQUEST, CONFIGURATION_DATA_AUDIO_SETTINGS,
                     CONFIGURATION_DATA_DEFAULT_AUDIO_SETTINGS}}) {
        console.Send(request, kDefault);
        console.Send(ADMIN_DEBUG_FILTER_REQUEST, 0);
        for (const FramedMessage& message : console.ReadUntil(ADMIN_GET_DEBUG_FILTER_RESPONSE, 60000))
            if (message.id == answer && message.parameter == kDefault)
                defaults[record] = message.payload;
        ASSERT_TRUE(defaults.contains(record)) << record;
    }
    // The new label is saved; each save of the file writes its line.
    ASSERT_TRUE(server.WaitForErrors("Configuration data file updating", savesAtStart + 1, 60000));
    const int saves = CountOccurrences(server.Errors(), "Configuration data file updating");

    // Each default sent back 50 times as it is stored, to be propagated to every client that follows it.
    for (int round = 0; round < 50; ++round)
        for (const auto& [id, record] : defaults)
            console.Send(id, 1, record);
    ASSERT_TRUE(RoundTrip(console));
    // A change is saved within the save delay: twice that passes without a save.
    std::this_thread::sleep_for(std::chrono::milliseconds(2 * kConfigurationSaveDelayMs));
    EXPECT_EQ(CountOccurrences(server.Errors(), "Configuration data file updating"), saves);

    // Then one real change: it is the first record the panel is sent since its login.
    UserInterfaceSettings changed;
    std::memcpy(&changed, settings.data(), sizeof changed);
    changed.topBorderBackgroundColor ^= 0x00FFFFFF;
    console.Send(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, BytesOf(changed));
    const std::vector<FramedMessage> received = panel.ReadUntil(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 30000);
    ASSERT_FALSE(received.empty());
    EXPECT_EQ(received.back().id, CONFIGURATION_DATA_USER_INTERFACE_SETTINGS);
    for (const uint16_t record :
         {CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS, CONFIGURATION_DATA_CLIENT_OPTIONS, CONFIGURATION_DATA_AUDIO_SETTINGS})
        EXPECT_EQ(std::count_if(received.begin(), received.end(), [&](const FramedMessage& m) { return m.id == record; }), 0)
            << record;
}

TEST_F(RunningServerTest, AStandardConsolesPicturesWithoutChecksumsHoldUpNeitherPanelsNorTheMaster)
{
    // A 64 MiB picture, as a console's own upload may leave it.
    const std::string graphics = dir.File("Graphics Files");
    ASSERT_TRUE(std::filesystem::create_directories(graphics) || std::filesystem::is_directory(graphics));
    std::string picture(64u << 20, '\0');
    uint16_t expected = 0;
    for (size_t i = 0; i < picture.size(); ++i)
        expected = uint16_t(expected + uint8_t(picture[i] = char(i * 31 + (i >> 12))));
    WriteWholeFile(graphics + "/big.png", picture);
    picture = {};

    TestConsole master;
    TestPanel panel;
    std::vector<uint8_t> stored;
    std::unique_ptr<PanelKeepAlive> keepAlive;
    ASSERT_NO_FATAL_FAILURE(LogInMasterAndDesk(master, panel, stored, keepAlive));
    TestConsole operatorConsole;
    ASSERT_NO_FATAL_FAILURE(LogInOperator(master, 6, u"Operator", operatorConsole));

    // 100 records naming the picture three times, each with the checksum left for the server.
    UserInterfaceSettings settings;
    std::memcpy(&settings, stored.data(), sizeof settings);
    for (FixedText16<21>* name : {&settings.selectorWindowBackgroundFileName, &settings.selectorBackgroundFileName,
                                  &settings.logoFileName})
        name->Set(u"big.png");
    settings.selectorWindowBackgroundChecksum = settings.selectorBackgroundChecksum = settings.logoChecksum = 0;
    for (int i = 0; i < 100; ++i)
        ASSERT_TRUE(operatorConsole.SendRecord(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 0, settings));

    // Every 0.5 s for 20 s, the panel's status report and the master's status request are each
    // answered within 2 s of being sent.
    using Clock = std::chrono::steady_clock;
    const auto answeredWithin = [](auto send, auto read, uint16_t answer, std::vector<FramedMessage>* seen = nullptr) {
        const auto sent = Clock::now();
        send();
        const std::vector<FramedMessage> messages = read(answer);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - sent);
        if (seen)
            seen->insert(seen->end(), messages.begin(), messages.end());
        return !messages.empty() && messages.back().id == answer ? took : std::chrono::milliseconds::max();
    };
    std::vector<FramedMessage> pushed;
    std::chrono::milliseconds slowestPanel{0}, slowestMaster{0};
    const auto start = Clock::now();
    for (int tick = 0; tick < 40; ++tick) {
        std::this_thread::sleep_until(start + tick * std::chrono::milliseconds(500));
        slowestPanel = std::max(slowestPanel, answeredWithin([&] { keepAlive->Send(CLIENT_STATUS_REPORT, std::vector<uint8_t>(16, 0)); },
                                                             [&](uint16_t id) { return panel.ReadUntil(id, 30000); },
                                                             CLIENT_STATUS_REPORT_RESPONSE));
        slowestMaster = std::max(slowestMaster, answeredWithin([&] { master.Send(ADMIN_SYSTEM_STATUS_REQUEST, 0); },
                                                               [&](uint16_t id) { return master.ReadUntil(id, 30000); },
                                                               ADMIN_SYSTEM_STATUS_RESPONSE, &pushed));
    }
    EXPECT_LE(slowestPanel.count(), 2000);
    EXPECT_LE(slowestMaster.count(), 2000);

    // The records took effect: the master was sent the settings with the picture's sum in each checksum.
    const auto summed = [&pushed] {
        return std::find_if(pushed.rbegin(), pushed.rend(), [](const FramedMessage& message) {
            return message.id == CONFIGURATION_DATA_USER_INTERFACE_SETTINGS;
        });
    };
    if (summed() == pushed.rend())
        pushed = master.ReadUntil(CONFIGURATION_DATA_USER_INTERFACE_SETTINGS, 60000);
    ASSERT_NE(summed(), pushed.rend());
    const UserInterfaceSettings received = RecordOf<UserInterfaceSettings>(*summed());
    EXPECT_EQ(received.logoFileName.Get(), u"big.png");
    EXPECT_EQ(received.logoChecksum, expected);
    EXPECT_EQ(received.selectorWindowBackgroundChecksum, expected);
    EXPECT_EQ(received.selectorBackgroundChecksum, expected);
}
