#include "hallisto/core/application.h"

#include "common/applicationmessages.h"
#include "common/debuglog.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/core/failover/failoverthread.h"
#include "hallisto/core/mainwindow.h"
#include "platform/diskspace.h"
#include "platform/networkaddresses.h"
#include "support/debugcapture.h"
#include "support/fastclock.h"
#include "support/inprocessserver.h"
#include "support/rawtcpclient.h"
#include "support/testserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <regex>

namespace {

// One second of the server passes in 50 ms.
constexpr uint64_t kClockFactor = 20;
/** IP_PORT_FOR_PRIMARY_SERVER_AUDIO of a new configuration. */
constexpr uint16_t kDefaultAudioPort = 1000;

class FakeDiskSpace : public IDiskSpaceSource {
public:
    FakeDiskSpace() { SetDiskSpaceSource(this); }
    ~FakeDiskSpace() override { SetDiskSpaceSource(nullptr); }
    int GetFreeBytes(const std::string&, uint64_t& bytes) override
    {
        bytes = m_bytes.load();
        m_queries.fetch_add(1);
        return 0;
    }
    std::atomic<uint64_t> m_bytes{5000000000};
    std::atomic<int> m_queries{0};
};

class NoNetworkCards : public INetworkAddressSource {
public:
    NoNetworkCards() { SetNetworkAddressSource(this); }
    ~NoNetworkCards() override { SetNetworkAddressSource(nullptr); }
    int QueryIpv4Addresses(std::vector<uint32_t>& addresses) override
    {
        addresses.clear();
        return 0;
    }
};

void WriteDebugFilterFile(const std::string& path, uint32_t word)
{
    std::string bytes(8, '\0');
    const uint32_t count = 1;
    std::memcpy(bytes.data(), &count, 4);
    std::memcpy(bytes.data() + 4, &word, 4);
    WriteWholeFile(path, bytes);
}

/** Every fragment occurs, in this order, in the lines from `from` on; the index after the last. */
int ExpectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& fragments, int from = 0)
{
    for (const auto& fragment : fragments) {
        const int at = FindLine(lines, fragment, from);
        EXPECT_GE(at, 0) << "missing after line " << from << ": " << fragment;
        if (at < 0)
            return from;
        from = at + 1;
    }
    return from;
}

int CountLines(const std::vector<std::string>& lines, const std::string& fragment)
{
    int count = 0;
    for (int at = FindLine(lines, fragment); at >= 0; at = FindLine(lines, fragment, at + 1))
        ++count;
    return count;
}

// The receive-buffering thread announces its port from its own thread, at a moment of its own.
const std::vector<std::string> kStartOrder = {
    "[-]: Audio Receive Buffering threads started...",
    "[-]: Kelvo Trunking thread started",
    "[-]: Kelvo Telephone Interface thread started",
    "[-]: Delec Trunking thread started",
    "[-]: SIP Server thread started",
    "[-]: Kurento Server thread start initiated ...",
    "[-]: Kurento Server Thread started.",
};

const std::vector<std::string> kStopOrder = {
    "[-] Stopping Server Threads...",
    "[-]: Kurento Server thread stop initiated ...",
    "[-]: Kurento Server Thread stopped.",
    "[-]: Web Server thread stop initiated ...",
    "[-]: Web Server Thread stop complete.",
    "[-]: Web Socket thread stop initiated ...",
    "[-]: Web Socket Thread stop complete.",
    "[-] Client and System Admin Listening thread stopped",
    "[-]: SIP Server Thread stop initiated ...",
    "[-]: SIP Server Thread stop complete.",
    "[Delec] Trunking Thread Stopped",
    "Kelvo Telephone Interface Thread Stopped",
    "Kelvo Trunking Thread Stopped",
    "[-]: Audio Receive Buffering threads stop initiated ...",
    "[Audio]: Audio Connection thread stopped.",
    "[-]: Audio Receive Buffering threads stop complete.",
    "[-]: Audio Mix Thread stopped.",
    "[-] All Threads stopped!!!",
};

class ApplicationTest : public ::testing::Test {
protected:
    std::vector<std::string> Debug() const { return m_debug.Lines(); }
    bool WaitForDebug(const std::string& fragment, size_t count = 1, uint32_t timeoutMs = 60000)
    {
        return WaitUntil([&] { return m_debug.Count(fragment) >= count; }, timeoutMs);
    }

    FastClock m_clock{kClockFactor};
    DebugCapture m_debug;
    InProcessServer m_server;
};

TEST_F(ApplicationTest, EmptyFolderStartsAndStopsTheServicesInOrder)
{
    // Everything printed, the informational lines too.
    WriteDebugFilterFile(m_server.File("DebugFilter.bin"), 0x7FFFFFFF);
    m_server.Start();
    ASSERT_TRUE(m_server.WaitUntilRunning());
    EXPECT_TRUE(IsPrimaryServer());
    EXPECT_EQ(GetAudioMixSampleRate(), 32000u);
    EXPECT_EQ(GetAudioMixSamplesPer10Ms(), 320u);
    EXPECT_EQ(GetApplication().GetStatus(), CApplication::STATUS_RUNNING);

    const std::vector<std::string> activityLogs = ListFiles(m_server.File("Activity Logs"));
    ASSERT_EQ(activityLogs.size(), 1u);
    EXPECT_TRUE(std::regex_search(activityLogs[0], std::regex(R"(/Activity_Log_\d{4}-\d\d-\d\d_\d\d-\d\d\.txt$)")));
    EXPECT_EQ(ReadWholeFile(activityLogs[0]).substr(0, 2), "\xFF\xFE");
    const std::string activity = ReadUtf16File(activityLogs[0]);
    EXPECT_NE(activity.find(" - Orvel Hallisto version:  " + ServerSoftwareVersion().Format() + "\r\n"), std::string::npos);
    // The default configuration was written at the start.
    EXPECT_EQ(ReadWholeFile(m_server.File("SystemConfiguration.txt")).substr(0, 2), "\xFF\xFE");
    EXPECT_EQ(ReadUtf16File(m_server.File("SystemConfiguration.txt")).substr(0, 18), "[FILE_INFORMATION]");
    EXPECT_NE(activity.find(" - Server configuration file:  \"" + m_server.File("SystemConfiguration.txt") +
                            "\" ...  # of Configured Users: 0, System Audio Sample Rate: 32 KHz \r\n"),
              std::string::npos);

    // The data port takes connections; an application it has no handler for gets keep-alives
    // until its time to name a known application has passed, then it is closed.
    RawTcpClient client;
    ASSERT_TRUE(WaitUntil([&] { return client.Connect(1000); }));
    ASSERT_TRUE(client.Send(IdentityFrame(APPLICATION_ID, 0x12345678, ServerSoftwareVersion().Pack())));
    const auto connected = std::chrono::steady_clock::now();
    uint16_t id = 0;
    while ((id = ReadFrame(client, 30000).id) == 0xFFFF) {
    }
    EXPECT_EQ(id, 0) << "nothing but keep-alives";
    EXPECT_LT(std::chrono::steady_clock::now() - connected, std::chrono::seconds(30)) << "closed";
    client.Close();

    // A change shortly before the stop is saved by the stop.
    GetConfigurationData()->ScheduleSave(600000);
    m_server.Stop();
    EXPECT_EQ(GetApplication().GetStatus(), CApplication::STATUS_ENDED);

    const std::vector<std::string> lines = Debug();
    int at = ExpectInOrder(lines, {"[Failover]: Primary Failover Thread started", "Server configuration file:"});
    ExpectInOrder(lines, {"Server ready for Orvel connections ... 10.200.0.1:" + std::to_string(kDefaultAudioPort)}, at);
    at = ExpectInOrder(lines, kStartOrder, at);
    at = ExpectInOrder(lines, kStopOrder, at);
    ExpectInOrder(lines, {"Configuration data file updating ...", "[Failover]: Primary Failover Thread stopped",
                          "[Failover]: Thread Stopped", "Orvel Hallisto System shutdown complete."},
                  at);
    EXPECT_NE(m_server.PaneLines().back().find(" - Orvel Hallisto System shutdown complete."), std::string::npos);

    // The debug-log file holds the same lines.
    const std::vector<std::string> debugLogs = ListFiles(m_server.File("Debug Logs"));
    ASSERT_EQ(debugLogs.size(), 1u);
    const std::string debugLog = ReadUtf16File(debugLogs[0]);
    const size_t started = debugLog.find("[-]: Kurento Server Thread started.");
    EXPECT_NE(started, std::string::npos);
    EXPECT_GT(debugLog.find("[-] All Threads stopped!!!"), started);
}

TEST_F(ApplicationTest, PrimaryTakesTheFirstUsableAddressAndSavesItWhenDue)
{
    m_server.Start();
    ASSERT_TRUE(m_server.WaitUntilRunning());
    EXPECT_EQ(GetApplication().GetLocalServerAddressText(), "10.200.0.1");
    EXPECT_EQ(std::string(GetConfigurationData()->GetPrimaryServerIpAddressText()), "10.200.0.1");
    // The address change is saved by the deferred save, 10 s after start-up, while running.
    ASSERT_TRUE(WaitForDebug("Configuration data file updating ..."));
    EXPECT_EQ(m_debug.Count("[-] Stopping Server Threads..."), 0u);
    EXPECT_FALSE(GetConfigurationData()->IsSavePending());
}

TEST_F(ApplicationTest, RestartRequestStopsTheServicesAndStartsAgainAfterTheDelays)
{
    WriteDebugFilterFile(m_server.File("DebugFilter.bin"), 0x7FFFFFFF);
    m_server.Start();
    ASSERT_TRUE(m_server.WaitUntilRunning());
    const uint64_t requested = m_clock.NowMs64();
    GetApplication().RequestRestart(1000);

    ASSERT_TRUE(WaitForDebug("[-] Stopping Server Threads..."));
    const uint64_t stopping = m_clock.NowMs64();
    EXPECT_GE(stopping - requested, 1000u);
    ASSERT_TRUE(WaitForDebug("[Failover]: Thread Stopped"));
    EXPECT_EQ(GetApplication().GetStatus(), CApplication::STATUS_STOPPING);

    // The case sees each line some time after it is written, so the delays are measured from the
    // request, before both: 1 s before the stop, then 5 s before the start.
    ASSERT_TRUE(WaitForDebug("Orvel Hallisto version:", 2));
    EXPECT_GE(m_clock.NowMs64() - requested, 6000u);
    ASSERT_TRUE(WaitForDebug("[-]: Kurento Server Thread started.", 2));
    EXPECT_FALSE(GetApplication().IsRestartRequested());

    // The whole start-up ran again: network, logs, failover thread, services.
    const std::vector<std::string> lines = Debug();
    int at = ExpectInOrder(lines, kStopOrder, FindLine(lines, "[-] Stopping Server Threads..."));
    at = ExpectInOrder(lines, {"[Failover]: Thread Stopped", "Orvel Hallisto version:", "[Failover]: Primary Failover Thread started"}, at);
    ExpectInOrder(lines, kStartOrder, at);
    EXPECT_EQ(CountLines(lines, "System shutdown complete."), 0);
}

TEST_F(ApplicationTest, DiskGuardStopsAndResumesFileLoggingOnce)
{
    FakeDiskSpace disk;
    m_server.Start();
    ASSERT_TRUE(m_server.WaitUntilRunning());

    // The first running turn measures the disk; after it, the disk is measured when the logs have
    // written another step, not on a timer. (On a busy machine the mixer's own lines may write a
    // step meanwhile: then the disk was measured for them, and logging stops at once.)
    ASSERT_TRUE(WaitUntil([&] { return disk.m_queries.load() > 0 && IsFileLogging(); }));
    const int queries = disk.m_queries.load();
    disk.m_bytes = 99999999;
    SleepMs(300);
    if (disk.m_queries.load() == queries) {
        EXPECT_TRUE(IsFileLogging()) << "measured on no step";
    }
    // Lines are cut to the log's length: the logs write at least 100 bytes for each (UTF-16).
    const std::string line(100, 'x');
    for (uint64_t written = 0; written <= CApplication::kDiskCheckStepBytes; written += 100)
        WriteLogLine("%s", line);
    ASSERT_TRUE(WaitForDebug("WARNING: Debug Log output to file disabled due to insufficient disk space!"));
    disk.m_bytes = 500000000; // between the marks: nothing changes
    SleepMs(300);
    EXPECT_FALSE(IsFileLogging());
    WriteLogLine("while logging is off");

    disk.m_bytes = 1000000001;
    ASSERT_TRUE(WaitForDebug("Debug Log output to file enabled!"));
    SleepMs(300);
    EXPECT_TRUE(IsFileLogging());
    m_server.Stop();

    const std::vector<std::string> lines = Debug();
    EXPECT_EQ(CountLines(lines, "WARNING: Activity Log output to file disabled due to insufficient disk space!"), 1);
    EXPECT_EQ(CountLines(lines, "WARNING: Debug Log output to file disabled due to insufficient disk space!"), 1);
    EXPECT_EQ(CountLines(lines, "Activity Log output to file enabled!"), 1);
    EXPECT_EQ(CountLines(lines, "Debug Log output to file enabled!"), 1);

    // The warning reaches the file; what follows while logging is off does not.
    const std::string activity = ReadUtf16File(ListFiles(m_server.File("Activity Logs")).at(0));
    EXPECT_NE(activity.find("WARNING: Activity Log output to file disabled"), std::string::npos);
    EXPECT_EQ(activity.find("while logging is off"), std::string::npos);
    EXPECT_NE(activity.find("Activity Log output to file enabled!"), std::string::npos);
    const std::string debugLog = ReadUtf16File(ListFiles(m_server.File("Debug Logs")).back());
    EXPECT_NE(debugLog.find("Debug Log output to file enabled!"), std::string::npos);
}

TEST_F(ApplicationTest, ChangedDebugFilterFileIsLoadedOnceAtACheck)
{
    m_server.Start();
    ASSERT_TRUE(m_server.WaitUntilRunning());
    TakeDebugFilterChanged();
    ASSERT_FALSE(GetDebugFilter().PassesDetail(0x12345));
    // The first check of a run only records the file's time: a file written before it is the
    // starting point, so it is written again until a check has seen it change.
    ASSERT_TRUE(WaitUntil([&] {
        WriteDebugFilterFile(m_server.File("DebugFilter.bin"), 0x7FFFFFFF);
        return WaitUntil([] { return GetDebugFilter().PassesDetail(0x12345); }, 10000);
    }, 60000));
    EXPECT_EQ(m_debug.Count("Debug Filter file has changed ... re-loading."), 1u);
}

// On the real clock: the thread's turns are counted while the server is idle.
TEST(ApplicationSleepTest, IdleServerDoesNotTurnAndAChangedDebugFilterFileWakesIt)
{
    DebugCapture debug;
    InProcessServer server;
    server.Start();
    ASSERT_TRUE(server.WaitUntilRunning());
    // The first running turn has looked at the filter file (and only recorded its time).
    ASSERT_TRUE(WaitUntil([] { return GetApplication().GetTurnCount() >= 1; }));
    const uint64_t idleStart = GetApplication().GetTurnCount();
    SleepMs(1000);
    // Ten turns a second when it looked on a timer; the configuration's first save is due 10 s after
    // the start. A busy machine may still be ending the start's last turns.
    EXPECT_LE(GetApplication().GetTurnCount() - idleStart, 3u);

    ASSERT_FALSE(GetDebugFilter().PassesDetail(0x12345));
    const uint64_t written = GetApplication().GetTurnCount();
    WriteDebugFilterFile(server.File("DebugFilter.bin"), 0x7FFFFFFF);
    // Loaded when its check allows (5 s after the last): the change, that deadline and what else falls
    // due meanwhile on a busy machine (the configuration's first save) are the only turns, where a
    // look on a timer would make tens.
    ASSERT_TRUE(WaitUntil([] { return GetDebugFilter().PassesDetail(0x12345); }, 30000));
    EXPECT_LE(GetApplication().GetTurnCount() - written, 10u);
    EXPECT_EQ(debug.Count("Debug Filter file has changed ... re-loading."), 1u);
    server.Stop();
}

TEST_F(ApplicationTest, ArchiveCopyIsMadeAfterTheArchiveIntervalHasPassed)
{
    m_server.Start();
    ASSERT_TRUE(m_server.WaitUntilRunning());
    SleepMs(200);
    auto* configuration = static_cast<CConfigurationDataFile*>(GetConfigurationData());
    const std::string archive = m_server.File("Configuration Archive");
    EXPECT_FALSE(configuration->IsArchivePending());
    EXPECT_TRUE(ListFiles(archive).empty());
    // A copy is written under a ".part" name first; only the finished copy counts.
    auto copies = [&] {
        std::vector<std::string> done;
        for (const std::string& file : ListFiles(archive))
            if (!file.ends_with(".part"))
                done.push_back(file);
        return done;
    };
    m_clock.Advance(24ull * 3600 * 1000);
    // The save that falls due at the same time may already have made the copy.
    ASSERT_TRUE(WaitUntil([&] { return configuration->IsArchivePending() || !copies().empty(); }));
    configuration->ScheduleSave(0);
    ASSERT_TRUE(WaitUntil([&] { return copies().size() == 1; }));
    const std::string copy = ReadWholeFile(copies()[0]);
    EXPECT_EQ(copy.substr(0, 4), std::string("\xFF\xFE[\0", 4));
    m_server.Stop();
}

TEST_F(ApplicationTest, SecondaryReadsNeitherCatalogueNorConfigurationAndWaitsForThePrimary)
{
    m_server.SetRegistryDword("FailoverLocalServerState", 2);
    m_server.Start();
    ASSERT_TRUE(WaitForDebug("[Failover]: Secondary Failover Thread started"));
    SleepMs(500); // 10 s of the server
    EXPECT_FALSE(IsPrimaryServer());
    EXPECT_EQ(GetFailoverThread()->GetLocalState(), FAILOVER_STATE_UNCONFIGURED);
    EXPECT_EQ(GetApplication().GetLocalServerAddressText(), "10.200.0.1");
    m_server.Stop();

    const std::vector<std::string> lines = Debug();
    EXPECT_EQ(CountLines(lines, "Application Update file"), 0);
    EXPECT_EQ(CountLines(lines, "SystemConfiguration.txt"), 0);
    EXPECT_EQ(CountLines(lines, "[-] Stopping Server Threads..."), 0);
    uint32_t state = 0;
    ASSERT_TRUE(m_server.GetRegistryDword("FailoverLocalServerState", state));
    EXPECT_EQ(state, 1u);
}

TEST_F(ApplicationTest, WithoutNetworkCardTheStartUpWaitsAndStillStops)
{
    NoNetworkCards none;
    m_server.Start();
    ASSERT_TRUE(WaitUntil([&] { return CountLines(m_server.PaneLines(), "ERROR: No network card detected.") >= 3; }));
    m_server.Stop();
    EXPECT_EQ(GetApplication().GetStatus(), CApplication::STATUS_ENDED);
    const std::vector<std::string> pane = m_server.PaneLines();
    EXPECT_EQ(CountLines(pane, "Hallisto version:"), 0);
    EXPECT_NE(pane.back().find("Orvel Hallisto System shutdown complete."), std::string::npos);
}

} // namespace
