// The console's session against the real server: login, the mirror, status, rejections, lost
// connections and their retries, the secondary server and pushed system options.

#include "sessionfixture.h"

#include "common/changetypes.h"
#include "hallisto/config/configurationdatafile.h"
#include "platform/text.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cstring>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <set>

namespace {

LabelInfo ClientLabel(int labelId, int client, uint8_t privileges, const std::u16string& name)
{
    LabelInfo label{};
    label.labelId = uint16_t(labelId);
    label.labelCategory = 0;
    label.labelType = 10;
    label.labelIndex = int16_t(client);
    label.selectorName.Set(name);
    label.privileges = privileges;
    label.selectorAssignmentsTemplate = label.audioSettingsTemplate = label.clientOptionsTemplate = -1;
    label.associatedFourWire = label.alphaFunctionIndex = -1;
    label.alphaFunctionType = 0xFF;
    return label;
}

LoginCredentials Credentials(int client, const std::u16string& name, const std::u16string& password)
{
    LoginCredentials credentials{};
    credentials.clientIndex = int16_t(client);
    credentials.loginName.Set(name);
    credentials.loginPassword.Set(password);
    return credentials;
}

/** Adds a standard administrator "desk" (client 0) and a party line through a logged-in test console. */
void AddAdministrators(TestConsole& console)
{
    console.SendRecord(ADMIN_CLIENT_INFO_UPDATE, 10000, ClientLabel(10000, 0, STANDARD_PRIVILEGES, u"Desk"));
    console.SendRecord(ADMIN_CLIENT_CREDENTIALS_UPDATE, 0, Credentials(0, u"desk", u"desk-pass"));
    LabelInfo line = ClientLabel(10001, 0, 0, u"Line A");
    line.labelCategory = 1;
    console.SendRecord(ADMIN_CLIENT_INFO_UPDATE, 10001, line);
    console.Send(ADMIN_DEBUG_FILTER_REQUEST, 0, {0, 0});
    console.ReadUntil(ADMIN_GET_DEBUG_FILTER_RESPONSE);
}

template <typename Record>
bool SameBytes(const Record& record, const std::vector<uint8_t>& payload)
{
    return payload.size() <= sizeof record && std::memcmp(&record, payload.data(), payload.size()) == 0;
}

/** Labels of the server's directory as a fresh login hands them out: ID to record bytes. */
std::map<int, std::vector<uint8_t>> ServerDirectory()
{
    TestConsole reference;
    std::map<int, std::vector<uint8_t>> labels;
    if (!reference.Connect(1000, TestConsole::kApplicationId, TestConsole::kCompatibleVersion, inet_addr(kServerAddress)))
        return labels;
    for (const FramedMessage& message : reference.Login(u"admin", u""))
        if (message.id == CONFIGURATION_DATA_LABEL_LIST_UPDATE && message.parameter != 0xFFFF)
            labels[message.parameter] = message.payload;
    return labels;
}

/** The IDs the mirror's directory walk finds. */
std::set<int> MirrorLabelIds(const ConsoleConfiguration& mirror)
{
    std::set<int> ids;
    int labelId = -1;
    while (mirror.NextLabelId(labelId, 0, 0, 0, true) >= 0)
        ids.insert(labelId);
    return ids;
}

/** A socket listening where the console looks for the server (-1 on failure); the test serves it. */
int ListenAsTheServer()
{
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = inet_addr(kServerAddress);
    address.sin_port = htons(1000);
    if (::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || ::listen(listener, 4) != 0) {
        ::close(listener);
        return -1;
    }
    return listener;
}

} // namespace

TEST_F(SessionTest, MasterLoginMirrorsWhatTheServerSendsAndPollsTheStatus)
{
    ASSERT_TRUE(server.Start());
    auto testConsole = MasterTestConsole();
    AddAdministrators(*testConsole);
    TestConsole reference;
    ASSERT_TRUE(reference.Connect(1000, TestConsole::kApplicationId, TestConsole::kCompatibleVersion, inet_addr(kServerAddress)));
    const std::vector<FramedMessage> expected = reference.Login(u"admin", u"");
    reference.Close();

    ASSERT_EQ(Login(), CONNECTION_LOGGED_IN) << connection.GetErrorText();
    EXPECT_TRUE(connection.IsMasterAdministrator());
    EXPECT_EQ(connection.GetErrorText(), "");
    int labels = 0;
    for (const FramedMessage& message : expected) {
        const int parameter = int16_t(message.parameter);
        switch (message.id) {
        case CONFIGURATION_DATA_LABEL_LIST_UPDATE:
            if (parameter == -1)
                break;
            ++labels;
            ASSERT_NE(mirror->GetLabelInfo(parameter), nullptr) << parameter;
            EXPECT_TRUE(SameBytes(*mirror->GetLabelInfo(parameter), message.payload)) << parameter;
            break;
        case CONFIGURATION_DATA_SYSTEM_OPTIONS: EXPECT_TRUE(SameBytes(mirror->GetSystemOptions(), message.payload)); break;
        case CONFIGURATION_DATA_USER_INTERFACE_SETTINGS:
            EXPECT_TRUE(SameBytes(mirror->GetUserInterfaceSettings(), message.payload));
            break;
        case CONFIGURATION_DATA_CLIENT_CREDENTIALS:
            EXPECT_TRUE(SameBytes(mirror->GetMasterAdministrator(), message.payload));
            break;
        case CONFIGURATION_DATA_CLIENT_CREDENTIALS_LIST:
            EXPECT_EQ(mirror->GetCredentialsCount(), message.parameter);
            if (message.parameter > 0) {
                EXPECT_EQ(std::memcmp(mirror->GetCredentials(0), message.payload.data(), message.payload.size()), 0);
            }
            break;
        case CONFIGURATION_DATA_CLIENT_OPTIONS:
            EXPECT_TRUE(SameBytes(*mirror->GetClientOptions(parameter), message.payload)) << parameter;
            break;
        case CONFIGURATION_DATA_AUDIO_SETTINGS:
            EXPECT_TRUE(SameBytes(*mirror->GetAudioSettings(parameter), message.payload)) << parameter;
            break;
        default: break;
        }
    }
    EXPECT_EQ(labels, 2);
    EXPECT_EQ(mirror->GetLocalLabelCount(0), 1);
    EXPECT_EQ(mirror->LabelTypeNameById(10001, true), "Party Line");

    // The status comes every second; the server names the console's platform.
    for (int i = 0; i < 2; ++i) {
        connection.ClearSystemStatusReceived();
        ASSERT_TRUE(Pump([&] { return connection.IsSystemStatusReceived(); }));
    }
    EXPECT_GE(connection.GetSystemStatus().connectedClients, 0);
    EXPECT_TRUE(server.Process().WaitForOutput("Administrator login"));
    EXPECT_NE(server.Process().Output().find("(Linux)"), std::string::npos);
    EXPECT_EQ(server.Process().Output().find("admin,"), std::string::npos);

    // The login leaves the name in the profile and no password (automatic login is off).
    EXPECT_EQ(profile.ReadUserName(), "admin");
    EXPECT_FALSE(profile.ReadString(kConsoleValuePassword));

    // A keyed request comes back through its ticket.
    const Ticket ticket = connection.Request(ADMIN_DEBUG_FILTER_REQUEST, 0, {0, 0}, ADMIN_GET_DEBUG_FILTER_RESPONSE);
    ASSERT_NE(ticket, 0u);
    TicketReply reply;
    ASSERT_TRUE(Pump([&] { return connection.Poll(ticket, &reply) == TicketStatus::Answered; }));
    EXPECT_EQ(reply.id, ADMIN_GET_DEBUG_FILTER_RESPONSE);

    connection.Disconnect();
    EXPECT_EQ(connection.GetState(), CONNECTION_IDLE);
    EXPECT_FALSE(connection.Send(ADMIN_SYSTEM_STATUS_REQUEST, 0)) << "nothing goes out after logout";
}

TEST_F(SessionTest, RejectedLoginsGiveTheirReasons)
{
    ASSERT_TRUE(server.Start());
    struct Case {
        std::u16string name, password;
        uint32_t version;
        const char* text;
    } cases[] = {
        {u"admin", u"wrong", ConsoleSoftwareVersion(), "Provided user name and/or password is invalid!"},
        {u"admin", u"", 0x56000050, "Software version is not compatible with Server!"},
    };
    for (const Case& c : cases) {
        connection.SetConsoleVersion(c.version);
        EXPECT_EQ(Login(c.name, c.password), CONNECTION_FAILED);
        EXPECT_EQ(connection.GetErrorText(), c.text);
    }
}

TEST_F(SessionTest, ALostServerIsTriedAgainAtOnceThenEveryFiveSecondsAndReachedWhenBack)
{
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(Login(), CONNECTION_LOGGED_IN);
    server.Process().Signal(SIGTERM);
    ASSERT_TRUE(Pump([&] { return connection.TakeConnectionLost(); }, 10000));
    EXPECT_EQ(connection.GetState(), CONNECTION_RETRY_WAIT);
    ASSERT_EQ(server.Process().WaitForExit(), 0);

    // Attempts at 0 s, 5 s and 10 s; then the failure stands.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (attempt > 0) {
            clockMs += CServerConnection::kRetryDelayMs - 1;
            EXPECT_FALSE(connection.IsLoginDue()) << attempt;
            clockMs += 1;
        }
        ASSERT_TRUE(connection.IsLoginDue()) << attempt;
        connection.StartLogin({u"admin", u"", false});
        Pump([&] { return connection.GetState() != CONNECTION_CONNECTING; });
    }
    EXPECT_EQ(connection.GetState(), CONNECTION_FAILED);
    EXPECT_EQ(connection.GetErrorText(), "Unable to connect to Hallisto!");

    ASSERT_TRUE(server.Start());
    EXPECT_EQ(Login(), CONNECTION_LOGGED_IN) << connection.GetErrorText();
}

TEST_F(SessionTest, AnUnreachablePrimaryLeadsToTheStoredSecondary)
{
    ASSERT_TRUE(server.Start());
    profile.WriteDword(kConsoleValueDataIpPort, 1999);
    EXPECT_EQ(Login(), CONNECTION_FAILED);
    EXPECT_EQ(connection.GetErrorText(), "Unable to connect to Hallisto!");
    profile.WriteString(kConsoleValueSecondaryServerIpAddress, kServerAddress);
    profile.WriteDword(kConsoleValueSecondaryServerIpPort, 1000);
    EXPECT_EQ(Login(), CONNECTION_LOGGED_IN) << connection.GetErrorText();
}

TEST_F(SessionTest, PushedSystemOptionsMoveTheConsoleToANewDataPortOrOnlyRecordTheSecondary)
{
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(Login(), CONNECTION_LOGGED_IN);
    auto other = MasterTestConsole();

    SystemOptions options = mirror->GetSystemOptions();
    options.secondaryServerAddress = inet_addr("10.200.0.9");
    other->SendRecord(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, options);
    ASSERT_TRUE(Pump([&] { return profile.ReadString(kConsoleValueSecondaryServerIpAddress) == "10.200.0.9"; }, 20000));
    EXPECT_EQ(connection.GetState(), CONNECTION_LOGGED_IN);

    options.primaryServerDataPort = 1100;
    other->SendRecord(CONFIGURATION_DATA_SYSTEM_OPTIONS, 0, options);
    ASSERT_TRUE(Pump([&] { return connection.TakeConnectionLost(); }, 20000));
    EXPECT_EQ(profile.ReadDataIpPort(), 1100);
    EXPECT_EQ(profile.ReadString(kConsoleValueServerIpAddress), kServerAddress) << "a primary address of 0 is not stored";
    // The server restarts on its new port: its stop waits for the link attempt to the secondary, a pause
    // follows, and its start tries the link again before it serves; on a busy machine that is half a
    // minute and more. Once it serves again, the console's retries, as automatic login makes them, reach it.
    ASSERT_TRUE(server.Process().WaitForErrors(kServerRunning, 2)) << "the server did not start again";
    ASSERT_TRUE(Pump([&] {
        if (connection.GetState() == CONNECTION_FAILED)
            connection.RequestLogin(2);
        if (connection.GetState() == CONNECTION_RETRY_WAIT && !connection.IsLoginDue())
            clockMs += CServerConnection::kRetryDelayMs;
        if (connection.IsLoginDue())
            connection.StartLogin({u"admin", u"", false});
        return connection.GetState() == CONNECTION_LOGGED_IN;
    }, 60000)) << connection.GetErrorText() << " (data port " << profile.ReadDataIpPort() << ")";
    EXPECT_EQ(mirror->GetSystemOptions().primaryServerDataPort, 1100);
}

TEST_F(SessionTest, AThousandUpdatesSentInABurstAllReachTheServer)
{
    ASSERT_TRUE(server.Start());
    ASSERT_EQ(Login(), CONNECTION_LOGGED_IN);
    constexpr int kBurst = 1000;
    for (int client = 0; client < kBurst; ++client) {
        const LabelInfo label = ClientLabel(10000 + client, client, 0, u"Burst");
        ASSERT_TRUE(connection.Send(ADMIN_CLIENT_INFO_UPDATE, uint16_t(10000 + client), BytesOf(label)));
    }
    // Replies come in order: once this one is back, the server has handled the whole burst.
    const Ticket ticket = connection.Request(ADMIN_DEBUG_FILTER_REQUEST, 0, {0, 0}, ADMIN_GET_DEBUG_FILTER_RESPONSE,
                                             std::nullopt, 60000);
    ASSERT_TRUE(Pump([&] { return connection.Poll(ticket) == TicketStatus::Answered; }, 30000));

    TestConsole reference;
    ASSERT_TRUE(reference.Connect(1000, TestConsole::kApplicationId, TestConsole::kCompatibleVersion, inet_addr(kServerAddress)));
    int labels = 0;
    for (const FramedMessage& message : reference.Login(u"admin", u""))
        labels += message.id == CONFIGURATION_DATA_LABEL_LIST_UPDATE && message.parameter != 0xFFFF;
    EXPECT_EQ(labels, kBurst);
}

TEST_F(SessionTest, AServerThatNeverAnswersOrDropsTheConnectionEndsTheAttemptWithItsReason)
{
    // A listening socket that is never served: connections wait in its backlog.
    const int listener = ListenAsTheServer();
    ASSERT_GE(listener, 0);

    connection.RequestLogin();
    connection.StartLogin({u"admin", u"", false});
    ASSERT_TRUE(Pump([&] { return connection.GetPhase() == ConnectPhase::AwaitingVerdict; }));
    clockMs += CServerConnection::kReplyTimeoutMs - 1;
    connection.Tick();
    EXPECT_EQ(connection.GetState(), CONNECTION_CONNECTING);
    clockMs += 1;
    connection.Tick();
    EXPECT_EQ(connection.GetState(), CONNECTION_FAILED);
    EXPECT_EQ(connection.GetErrorText(), "No reply from Hallisto!");

    connection.RequestLogin();
    connection.StartLogin({u"admin", u"", false});
    ASSERT_TRUE(Pump([&] { return connection.GetPhase() == ConnectPhase::AwaitingVerdict; }));
    for (int accepted; (accepted = ::accept(listener, nullptr, nullptr)) >= 0;) {
        ::close(accepted);
        if (connection.GetState() != CONNECTION_CONNECTING)
            break;
        connection.Tick();
        if (!Pump([&] { return connection.GetState() != CONNECTION_CONNECTING; }, 2000))
            continue;
        break;
    }
    EXPECT_EQ(connection.GetState(), CONNECTION_FAILED);
    EXPECT_EQ(connection.GetErrorText(), "Connection to Hallisto lost!");
    ::close(listener);
}

TEST_F(SessionTest, AServerThatFloodsTheConsoleIsHeldBackByTcpUntilTheConsoleHasTakenItsInbox)
{
    const int listener = ListenAsTheServer();
    ASSERT_GE(listener, 0);
    connection.RequestLogin();
    connection.StartLogin({u"admin", u"", false});
    ASSERT_TRUE(Pump([&] { return connection.GetPhase() == ConnectPhase::AwaitingVerdict; }));
    const int server = ::accept(listener, nullptr, nullptr);
    ASSERT_GE(server, 0);
    ::fcntl(server, F_SETFL, ::fcntl(server, F_GETFL) | O_NONBLOCK);

    // Label messages back to back, as fast as TCP takes them; the console's window is not ticked.
    std::vector<uint8_t> frames;
    for (int i = 0; i < 64; ++i) {
        const uint32_t words[] = {CMessageQueue::kFrameStartMarker, 20 + uint32_t(sizeof(LabelInfo)), 0,
                                  uint32_t(CONFIGURATION_DATA_LABEL_LIST_UPDATE) | uint32_t(10000 + i) << 16};
        const uint8_t* head = reinterpret_cast<const uint8_t*>(words);
        frames.insert(frames.end(), head, head + sizeof words);
        frames.insert(frames.end(), sizeof(LabelInfo), uint8_t(i));
        const uint32_t stop = CMessageQueue::kFrameStopMarker;
        frames.insert(frames.end(), reinterpret_cast<const uint8_t*>(&stop), reinterpret_cast<const uint8_t*>(&stop) + 4);
    }
    constexpr size_t kLimit = size_t(48) << 20;   // far beyond the inbox and every buffer on the way
    size_t sent = 0, offset = 0;
    auto flood = [&] {
        while (sent < kLimit) {
            const ssize_t n = ::send(server, frames.data() + offset, frames.size() - offset, MSG_NOSIGNAL);
            if (n > 0) {
                sent += size_t(n);
                offset = (offset + size_t(n)) % frames.size();
                continue;
            }
            pollfd writable{server, POLLOUT, 0};
            if (::poll(&writable, 1, 1000) == 0)
                return true;   // held back for a second
        }
        return false;
    };
    ASSERT_TRUE(flood()) << sent << " bytes went out without the console taking them";
    EXPECT_LT(sent, size_t(24) << 20);
    const size_t firstStop = sent;
    // Once the console has taken its inbox it reads on.
    connection.Tick();
    ASSERT_TRUE(flood());
    EXPECT_GT(sent, firstStop);
    EXPECT_EQ(connection.GetState(), CONNECTION_CONNECTING) << "the session stays";
    connection.Disconnect();
    ::close(server);
    ::close(listener);
}

TEST_F(SessionTest, AConsoleThatStopsReadingWhileLabelsAreDeletedEndsWithTheServersDirectory)
{
    // 15,000 labels of other servers of this system (systems 1 to 15, 1000 clients each), in the
    // file the server starts from: a console's stores of them take minutes on a busy machine.
    constexpr int kLabels = 15000, kFirst = 10000;
    {
        std::filesystem::create_directories(server.Folder());
        auto file = std::make_unique<CConfigurationDataFile>();
        file->SetConfigurationFilePath(server.Folder() + "/SystemConfiguration.txt");
        for (int i = 0; i < kLabels; ++i) {
            LabelInfo label = ClientLabel(kFirst + i, i % 1000, 0, u"L" + Utf8ToUtf16(std::to_string(i)));
            label.systemIndex = uint8_t(1 + i / 1000);
            file->StoreLabelInfo(kFirst + i, &label, sizeof label);
        }
        ASSERT_EQ(file->Write(), 0);
    }
    ASSERT_TRUE(server.Start());
    auto editor = MasterTestConsole();
    // The whole directory comes with the login: a fifth of a core under a sanitizer takes minutes.
    ASSERT_EQ(Login(u"admin", u"", 180000), CONNECTION_LOGGED_IN) << connection.GetErrorText();
    ASSERT_TRUE(Pump([&] { return MirrorLabelIds(*mirror).size() == size_t(kLabels); }, 60000));

    // Deletions 50 ms apart while the console reads, then while it does not (its inbox fills and
    // its connection stops reading), with a rename among them; then it reads again.
    int deleted = 0;
    auto deleteOne = [&] {
        editor->Send(ADMIN_LABEL_INFO_DELETE, uint16_t(kFirst + 7 + 1001 * deleted++));
    };
    for (int i = 0; i < 3; ++i) {
        deleteOne();
        Pump([] { return false; }, 50);
    }
    for (int i = 0; i < 3; ++i) {
        deleteOne();
        SleepMs(50);
    }
    LabelInfo renamed = ClientLabel(kFirst + 14999, 999, 0, u"Renamed");
    renamed.systemIndex = 15;
    editor->SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(kFirst + 14999), renamed);
    deleteOne();
    SleepMs(500);
    // It reads while the editor's requests are answered and the server's directory is read: a
    // busy machine may take longer over them than the server waits for a console to take output.
    auto directory = std::async(std::launch::async, [&] {
        editor->Send(ADMIN_DEBUG_FILTER_REQUEST, 0, {0, 0});
        if (editor->ReadUntil(ADMIN_GET_DEBUG_FILTER_RESPONSE, 60000).empty())
            return std::map<int, std::vector<uint8_t>>{};
        return ServerDirectory();
    });
    ASSERT_TRUE(Pump([&] { return directory.wait_for(std::chrono::seconds(0)) == std::future_status::ready; }, 180000));
    const std::map<int, std::vector<uint8_t>> expected = directory.get();
    ASSERT_EQ(expected.size(), size_t(kLabels - deleted)) << "the editor's requests answered and the directory read";
    std::set<int> expectedIds;
    for (const auto& [id, bytes] : expected)
        expectedIds.insert(id);
    // The session may have been lost meanwhile: a save whose sliced build the deletions started
    // again builds its last image holding the exchange lock throughout, and on a busy machine its
    // sessions stay silent past the console's receive time-out. The console then logs in again,
    // as its window does, and the new login brings the whole directory.
    bool loggedInAgain = false;
    const auto mirrored = [&] {
        if (connection.IsLoginDue()) {
            loggedInAgain = true;
            connection.StartLogin({u"admin", u"", false});
        }
        return connection.GetState() == CONNECTION_LOGGED_IN && MirrorLabelIds(*mirror) == expectedIds;
    };
    EXPECT_TRUE(Pump(mirrored, 240000)) << MirrorLabelIds(*mirror).size() << " labels in the mirror, session state "
                                        << int(connection.GetState()) << (loggedInAgain ? " after a new login" : "");
    Pump([] { return false; }, 500);
    EXPECT_EQ(MirrorLabelIds(*mirror), expectedIds);
    for (const auto& [id, bytes] : expected) {
        ASSERT_NE(mirror->GetLabelInfo(id), nullptr) << id;
        EXPECT_TRUE(SameBytes(*mirror->GetLabelInfo(id), bytes)) << id;
    }
    EXPECT_EQ(mirror->GetLabelInfo(kFirst + 14999)->selectorName.Get(), u"Renamed");
    EXPECT_EQ(server.Process().Errors().find("Message queue full"), std::string::npos);
}

TEST_F(SessionTest, ALabelMadeWhereAnotherLeftInOnePushLeavesTheMirrorEqualToTheServersDirectory)
{
    ASSERT_TRUE(server.Start());
    auto editor = MasterTestConsole();
    // Labels of another server of this system (system 1): IDs 10100-10129 at clients 0-29.
    constexpr int kFirst = 10100, kLabels = 30;
    const auto labelAt = [](int labelId, int client) {
        LabelInfo label = ClientLabel(labelId, client, 0, u"L" + Utf8ToUtf16(std::to_string(labelId)));
        label.systemIndex = 1;
        return label;
    };
    const auto store = [&](int labelId, int client) {
        ASSERT_TRUE(editor->SendRecord(ADMIN_CLIENT_INFO_UPDATE, uint16_t(labelId), labelAt(labelId, client)));
    };
    for (int i = 0; i < kLabels; ++i)
        store(kFirst + i, i);
    editor->Send(ADMIN_DEBUG_FILTER_REQUEST, 0, {0, 0});
    ASSERT_FALSE(editor->ReadUntil(ADMIN_GET_DEBUG_FILTER_RESPONSE, 30000).empty());
    ASSERT_EQ(Login(), CONNECTION_LOGGED_IN) << connection.GetErrorText();
    ASSERT_TRUE(Pump([&] { return MirrorLabelIds(*mirror).size() == size_t(kLabels); }, 30000));

    // Changes sent back to back, so that the server pushes each round's together: a label deleted
    // and a new one made at its address; a label moved away and a new one (of a lower ID) made
    // where it was; two labels swapping their addresses by way of a free one.
    for (int round = 0; round < 5; ++round) {
        editor->Send(ADMIN_LABEL_INFO_DELETE, uint16_t(kFirst + round));
        store(10000 + round, round);
        store(kFirst + 10 + round, 100 + round);
        store(10010 + round, 10 + round);
        const int a = kFirst + 20 + 2 * round, b = a + 1;
        store(a, 200 + round);
        store(b, 20 + 2 * round);
        store(a, 21 + 2 * round);
        Pump([] { return false; }, 100);
    }
    editor->Send(ADMIN_DEBUG_FILTER_REQUEST, 0, {0, 0});
    ASSERT_FALSE(editor->ReadUntil(ADMIN_GET_DEBUG_FILTER_RESPONSE, 30000).empty());

    const std::map<int, std::vector<uint8_t>> expected = ServerDirectory();
    ASSERT_EQ(expected.size(), size_t(kLabels + 5));
    std::set<int> expectedIds;
    for (const auto& [id, bytes] : expected)
        expectedIds.insert(id);
    const auto equal = [&] {
        if (MirrorLabelIds(*mirror) != expectedIds)
            return false;
        for (const auto& [id, bytes] : expected)
            if (!SameBytes(*mirror->GetLabelInfo(id), bytes))
                return false;
        return true;
    };
    EXPECT_TRUE(Pump(equal, 30000)) << MirrorLabelIds(*mirror).size() << " labels in the mirror, "
                                    << expected.size() << " in the server's directory";
}
