// The hallisto program itself: options, the foreground run, SIGTERM and SIGHUP.

#include "common/applicationids.h"
#include "common/applicationmessages.h"
#include "common/messageframe.h"
#include "common/sessionadmission.h"
#include "common/softwareversion.h"
#include "support/testserver.h"
#include "support/heldconnections.h"
#include "support/rawtcpclient.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/inprocessserver.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>

namespace {

constexpr const char* kRunning = "[-]: Kurento Server Thread started.";

/** Position of each fragment in order in the text; false at the first one missing. */
bool InOrder(const std::string& text, const std::vector<std::string>& fragments)
{
    size_t at = 0;
    for (const auto& fragment : fragments) {
        at = text.find(fragment, at);
        if (at == std::string::npos) {
            ADD_FAILURE() << "missing in order: " << fragment;
            return false;
        }
        at += fragment.size();
    }
    return true;
}

TEST(ProgramTest, VersionPrintsTheAboutTextAndUnknownOptionsAreRefused)
{
    ServerProcess version;
    ASSERT_TRUE(version.Start({"--version"}));
    EXPECT_EQ(version.WaitForExit(), 0);
    EXPECT_EQ(version.Output().find("About Orvel Hallisto\nOrvel Hallisto " + ServerSoftwareVersion().Format() + "\n"), 0u);

    ServerProcess wrong;
    ASSERT_TRUE(wrong.Start({"--folder"}));
    EXPECT_EQ(wrong.WaitForExit(), 2);
    EXPECT_NE(wrong.Errors().find("Usage: hallisto"), std::string::npos);
}

TEST(ProgramTest, SigtermStopsTheServicesWritesThePendingSaveAndExitsZero)
{
    TempDir dir;
    const std::string folder = dir.File("new/data");
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--folder", folder}));
    ASSERT_TRUE(server.WaitForErrors(kRunning));
    RawTcpClient client;
    EXPECT_TRUE(WaitUntil([&] { return client.Connect(1000); }));
    // The start's address change is saved 10 s on: still pending here unless a busy machine took
    // longer to get this far, when it was saved as it came due.
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
    const std::string errors = server.Errors();
    const bool savedWhenDue =
        errors.find("Configuration data file updating ...") < errors.find("[-] Stopping Server Threads...");

    const std::string output = server.Output();
    InOrder(output, {" - Orvel Hallisto version:  ", " - Server configuration file:  \"" + folder + "/SystemConfiguration.txt\"",
                     " - Orvel Hallisto System shutdown complete.\n"});
    if (savedWhenDue) {
        InOrder(errors, {kRunning, "[-] Stopping Server Threads...", "[-] All Threads stopped!!!",
                         "[Failover]: Thread Stopped", "Orvel Hallisto System shutdown complete."});
    } else {
        InOrder(errors, {kRunning, "[-] Stopping Server Threads...", "[-] All Threads stopped!!!",
                         "Configuration data file updating ...", "[Failover]: Thread Stopped",
                         "Orvel Hallisto System shutdown complete."});
    }
    EXPECT_TRUE(std::filesystem::exists(folder + "/SystemConfiguration.txt"));

    const std::vector<std::string> logs = ListFiles(folder + "/Activity Logs");
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(ReadUtf16File(logs[0]).find("Orvel Hallisto version:"), std::string::npos);
    EXPECT_EQ(ListFiles(folder + "/Debug Logs").size(), 1u);
    // The registry lives in the data folder, under the profile its name selects.
    EXPECT_NE(ReadWholeFile(folder + "/HKEY_USERS.reg").find("\"Profile\"=\"data\""), std::string::npos);
}

TEST(ProgramTest, SighupRestartsTheServer)
{
    TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--folder", dir.Path()}));
    ASSERT_TRUE(server.WaitForErrors(kRunning));
    server.Signal(SIGHUP);
    ASSERT_TRUE(server.WaitForErrors(kRunning, 2));
    // The data port is open again.
    RawTcpClient client;
    EXPECT_TRUE(WaitUntil([&] { return client.Connect(1000); }));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);

    // The restart stops everything, then runs the whole start-up again.
    InOrder(server.Errors(), {kRunning, "[-] All Threads stopped!!!", "[Failover]: Thread Stopped",
                              "Orvel Hallisto System shutdown complete.", "Orvel Hallisto version:",
                              "[Failover]: Primary Failover Thread started", kRunning, "[-] All Threads stopped!!!"});
    EXPECT_EQ(CountOccurrences(server.Output(), "Orvel Hallisto version:"), 2);
}

/** The ID of a process that has ended: no live process has it (until the system hands it out again). */
pid_t EndedProcessId()
{
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

TEST(ProgramTest, TheStartRemovesTheTemporaryFilesThatWritesOfEndedProcessesLeftInTheFoldersItWrites)
{
    TempDir dir;
    const std::string folder = dir.File("data"), registry = dir.File("registry");
    const std::string ended = std::to_string(EndedProcessId()), live = std::to_string(::getpid());
    // What a replacement cut short leaves beside the file, in each folder whose files the server
    // replaces (removed); a live writer's, names of another pattern, and a folder the server never
    // writes (kept).
    const struct {
        std::string path;
        bool removed;
    } files[] = {
        {registry + "/HKEY_USERS.reg." + ended + "-0.tmp", true},
        {folder + "/DebugFilter.bin." + ended + "-7.tmp", true},
        {folder + "/Graphics Files/logo.png." + ended + "-12.tmp", true},
        {folder + "/Sound Files/ring.wav." + ended + "-3.tmp", true},
        {folder + "/SSL Certificates/server-crt.pem." + ended + "-1.tmp", true},
        {folder + "/Web Resources/Kurento/config.json." + ended + "-0.tmp", true},
        {folder + "/Web Resources/Kurento/Keys/server.key." + ended + "-2.tmp", true},
        {folder + "/QG_Config.json." + live + "-0.tmp", false},
        {folder + "/notes.tmp", false},
        {folder + "/notes." + ended + "-.tmp", false},
        {folder + "/notes." + ended + "-1.tmp.old", false},
        {folder + "/notes.0" + ended + "-1.tmp", false},
        {folder + "/notes." + ended + "-01.tmp", false},
        {folder + "/." + ended + "-1.tmp", false},
        {folder + "/Web Resources/Root/page.html." + ended + "-0.tmp", false},
    };
    for (const auto& file : files) {
        std::filesystem::create_directories(std::filesystem::path(file.path).parent_path());
        WriteWholeFile(file.path, "written");
    }
    // Nor what is no regular file.
    const std::string notAFile = folder + "/Sound Files/folder.wav." + ended + "-4.tmp";
    ASSERT_TRUE(std::filesystem::create_directories(notAFile));

    ServerProcess server;
    ASSERT_TRUE(server.Start({"--folder", folder, "--registry", registry}));
    ASSERT_TRUE(server.WaitForErrors(kRunning));
    // The kept are looked at once the removed are gone.
    for (const auto& file : files) {
        if (file.removed) {
            EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(file.path); }, 30000)) << file.path;
        }
    }
    for (const auto& file : files) {
        if (!file.removed) {
            EXPECT_EQ(ReadWholeFile(file.path), "written") << file.path;
        }
    }
    EXPECT_TRUE(std::filesystem::is_directory(notAFile));
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
}

/** A console that announces itself and asks whether it is compatible, and never logs in; null when not admitted. */
std::unique_ptr<RawTcpClient> IdleConsole(uint32_t address = 0, uint32_t localAddress = 0)
{
    auto client = std::make_unique<RawTcpClient>();
    if (!client->Connect(1000, address, localAddress))
        return nullptr;
    // Once the answer came, the server holds the session as not logged in.
    client->Send(IdentityFrame(APPLICATION_ID, APP_ID_PEMBERLY, 0x56100001));
    client->Send(IdentityFrame(APPLICATION_COMPATIBILITY_REQUEST, APP_ID_PEMBERLY, 0x56100001));
    if (ReadFrame(*client, 10000).id != APPLICATION_COMPATIBILITY_RESPONSE)
        return nullptr;
    return client;
}

/** A keep-alive from each console, which keeps it from the 3.5 s silence time-out but not from its login deadline. */
void KeepAlive(const std::vector<std::unique_ptr<RawTcpClient>>& consoles)
{
    for (const auto& console : consoles)
        console->Send(Frame(KEEP_ALIVE_MESSAGE_ID, 0));
}

/**
 * Idle consoles from 127.0.0.1, all announced before any answer is read, so that the server holds
 * them at once however slowly it answers: each would be closed 5 s after its application ID. They
 * send keep-alives meanwhile, lest a silent one be closed first. Empty when one was not answered.
 */
std::vector<std::unique_ptr<RawTcpClient>> IdleConsoles(int count)
{
    std::vector<std::unique_ptr<RawTcpClient>> consoles;
    for (int i = 0; i < count; ++i) {
        consoles.push_back(std::make_unique<RawTcpClient>());
        if (!consoles.back()->Connect(1000))
            return {};
        consoles.back()->Send(IdentityFrame(APPLICATION_ID, APP_ID_PEMBERLY, 0x56100001));
        consoles.back()->Send(IdentityFrame(APPLICATION_COMPATIBILITY_REQUEST, APP_ID_PEMBERLY, 0x56100001));
        if (i % 64 == 63)
            KeepAlive(consoles);
    }
    for (int i = 0; i < count; ++i) {
        if (ReadFrame(*consoles[i], 10000).id != APPLICATION_COMPATIBILITY_RESPONSE)
            return {};
        if (i % 64 == 63)
            KeepAlive(consoles);
    }
    return consoles;
}

TEST(ProgramTest, PeersThatDoNotLogInAreCappedPerAddressAndClosedAtTheirDeadline)
{
    TempDir dir;
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--folder", dir.Path()}));
    ASSERT_TRUE(server.WaitForErrors(kRunning));
    RawTcpClient probe;
    ASSERT_TRUE(WaitUntil([&] { return probe.Connect(1000); }));
    probe.Close();

    std::vector<std::unique_ptr<RawTcpClient>> idle = IdleConsoles(CSessionAdmission::kUnauthenticatedPerAddress);
    ASSERT_EQ(idle.size(), size_t(CSessionAdmission::kUnauthenticatedPerAddress));
    // One more from the same address takes the place of that address's oldest.
    EXPECT_NE(IdleConsole(), nullptr) << "admitted";
    EXPECT_TRUE(idle[0]->WaitClosed(10000));
    KeepAlive(idle);
    // Another address is still admitted.
    EXPECT_NE(IdleConsole(htonl(0x0AC80001), htonl(0x0AC80002)), nullptr);
    KeepAlive(idle);

    // None of them logs in, though each keeps its connection alive: each is closed once its
    // deadline has passed.
    const int count = int(idle.size());
    int closed = 0;
    for (const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
         closed < count && std::chrono::steady_clock::now() < until;) {
        KeepAlive(idle);
        closed = CountClosed(idle, count, 500);
    }
    EXPECT_EQ(closed, count);
    // Held back for the address after the first.
    EXPECT_TRUE(server.WaitForErrors("Connection closed: no login within 5000 ms of the application ID"));
    EXPECT_NE(IdleConsole(), nullptr) << "the address has its places back";

    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
}

} // namespace
