// The hallisto program itself: options, the foreground run, SIGTERM and SIGHUP.

#include "common/softwareversion.h"
#include "support/rawtcpclient.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"
#include "support/inprocessserver.h"

#include <gtest/gtest.h>

#include <csignal>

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
    // Within 10 s of the start the saved address change is still pending.
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);

    const std::string output = server.Output();
    InOrder(output, {" - Orvel Hallisto version:  ", " - Server configuration file:  \"" + folder + "/SystemConfiguration.txt\"",
                     " - Orvel Hallisto System shutdown complete.\n"});
    InOrder(server.Errors(), {kRunning, "[-] Stopping Server Threads...", "[-] All Threads stopped!!!",
                              "Configuration data file updating ...", "[Failover]: Thread Stopped",
                              "Orvel Hallisto System shutdown complete."});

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

} // namespace
