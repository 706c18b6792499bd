// The video application's supervision: the prepared folder, the start of the script as a hidden
// child, its restart when it dies or when asked, the preparation faults, and the end of the child
// with the server.

#include "hallisto/config/configurationdata.h"
#include "hallisto/config/configurationdatafile.h"
#include "hallisto/media/video/kurentothread.h"
#include "platform/clock.h"
#include "support/debugcapture.h"
#include "support/fastclock.h"
#include "support/inprocessserver.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uint64_t kClockFactor = 10;
constexpr const char* kHost = "media.example";
constexpr const char* kReady = "Server ready for Video Application Server connections ... IP Address: 10.200.0.1:";
constexpr const char* kTerminated = "***ERROR *** Video Application Server unexpectedly terminated!";
constexpr const char* kMissingCertificate = "***ERROR*** Cannot start Video Application Server due to missing SSL Certficate";
constexpr const char* kMissingKey = "***ERROR*** Cannot start Video Application Server due to missing SSL Private Key";

// Records what it was given, then idles until it is ended.
constexpr const char* kStubScript = R"(const fs = require('fs');
const config = JSON.parse(fs.readFileSync('KurentoConfig.json', 'utf8'));
const record = { pid: process.pid, cwd: process.cwd(), argv: process.argv.slice(1), config: config };
fs.writeFileSync('record.tmp', JSON.stringify(record));
fs.renameSync('record.tmp', 'record.json');
setInterval(() => {}, 1000);
)";

std::string WorkingFolder(const std::string& programFolder)
{
    return programFolder + "/Web Resources/Kurento";
}

void WriteStub(const std::string& programFolder)
{
    std::filesystem::create_directories(WorkingFolder(programFolder));
    WriteWholeFile(WorkingFolder(programFolder) + "/kurentoNodeServer.js", kStubScript);
}

void PlaceCertificate(const std::string& programFolder, const std::string& text)
{
    std::filesystem::create_directories(programFolder + "/SSL Certificates");
    WriteWholeFile(programFolder + "/SSL Certificates/server-crt.pem", text);
}

void PlaceKey(const std::string& programFolder, const std::string& text)
{
    std::filesystem::create_directories(programFolder + "/SSL Certificates");
    WriteWholeFile(programFolder + "/SSL Certificates/server-private.pem", text);
}

/** What the stub recorded at its start; null when it has not written its record. */
Json::Value ReadRecord(const std::string& programFolder)
{
    Json::Value record;
    std::ifstream in(WorkingFolder(programFolder) + "/record.json");
    if (!in || !Json::parseFromStream(Json::CharReaderBuilder(), in, &record, nullptr))
        return Json::Value();
    return record;
}

/** The PID of a stub started after `previous`; 0 after the timeout. */
int WaitForStub(const std::string& programFolder, int previous = 0)
{
    int pid = 0;
    WaitUntil([&] {
        const Json::Value record = ReadRecord(programFolder);
        pid = record.isObject() ? record["pid"].asInt() : 0;
        return pid != 0 && pid != previous;
    });
    return pid != previous ? pid : 0;
}

/** The process has ended and been reaped (a zombie still answers signal 0). */
bool IsGone(int pid)
{
    return kill(pid, 0) != 0 && errno == ESRCH;
}

unsigned ModeOf(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 ? unsigned(st.st_mode & 07777) : 0;
}

class VideoTest : public ::testing::Test {
protected:
    void StartServer()
    {
        m_server.Start();
        ASSERT_TRUE(m_server.WaitUntilRunning());
    }
    /** Sets the host as a console's change does; the thread starts the script on its next turn. */
    static void SetHost(const char* host) { GetConfigurationData()->SetVideoMediaServerHostName(host); }
    bool WaitForDebug(const std::string& fragment, size_t count = 1)
    {
        return WaitUntil([&] { return m_debug.Count(fragment) >= count; });
    }
    /** Clock time at which the fragment was printed for the count-th time (seen within 1 ms of real time). */
    uint64_t ClockWhenPrinted(const std::string& fragment, size_t count)
    {
        EXPECT_TRUE(WaitForDebug(fragment, count)) << fragment;
        return MonotonicMs64();
    }
    /** Lets `ms` of the server's clock pass: a number of the thread's turns. */
    static void LetClockPass(uint64_t ms)
    {
        const uint64_t due = MonotonicMs64() + ms;
        WaitUntil([&] { return MonotonicMs64() >= due; });
    }

    FastClock m_clock{kClockFactor};
    DebugCapture m_debug;
    InProcessServer m_server;
};

TEST_F(VideoTest, PreparesTheFolderStartsTheScriptAndRestartsItWhenItDiesOrWhenAsked)
{
    const std::string folder = m_server.Folder();
    WriteStub(folder);
    PlaceCertificate(folder, "certificate one\n");
    PlaceKey(folder, "private key one\n");
    StartServer();
    SetHost(kHost);

    const int first = WaitForStub(folder);
    ASSERT_NE(first, 0);
    const Json::Value record = ReadRecord(folder);
    // All three ports 0: the defaults, the media server's secure port 8433 rather than 8443.
    Json::Value expected(Json::objectValue);
    expected["IP_PORT_FOR_VIDEO_APPLICATION_SERVER_WSS"] = 8443;
    expected["HOSTNAME_FOR_VIDEO_MEDIA_SERVER"] = kHost;
    expected["IP_PORT_FOR_VIDEO_MEDIA_SERVER_WS"] = 8888;
    expected["IP_PORT_FOR_VIDEO_MEDIA_SERVER_WSS"] = 8433;
    EXPECT_EQ(record["config"], expected);
    EXPECT_EQ(record["cwd"].asString(), std::filesystem::canonical(WorkingFolder(folder)).string());
    EXPECT_EQ(record["argv"].size(), 1u);
    EXPECT_EQ(std::filesystem::path(record["argv"][0].asString()).filename(), "kurentoNodeServer.js");
    const std::string keys = WorkingFolder(folder) + "/Keys";
    EXPECT_EQ(ReadWholeFile(keys + "/server.crt"), "certificate one\n");
    EXPECT_EQ(ReadWholeFile(keys + "/server.key"), "private key one\n");
    EXPECT_EQ(ModeOf(keys + "/server.key"), 0600u);
    EXPECT_EQ(ModeOf(keys), 0700u);
    EXPECT_TRUE(WaitForDebug(std::string(kReady) + "8443"));
    // The child runs in a process group of its own.
    EXPECT_EQ(getpgid(first), first);

    // A changed setting is taken by the next start, whatever caused it.
    GetConfigurationData()->SetVideoMediaServerWsPort(9888);
    PlaceKey(folder, "private key two\n");
    // The pause, then a start: at real speed the start's own time, however busy the machine, stays
    // well within a second pause.
    m_clock.SetFactor(1);
    kill(first, SIGKILL);
    const uint64_t died = ClockWhenPrinted(kTerminated, 1);
    const uint64_t ready = ClockWhenPrinted(kReady, 2);
    m_clock.SetFactor(kClockFactor);
    EXPECT_GE(ready - died, CKurentoThread::kRestartPauseMs);
    EXPECT_LT(ready - died, 2 * CKurentoThread::kRestartPauseMs);
    const int second = WaitForStub(folder, first);
    ASSERT_NE(second, 0);
    EXPECT_EQ(ReadRecord(folder)["config"]["IP_PORT_FOR_VIDEO_MEDIA_SERVER_WS"].asInt(), 9888);
    EXPECT_EQ(ReadWholeFile(keys + "/server.key"), "private key two\n");
    EXPECT_TRUE(IsGone(first)) << "the killed script was reaped";

    // The system-settings change of video values: the setters, then the thread's restart.
    GetConfigurationData()->SetVideoMediaServerHostName("other.example");
    GetConfigurationData()->SetVideoApplicationServerWssPort(9443);
    GetKurentoThread().RequestRestart();
    const int third = WaitForStub(folder, second);
    ASSERT_NE(third, 0);
    EXPECT_TRUE(IsGone(second));
    const Json::Value config = ReadRecord(folder)["config"];
    EXPECT_EQ(config["HOSTNAME_FOR_VIDEO_MEDIA_SERVER"].asString(), "other.example");
    EXPECT_EQ(config["IP_PORT_FOR_VIDEO_APPLICATION_SERVER_WSS"].asInt(), 9443);
    EXPECT_TRUE(WaitForDebug(std::string(kReady) + "9443"));
    EXPECT_EQ(m_debug.Count(kTerminated), 1u) << "a requested restart is no termination";

    m_server.Stop();
    EXPECT_TRUE(IsGone(third)) << "the server's stop ends and reaps the script";
}

TEST_F(VideoTest, PreparationFaultsAreReportedOnceAndNothingStartsUntilMended)
{
    const std::string folder = m_server.Folder();
    // The configuration file cannot be replaced: a folder stands in its place.
    const std::string blocker = WorkingFolder(folder) + "/KurentoConfig.json";
    std::filesystem::create_directories(blocker);
    StartServer();
    std::filesystem::remove(folder + "/SSL Certificates/server-crt.pem");
    std::filesystem::remove(folder + "/SSL Certificates/server-private.pem");
    SetHost(kHost);

    const std::string configFault = "***ERROR*** Cannot start Video Application Server due to configuration file failure";
    ASSERT_TRUE(WaitForDebug(configFault));
    LetClockPass(20 * CKurentoThread::kTurnMs);
    EXPECT_EQ(m_debug.Count(configFault), 1u);
    std::filesystem::remove(blocker);

    // The certificate: reported once however long it is missing.
    ASSERT_TRUE(WaitForDebug(kMissingCertificate));
    LetClockPass(20 * CKurentoThread::kTurnMs);
    EXPECT_EQ(m_debug.Count(kMissingCertificate), 1u);
    // Found, then the key missing on every turn.
    PlaceCertificate(folder, "certificate\n");
    ASSERT_TRUE(WaitForDebug(kMissingKey, 3));
    // Lost again: reported again, once.
    std::filesystem::remove(folder + "/SSL Certificates/server-crt.pem");
    ASSERT_TRUE(WaitForDebug(kMissingCertificate, 2));
    LetClockPass(20 * CKurentoThread::kTurnMs);
    EXPECT_EQ(m_debug.Count(kMissingCertificate), 2u);

    // Keys in place, no script: reported once.
    PlaceCertificate(folder, "certificate\n");
    PlaceKey(folder, "key\n");
    const std::string noScript = "***ERROR*** Cannot start Video Application Server due to missing script";
    ASSERT_TRUE(WaitForDebug(noScript));
    LetClockPass(20 * CKurentoThread::kTurnMs);
    EXPECT_EQ(m_debug.Count(noScript), 1u);
    EXPECT_EQ(m_debug.Count("Server ready for Video Application Server"), 0u);
    EXPECT_EQ(m_debug.Count(kTerminated), 0u);
    EXPECT_EQ(ReadRecord(folder), Json::Value()) << "nothing started";

    WriteStub(folder);
    EXPECT_NE(WaitForStub(folder), 0);
}

/** The server program with a video media server host configured, and the stub in place. */
class VideoProgramTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        auto file = std::make_unique<CConfigurationDataFile>();
        file->SetConfigurationFilePath(m_folder.File("SystemConfiguration.txt"));
        file->SetVideoMediaServerHostName(kHost);
        ASSERT_EQ(file->Write(), 0);
        WriteStub(m_folder.Path());
        PlaceCertificate(m_folder.Path(), "certificate\n");
        PlaceKey(m_folder.Path(), "key\n");
        ASSERT_TRUE(m_server.Start({"--folder", m_folder.Path()}));
        m_pid = WaitForStub(m_folder.Path());
        ASSERT_NE(m_pid, 0);
    }

    TempDir m_folder;
    ServerProcess m_server;
    int m_pid = 0;
};

TEST_F(VideoProgramTest, SigtermOfTheServerEndsTheScriptAndLeavesNoZombie)
{
    m_server.Signal(SIGTERM);
    EXPECT_EQ(m_server.WaitForExit(), 0);
    EXPECT_TRUE(IsGone(m_pid));
    EXPECT_NE(m_server.Errors().find(std::string(kReady) + "8443"), std::string::npos);
}

TEST_F(VideoProgramTest, SigkillOfTheServerEndsTheScriptToo)
{
    m_server.Signal(SIGKILL);
    m_server.WaitForExit();
    EXPECT_TRUE(WaitUntil([&] { return IsGone(m_pid); }));
}

} // namespace
