// The RTSP relay in the running server: a source pulled and relayed to viewers, the viewers'
// fair share of a stream, the teardown of an unwatched pull, the ends of a source and their
// retries, and the stream names and requests it refuses.

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/media/video/dynamicrtspserver.h"
#include "hallisto/media/video/livemediathread.h"
#include "hallisto/media/video/mediastreambuffer.h"
#include "hallisto/media/video/rtspthread.h"
#include "hallisto/media/video/videosourcerecord.h"
#include "hallisto/media/video/viewercheck.h"
#include "platform/clock.h"
#include "support/rtsppeers.h"
#include "support/debugcapture.h"
#include "support/fastclock.h"
#include "support/heldconnections.h"
#include "support/inprocessserver.h"
#include "support/processcpu.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <thread>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kSourceClient = 7;
constexpr int kSourceLabel = 10007;
constexpr int kNoUriClient = 8;
constexpr uint16_t kSourcePort = 9554;
constexpr const char* kStream = "rtsp://10.200.0.1:8554/client_7.sdp";
constexpr const char* kTunnelStream = "rtsph://10.200.0.1:8080/client_7.sdp";
constexpr const char* kStarted = "[Camera 7] Media Stream started ... URL: rtsp://10.200.0.2:9554/test, Video Codec: H264, Audio Codec: PCMU";
constexpr const char* kStopped = "[Camera 7] Media Stream stopped";
constexpr const char* kConnecting = "[Camera 7] Connecting to RTSP Video Source";

/** A DESCRIBE of the stream that never ends: its padding header goes on without a line end. */
std::string HalfSentDescribe(size_t padding)
{
    return "DESCRIBE " + std::string(kStream) + " RTSP/1.0\r\nCSeq: 2\r\nX-Pad: " + std::string(padding, 'a');
}

bool IsOnline(int client)
{
    return GetOnlineClients().Test(uint16_t(client));
}

/** Connections the system dropped from a full listening queue in the test's namespace. */
uint64_t ListenOverflows()
{
    std::ifstream netstat("/proc/net/netstat");
    std::string names, values;
    while (std::getline(netstat, names) && std::getline(netstat, values)) {
        if (names.rfind("TcpExt:", 0) != 0)
            continue;
        std::istringstream name(names), value(values);
        std::string field, figure;
        while (name >> field && value >> figure)
            if (field == "ListenOverflows")
                return std::stoull(figure);
    }
    return 0;
}

/** Peer addresses 10.200.0.<first> up to <end>, those that could be added to the namespace. */
std::vector<std::string> PeerAddresses(int first, int end)
{
    std::vector<std::string> addresses;
    for (int host = first; host < end; ++host)
        if (const std::string address = "10.200.0." + std::to_string(host); AddPeerAddress(address))
            addresses.push_back(address);
    return addresses;
}

/** The program relaying from its folder (client 7's source offline) at the open-file limit, until its RTSP port is ready. */
bool StartRelayProgram(ServerProcess& server, const TempDir& folder, rlim_t openFiles)
{
    WriteRtspRelayConfiguration(folder.File("SystemConfiguration.txt"));
    server.SetOpenFiles(openFiles);
    // Started when its web server, the last to start, is ready: a case that counts descriptors counts none of its.
    return server.Start({"--folder", folder.Path(), "--rtsp-relay"}) &&
           server.WaitForOutput("Server ready for RTSP connections ... Port: 10.200.0.1:8554") &&
           server.WaitForOutput("Server ready for HTTP connections");
}

/** The in-process server relaying, its configuration written first. */
class RtspRelayTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        WriteRtspRelayConfiguration(m_server.File("SystemConfiguration.txt"));
        SetRtspRelayEnabled(true);
    }
    void TearDown() override
    {
        // What the relay said, for a failure's reader.
        if (HasFailure())
            for (const std::string& line : m_debug.Lines())
                if (line.find("RTSP") != std::string::npos || line.find("Media") != std::string::npos || line.find("Buffer") != std::string::npos ||
                    line.find("Camera") != std::string::npos)
                    std::printf("%s", line.c_str());
        m_server.Stop();
        SetRtspRelayEnabled(false);
        CLiveMediaThread::SetReclaimSeconds(0);
        CLiveMediaThread::SetUnplayedViewerMs(0);
    }
    void StartServer()
    {
        m_server.Start();
        ASSERT_TRUE(m_server.WaitUntilRunning());
    }
    /** The source serving and the server relaying it, each viewer given unplayedMs to play; the source's record. */
    VideoSourceRecord* StartRelaying(unsigned unplayedMs)
    {
        m_source = std::make_unique<RtspTestSource>("10.200.0.2", kSourcePort);
        if (!m_source->Start())
            return nullptr;
        CLiveMediaThread::SetUnplayedViewerMs(unplayedMs);
        StartServer();
        return WaitForLog(kStarted) ? FindVideoSourceRecord(kSourceClient) : nullptr;
    }
    /** Log lines reach the debug log too. */
    bool WaitForLog(const std::string& fragment, int count = 1, uint32_t timeoutMs = 30000)
    {
        return WaitUntil([&] { return Count(fragment) >= count; }, timeoutMs);
    }
    int Count(const std::string& fragment) const { return int(m_debug.Count(fragment)); }

    /** A clock for the relay's checks that outlives the server. */
    void UseFastClock(uint64_t factor) { m_clock = std::make_unique<FastClock>(factor); }

    std::unique_ptr<FastClock> m_clock;
    DebugCapture m_debug;
    InProcessServer m_server;
    std::unique_ptr<RtspTestSource> m_source;
};

TEST_F(RtspRelayTest, TwoViewersGetTheToneAndThePictureAlsoThroughTheTunnel)
{
    RtspTestSource source("10.200.0.2", kSourcePort);
    ASSERT_TRUE(source.Start());
    // The viewers that only ask keep their places however long asking for fifty takes.
    CLiveMediaThread::SetUnplayedViewerMs(600000);
    StartServer();
    ASSERT_TRUE(WaitForLog(kStarted));
    EXPECT_TRUE(WaitUntil([] { return IsOnline(kSourceClient); }));
    EXPECT_FALSE(IsOnline(kNoUriClient)) << "a source without a URI stays offline";

    RtspTestViewer direct(kStream);
    RtspTestViewer tunnelled(kTunnelStream);
    for (RtspTestViewer* viewer : {&direct, &tunnelled}) {
        EXPECT_TRUE(WaitUntil([&] { return viewer->DecodedVideoFrames() >= 25 && viewer->AudioSamples() >= 8000; }, 20000));
        EXPECT_NEAR(viewer->AudioFrequency(), RtspTestSource::kToneHz, 20.0);
        EXPECT_FALSE(viewer->Failed());
    }
    // One session for the name, each viewer with media of its own.
    EXPECT_EQ(Count("addServerMediaSesstion ... client_7.sdp"), 1);
    EXPECT_EQ(Count("Requesting Media Stream from 'Camera 7'"), 1);
    EXPECT_EQ(Count("Registered Video Stream Queue"), 2);

    // Fifty viewers at most, from four addresses here: a described stream holds its viewer's
    // queues while the connection stays open (for a while).
    for (const char* address : {"10.200.0.3", "10.200.0.4"})
        ASSERT_EQ(std::system((std::string("ip addr replace ") + address + "/24 dev veth1").c_str()), 0);
    const std::string describe = std::string("DESCRIBE ") + kStream + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
    std::vector<std::unique_ptr<RtspConnection>> described;
    for (int viewer = 3; viewer <= CMediaStreamBuffer::kMaxQueues; ++viewer) {
        described.push_back(std::make_unique<RtspConnection>(8554, viewer % 2 ? "10.200.0.2" : "10.200.0.3"));
        ASSERT_EQ(described.back()->Request(describe), "RTSP/1.0 200 OK") << "viewer " << viewer;
    }
    VideoSourceRecord* record = FindVideoSourceRecord(kSourceClient);
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->video.GetQueueCount(), CMediaStreamBuffer::kMaxQueues);
    // A 51st is served by ending the oldest viewer of the addresses holding most (of two holding as
    // many, the one that took a place last). The viewers that play, from an address holding few,
    // still get their frames.
    described.push_back(std::make_unique<RtspConnection>(8554, "10.200.0.4"));
    EXPECT_EQ(described.back()->Request(describe), "RTSP/1.0 200 OK");
    EXPECT_EQ(record->viewers.GetEvictions(), 1u);
    EXPECT_EQ(record->viewers.GetInUse("10.200.0.3"), (CMediaStreamBuffer::kMaxQueues - 2) / 2 - 1);
    EXPECT_TRUE(described[1]->WaitClosed(10000)) << "the oldest of them";
    const int frames = direct.DecodedVideoFrames();
    const int tunnelledFrames = tunnelled.DecodedVideoFrames();
    EXPECT_TRUE(WaitUntil([&] {
        return direct.DecodedVideoFrames() >= frames + 25 && tunnelled.DecodedVideoFrames() >= tunnelledFrames + 25;
    }, 20000));
    EXPECT_FALSE(direct.Ended() || tunnelled.Ended());
    described.pop_back();
    // The viewer's audio queue is taken first and may be given back after its video queue.
    EXPECT_TRUE(WaitUntil([&] {
        return record->video.GetQueueCount() < CMediaStreamBuffer::kMaxQueues &&
               record->audio.GetQueueCount() < CMediaStreamBuffer::kMaxQueues;
    }));
    EXPECT_EQ(RtspConnection(8554, "10.200.0.2").Request(describe), "RTSP/1.0 200 OK");
    EXPECT_EQ(Count("addServerMediaSesstion ... client_7.sdp"), 1) << "every request for the name found its session";
    EXPECT_EQ(Count("already at zero"), 0);
    described.clear();

    // A disabled label goes offline.
    GetConfigurationData()->SetLabelDisabled(kSourceLabel, true);
    EXPECT_TRUE(WaitUntil([] { return !IsOnline(kSourceClient); }));
}

TEST_F(RtspRelayTest, ViewersOfOneAddressThatNeverPlayLeaveRoomAndGiveTheirPlacesBack)
{
    // Long enough for every request below to be answered before the first place goes, however busy the machine.
    constexpr unsigned kUnplayedMs = 20000;
    VideoSourceRecord* record = StartRelaying(kUnplayedMs);
    ASSERT_NE(record, nullptr);
    // One address asks for the stream as often as it has queues, sets every other one up too, and
    // plays none: at its share, each newcomer ends its own oldest.
    const std::string describe = std::string("DESCRIBE ") + kStream + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
    const std::string setup = "SETUP rtsp://10.200.0.1:8554/client_7/stream=0 RTSP/1.0\r\nCSeq: 3\r\n"
                              "Transport: RTP/AVP/TCP;unicast;interleaved=0-1\r\n\r\n";
    std::vector<std::unique_ptr<RtspConnection>> idle;
    for (int viewer = 1; viewer <= CMediaStreamBuffer::kMaxQueues; ++viewer) {
        auto connection = std::make_unique<RtspConnection>(8554, "10.200.0.2");
        ASSERT_EQ(connection->Request(describe), "RTSP/1.0 200 OK") << "viewer " << viewer;
        if (viewer % 2) {
            EXPECT_EQ(connection->Request(setup), "RTSP/1.0 200 OK") << "viewer " << viewer;
        }
        idle.push_back(std::move(connection));
    }
    const uint64_t kShare = VideoSourceRecord::kMaxViewersPerAddress;
    EXPECT_EQ(record->viewers.GetEvictions(), CMediaStreamBuffer::kMaxQueues - kShare);
    EXPECT_EQ(record->viewers.GetInUse("10.200.0.2"), int(kShare));

    // Another address plays without ending any of them, and keeps playing past their time.
    RtspTestViewer viewer(kStream);
    EXPECT_TRUE(WaitUntil([&] { return viewer.DecodedVideoFrames() >= 10; }, 20000));
    EXPECT_EQ(record->viewers.GetEvictions(), CMediaStreamBuffer::kMaxQueues - kShare);
    for (const auto& connection : idle)
        EXPECT_TRUE(connection->WaitClosed(int(kUnplayedMs) + 20000)) << "the idle place goes";
    EXPECT_TRUE(WaitUntil([&] { return record->video.GetQueueCount() == 1 && record->audio.GetQueueCount() == 1; }));
    EXPECT_EQ(record->viewers.GetInUse("10.200.0.2"), 0);
    EXPECT_EQ(record->viewers.GetInUse(), 1);
    const int frames = viewer.DecodedVideoFrames();
    EXPECT_TRUE(WaitUntil([&] { return viewer.DecodedVideoFrames() >= frames + 25; }, 20000));
    EXPECT_FALSE(viewer.Failed());
    EXPECT_EQ(RtspConnection(8554, "10.200.0.2").Request(describe), "RTSP/1.0 200 OK") << "the address is served again";
}

std::string DescribeRequest()
{
    return std::string("DESCRIBE ") + kStream + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
}

std::string SetupRequest(const char* transport)
{
    return std::string("SETUP rtsp://10.200.0.1:8554/client_7/stream=0 RTSP/1.0\r\nCSeq: 3\r\nTransport: ") + transport + "\r\n\r\n";
}

TEST_F(RtspRelayTest, ViewersThatLeaveWithoutTeardownTakeTheirSessionsWithThemAndOthersAreServed)
{
    RtspTestSource source("10.200.0.2", kSourcePort);
    ASSERT_TRUE(source.Start());
    StartServer();
    ASSERT_TRUE(WaitForLog(kStarted));

    // One address makes more sessions than the pool holds, each viewer leaving without TEARDOWN.
    int served = 0;
    for (unsigned i = 0; i < DynamicRTSPServer::kMaxViewerSessions + 100; ++i) {
        RtspConnection churn(8554, "10.200.0.2");
        ASSERT_EQ(churn.Request(DescribeRequest()), "RTSP/1.0 200 OK") << i;
        served += churn.Request(SetupRequest("RTP/AVP;unicast;client_port=41000-41001")) == "RTSP/1.0 200 OK" ? 1 : 0;
    }
    EXPECT_GT(served, int(DynamicRTSPServer::kMaxViewerSessions));
    // Gone with their connections, long before their time-out.
    static_assert(DynamicRTSPServer::kSessionTimeoutSeconds * 1000 > 30000);
    EXPECT_TRUE(WaitUntil([] { return DynamicRTSPServer::CountViewerSessions() == 0; }))
        << DynamicRTSPServer::CountViewerSessions() << " sessions left";

    // Another address is served and plays.
    RtspTestViewer viewer(kStream);
    EXPECT_TRUE(WaitUntil([&] { return viewer.DecodedVideoFrames() >= 10; }, 20000));
    EXPECT_FALSE(viewer.Failed());
}

std::string PlayRequest(const std::string& sessionField)
{
    return "PLAY rtsp://10.200.0.1:8554/client_7 RTSP/1.0\r\nCSeq: 4\r\nSession: " +
           sessionField.substr(0, sessionField.find(';')) + "\r\n\r\n";
}

TEST_F(RtspRelayTest, PlayingViewersKeepTheirPlacesPastTheTimeToPlayButTwoAddressesHoldNoStreamAgainstAThird)
{
    constexpr unsigned kUnplayedMs = 3000;
    VideoSourceRecord* record = StartRelaying(kUnplayedMs);
    ASSERT_NE(record, nullptr);
    for (const char* address : {"10.200.0.3", "10.200.0.4"})
        ASSERT_EQ(std::system((std::string("ip addr replace ") + address + "/24 dev veth1").c_str()), 0);

    // Two addresses each play as many viewers of the stream as one address may: every place is taken.
    std::vector<std::unique_ptr<RtspConnection>> playing;
    for (int viewer = 0; viewer < CMediaStreamBuffer::kMaxQueues; ++viewer) {
        auto connection = std::make_unique<RtspConnection>(8554, viewer % 2 ? "10.200.0.3" : "10.200.0.2");
        ASSERT_EQ(connection->Request(DescribeRequest()), "RTSP/1.0 200 OK") << viewer;
        ASSERT_EQ(connection->Request(SetupRequest("RTP/AVP;unicast;client_port=41000-41001")), "RTSP/1.0 200 OK") << viewer;
        ASSERT_EQ(connection->Request(PlayRequest(connection->AnswerField("Session"))), "RTSP/1.0 200 OK") << viewer;
        playing.push_back(std::move(connection));
    }
    // They play: their time to play ends none of them.
    SleepMs(kUnplayedMs + 1000);
    EXPECT_EQ(record->viewers.GetInUse(), CMediaStreamBuffer::kMaxQueues);
    EXPECT_FALSE(playing.back()->WaitClosed(0));

    // A third address is served: the oldest viewer of the one that took a place last goes, played or not.
    RtspConnection third(8554, "10.200.0.4");
    EXPECT_EQ(third.Request(DescribeRequest()), "RTSP/1.0 200 OK");
    EXPECT_TRUE(playing[1]->WaitClosed(10000));
    EXPECT_EQ(record->viewers.GetInUse("10.200.0.3"), VideoSourceRecord::kMaxViewersPerAddress - 1);
    EXPECT_EQ(record->viewers.GetInUse("10.200.0.4"), 1);
}

TEST_F(RtspRelayTest, AViewerThatFallsSilentLosesItsSessionAtTheTimeOutThoughItsConnectionStaysOpen)
{
    constexpr unsigned kReclaimSeconds = 3;
    CLiveMediaThread::SetReclaimSeconds(kReclaimSeconds);
    RtspTestSource source("10.200.0.2", kSourcePort);
    ASSERT_TRUE(source.Start());
    StartServer();
    ASSERT_TRUE(WaitForLog(kStarted));

    // It plays over UDP and then sends neither requests nor reports.
    RtspConnection silent(8554, "10.200.0.2");
    ASSERT_EQ(silent.Request(DescribeRequest()), "RTSP/1.0 200 OK");
    ASSERT_EQ(silent.Request(SetupRequest("RTP/AVP;unicast;client_port=41000-41001")), "RTSP/1.0 200 OK");
    const std::string field = silent.AnswerField("Session");
    const std::string session = field.substr(0, field.find(';'));
    ASSERT_FALSE(session.empty());
    EXPECT_NE(field.find(";timeout=3"), std::string::npos) << field;
    ASSERT_EQ(silent.Request("PLAY rtsp://10.200.0.1:8554/client_7 RTSP/1.0\r\nCSeq: 4\r\nSession: " + session + "\r\n\r\n"),
              "RTSP/1.0 200 OK");
    EXPECT_EQ(DynamicRTSPServer::CountViewerSessions(), 1u);
    EXPECT_TRUE(WaitUntil([] { return DynamicRTSPServer::CountViewerSessions() == 0; }));
    VideoSourceRecord* record = FindVideoSourceRecord(kSourceClient);
    ASSERT_NE(record, nullptr);
    EXPECT_TRUE(WaitUntil([&] { return record->viewers.GetInUse() == 0; })) << "its media went with it";
}

TEST_F(RtspRelayTest, AnUnwatchedPullIsTornDownAtTheSecondCheckAndPulledAgainForAViewer)
{
    UseFastClock(10);
    RtspTestSource source("10.200.0.2", kSourcePort);
    ASSERT_TRUE(source.Start());
    StartServer();
    // The last look that did not yet find the start comes before it on the relay's clock, and the
    // look that finds the stop after it, however late either look comes on a busy machine.
    uint64_t started = MonotonicMs64();
    ASSERT_TRUE(WaitUntil([&] {
        const uint64_t now = MonotonicMs64();
        if (Count(kStarted) >= 1)
            return true;
        started = now;
        return false;
    }));
    ASSERT_TRUE(WaitForLog(kStopped));
    const uint64_t stopped = MonotonicMs64();
    // Not at the first check, and before a third would be due.
    const uint64_t checks = CViewerCheck::kFirstViewerCheckMs + CViewerCheck::kViewerCheckMs;
    EXPECT_GE(stopped - started, checks);
    EXPECT_LT(stopped - started, checks + CViewerCheck::kViewerCheckMs);

    // A viewer's queue brings the pull back, within the next 2 s of the relay's clock.
    RtspTestViewer viewer(kStream);
    EXPECT_TRUE(WaitForLog(kStarted, 2));
    EXPECT_TRUE(WaitUntil([&] { return viewer.DecodedVideoFrames() >= 10 && viewer.AudioSamples() >= 4000; }, 20000));
}

TEST_F(RtspRelayTest, ASourceThatSendsByeOrDiesEndsItsStreamAndIsRetriedWhileViewed)
{
    UseFastClock(5);
    // Each session of this source carries 2 s of media and then says BYE.
    auto ending = std::make_unique<RtspTestSource>("10.200.0.2", kSourcePort, 2);
    ASSERT_TRUE(ending->Start());
    StartServer();
    ASSERT_TRUE(WaitForLog(kStarted));
    RtspTestViewer viewer(kStream);
    ASSERT_TRUE(WaitForLog("[Camera 7] Received RTCP BYE on "));
    EXPECT_TRUE(WaitForLog(kStopped));
    EXPECT_TRUE(WaitUntil([&] { return viewer.Ended(); }, 60000)) << "the viewer's stream ends with the source's";
    // The viewer still holds its queue: the source is pulled again.
    EXPECT_TRUE(WaitForLog(kStarted, 2));

    // The source dies: its stream ends, and every 2 s the relay tries again; the client goes offline.
    ending.reset();
    const int connects = Count(kConnecting);
    EXPECT_TRUE(WaitForLog(kConnecting, connects + 3));
    EXPECT_TRUE(WaitUntil([] { return !IsOnline(kSourceClient); }));

    RtspTestSource back("10.200.0.2", kSourcePort);
    ASSERT_TRUE(back.Start());
    const int starts = Count(kStarted);
    EXPECT_TRUE(WaitForLog(kStarted, starts + 1));
    EXPECT_TRUE(WaitUntil([] { return IsOnline(kSourceClient); }));
}

TEST_F(RtspRelayTest, AnAudioOnlySourceWhosePullStoppedIsPulledAgainWhenAViewerReturns)
{
    UseFastClock(10);
    RtspTestSource source("10.200.0.2", kSourcePort, 0, {0});
    ASSERT_TRUE(source.Start());
    StartServer();
    const std::string started = "[Camera 7] Media Stream started ... URL: rtsp://10.200.0.2:9554/test, Video Codec: , Audio Codec: PCMU";
    ASSERT_TRUE(WaitForLog(started));
    {
        RtspTestViewer first(kStream);
        ASSERT_TRUE(WaitUntil([&] { return first.AudioSamples() >= 4000; }, 20000));
    }
    // Its viewer gone, the pull stops for want of one and waits for the next.
    VideoSourceRecord* record = FindVideoSourceRecord(kSourceClient);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(WaitUntil([&] {
        return Count(kStopped) == Count(started) && record->state.load() == VideoSourceRecord::STATE_RECONNECT_PENDING;
    }));

    const int starts = Count(started);
    RtspTestViewer returning(kStream);
    EXPECT_TRUE(WaitForLog(started, starts + 1));
    EXPECT_TRUE(WaitUntil([&] { return returning.AudioSamples() >= 4000; }, 20000));
    EXPECT_NEAR(returning.AudioFrequency(), RtspTestSource::kToneHz, 20.0);
    EXPECT_FALSE(returning.Failed());
}

/** A host that takes RTSP connections and never answers: a pull of it waits for its own time-out. */
class SilentSource {
public:
    SilentSource(const char* address, uint16_t port) : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
    {
        const int on = 1;
        setsockopt(m_fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_port = htons(port);
        inet_pton(AF_INET, address, &local.sin_addr);
        m_listening = bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0 && listen(m_fd, 16) == 0;
    }
    ~SilentSource() { close(m_fd); }
    SilentSource(const SilentSource&) = delete;
    SilentSource& operator=(const SilentSource&) = delete;
    bool Listening() const { return m_listening; }

private:
    int m_fd;
    bool m_listening = false;
};

TEST_F(RtspRelayTest, RequestsOfOneAddressForAStalledSourceHoldFewThreadsAndAnOfflineSourceIsRefusedAtOnce)
{
    constexpr int kSecondClient = 8;
    constexpr uint16_t kSecondPort = 9555;
    WriteRtspRelayConfiguration(m_server.File("SystemConfiguration.txt"), "10.200.0.2:9554/test", "10.200.0.2:9555/test");
    ASSERT_EQ(std::system("ip addr replace 10.200.0.3/24 dev veth1"), 0);
    RtspTestSource watchedSource("10.200.0.2", kSourcePort);
    ASSERT_TRUE(watchedSource.Start());
    // The second source sends 2 s of media a session: its pull ends with them, its streams known.
    auto second = std::make_unique<RtspTestSource>("10.200.0.2", kSecondPort, 2);
    ASSERT_TRUE(second->Start());
    StartServer();
    ASSERT_TRUE(WaitForLog(kStarted));
    RtspTestViewer watching(kStream);
    ASSERT_TRUE(WaitForLog("[Camera 8] Media Stream stopped"));
    VideoSourceRecord* record = FindVideoSourceRecord(kSecondClient);
    ASSERT_NE(record, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return record->state.load() == VideoSourceRecord::STATE_RECONNECT_PENDING; }));
    // Its host now hangs: a viewer's request brings a pull that waits for an answer that never comes.
    second.reset();
    SilentSource silent("10.200.0.2", kSecondPort);
    ASSERT_TRUE(silent.Listening());

    // One address asks for it on as many connections as the relay has threads: each request
    // waits, and at the address's share each newcomer ends its own oldest wait, answered at once.
    const std::string describeSecond =
        "DESCRIBE rtsp://10.200.0.1:8554/client_8.sdp RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
    std::vector<std::unique_ptr<RtspConnection>> asking;
    for (int i = 0; i < DynamicRTSPServer::kServerThreads; ++i)
        asking.push_back(std::make_unique<RtspConnection>(8554, "10.200.0.2"));
    for (const auto& connection : asking)
        connection->Send(describeSecond);
    auto answered = [&] {
        return int(std::count_if(asking.begin(), asking.end(), [](const auto& connection) { return connection->AnswerArrived(0); }));
    };
    constexpr int kHeld = DynamicRTSPServer::kWaitingRequestsPerAddress;
    ASSERT_TRUE(WaitUntil([&] {
        return answered() == DynamicRTSPServer::kServerThreads - kHeld && DynamicRTSPServer::CountWaitingRequests() == kHeld;
    })) << answered() << " answered, " << DynamicRTSPServer::CountWaitingRequests() << " waiting";

    // Viewers of another address are answered while they still hold their requests, whichever
    // thread takes their connections in turn.
    for (int i = 0; i < DynamicRTSPServer::kServerThreads; ++i) {
        EXPECT_EQ(RtspConnection(8554, "10.200.0.3").Request(DescribeRequest()), "RTSP/1.0 200 OK") << i;
    }
    EXPECT_EQ(answered(), DynamicRTSPServer::kServerThreads - kHeld);
    EXPECT_EQ(DynamicRTSPServer::CountWaitingRequests(), kHeld);

    // The pull's own time-out ends it: every waiting request is answered 503, and from then on the
    // stream, its source offline, is refused without a wait.
    EXPECT_TRUE(WaitUntil([&] { return answered() == DynamicRTSPServer::kServerThreads; }, 60000));
    for (const auto& connection : asking)
        EXPECT_EQ(connection->ReadAnswer(), "RTSP/1.0 503 Service Unavailable");
    EXPECT_TRUE(WaitUntil([&] { return record->video.GetCodecName().empty(); }));
    const int refused = Count("[Camera 8] ***ERROR*** Request for Media Stream refused: the source is offline");
    EXPECT_EQ(RtspConnection(8554, "10.200.0.2").Request(describeSecond), "RTSP/1.0 503 Service Unavailable");
    EXPECT_EQ(Count("[Camera 8] ***ERROR*** Request for Media Stream refused: the source is offline"), refused + 1);
    EXPECT_EQ(DynamicRTSPServer::CountWaitingRequests(), 0);
}

TEST(RtspRelayProgramTest, BadRequestsAndStreamNamesAreAnsweredWithErrorsAndTheServerStaysUp)
{
    TempDir folder;
    WriteRtspRelayConfiguration(folder.File("SystemConfiguration.txt"), "");
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--folder", folder.Path(), "--rtsp-relay"}));
    ASSERT_TRUE(server.WaitForOutput("Server ready for RTSP connections ... Port: 10.200.0.1:8554"));
    ASSERT_TRUE(server.WaitForOutput("Server ready for RTSP over HTTP connections ... Base URL: 10.200.0.1:8080"));

    auto describe = [](const std::string& name) {
        return "DESCRIBE rtsp://10.200.0.1:8554/" + name + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
    };
    for (const char* name : {"client_", "client_x1", "client_1000.sdp", "client_123456.sdp", "_client", "_client3",
                             "_clientx_client_7.sdp", "_client3_client_x.sdp", "_client1000_client_7.sdp", "client_9.sdp",
                             "other.sdp"}) {
        EXPECT_EQ(RtspStatusLine(8554, describe(name)), "RTSP/1.0 404 Not Found") << name;
    }
    EXPECT_TRUE(server.WaitForErrors("***ERROR*** Request for Media Stream from 'client_x1' invalid"));
    EXPECT_TRUE(server.WaitForErrors("***ERROR*** Request for Media Stream from 'client_1000.sdp' refused"));

    EXPECT_EQ(RtspStatusLine(8554, "GARBAGE\r\n\r\n").substr(0, 12), "RTSP/1.0 400");
    // A request with a bad CSeq or oversized header fields is refused, and the server goes on serving.
    EXPECT_EQ(RtspStatusLine(8554, "DESCRIBE rtsp://10.200.0.1:8554/client_9.sdp RTSP/1.0\r\nCSeq: x\r\n\r\n"), "RTSP/1.0 400 Bad Request");
    const std::string longLine = "DESCRIBE rtsp://10.200.0.1:8554/client_9.sdp RTSP/1.0\r\nCSeq: 5\r\nUser-Agent: " + std::string(200000, 'a') + "\r\n\r\n";
    RtspConnection longRequest(8554);
    // The RTSP library takes most of a second over an overlong line on a quiet machine, seconds on a busy one.
    longRequest.SetAnswerTimeout(60000);
    EXPECT_EQ(longRequest.Request(longLine), "RTSP/1.0 400 Bad Request");
    // Each refusal is logged: the eleven names, the garbage, the bad CSeq and the oversized request.
    EXPECT_TRUE(server.WaitForErrors("***ERROR*** RTSP request from 10.200.0.1 answered 404 Not Found"));
    EXPECT_TRUE(WaitUntil([&] { return CountOccurrences(server.Errors(), "***ERROR*** RTSP request from 10.200.0.1 answered 4") >= 14; }))
        << CountOccurrences(server.Errors(), "***ERROR*** RTSP request from 10.200.0.1 answered 4");

    // Still serving.
    EXPECT_EQ(RtspStatusLine(8554, "OPTIONS * RTSP/1.0\r\nCSeq: 3\r\n\r\n"), "RTSP/1.0 200 OK");
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
    if (::testing::Test::HasFailure()) {
        const std::string errors = server.Errors();
        std::printf("%s\n", errors.substr(errors.size() > 6000 ? errors.size() - 6000 : 0).c_str());
    }
}

TEST(RtspRelayProgramTest, ViewersEndedForNewcomersLeaveNoConnectionBehindAndRefusalsWriteNoLibraryLine)
{
    // At a budget of 64 connections the relay holds 16: eight addresses, asking on four connections
    // each for a stream whose source is offline, end one another's connections at every accept.
    const std::vector<std::string> addresses = PeerAddresses(10, 18);
    ASSERT_EQ(addresses.size(), 8u);
    TempDir folder;
    ServerProcess server;
    ASSERT_TRUE(StartRelayProgram(server, folder, 1024));
    const std::string describe = "DESCRIBE " + std::string(kStream) + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
    // A request that never ends: its connection is ended while part of it has been read.
    const std::string halfSent = HalfSentDescribe(3800);
    ASSERT_TRUE(WaitUntil([&] { return RtspStatusLine(8554, describe) == "RTSP/1.0 503 Service Unavailable"; }));
    const size_t descriptorsBefore = ProcessEntries(server.Pid(), "fd");
    const std::map<int, std::string> openBefore = ProcessDescriptors(server.Pid());

    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "whole requests" : "half-sent requests");
        // Until the relay has ended 800 of their connections for newcomers (one that stops answering ends the churn in a minute).
        constexpr int kEnded = 800;
        std::atomic<int> ended{0};
        const uint64_t until = MonotonicMs64() + 60000;
        std::vector<std::thread> churn;
        for (const std::string& address : addresses)
            churn.emplace_back([&, whole, address] {
                std::vector<std::unique_ptr<RtspConnection>> connections(4);
                while (ended < kEnded && MonotonicMs64() < until) {
                    for (auto& connection : connections) {
                        if (!connection) {
                            connection = std::make_unique<RtspConnection>(8554, address.c_str());
                            connection->SetAnswerTimeout(2000);
                            if (!whole)
                                connection->Send(halfSent);
                        }
                        if (whole ? connection->Request(describe).empty() : connection->WaitClosed(100)) {
                            connection.reset();
                            ++ended;
                        }
                    }
                }
            });
        for (std::thread& thread : churn)
            thread.join();

        // Every connection the viewers closed is closed by the server too, and another viewer is answered.
        EXPECT_TRUE(WaitUntil([&] { return ProcessEntries(server.Pid(), "fd") <= descriptorsBefore + 6; }, 60000))
            << ProcessEntries(server.Pid(), "fd") << " descriptors, " << descriptorsBefore << " before:\n"
            << NewDescriptors(openBefore, ProcessDescriptors(server.Pid()));
        EXPECT_EQ(RtspStatusLine(8554, describe), "RTSP/1.0 503 Service Unavailable");
    }
    // Hundreds of refusals, each logged by the relay, held back, and none by the RTSP library.
    EXPECT_EQ(CountOccurrences(server.Errors(), "could not create element"), 0);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
}

TEST(RtspRelayProgramTest, AViewerIsAnsweredWhileStrangersOfManyAddressesChurnIdleAndHalfSentConnections)
{
    // At an open-file limit of 8192 the relay's pool holds 640 connections; 200 addresses keep 5
    // each, reopened whenever the relay ends one, every other address sending nothing and the rest
    // a request that never ends.
    const std::vector<std::string> strangers = PeerAddresses(20, 220);
    ASSERT_EQ(strangers.size(), 200u);
    ASSERT_TRUE(AddPeerAddress("10.200.0.250"));
    TempDir folder;
    ServerProcess server;
    ASSERT_TRUE(StartRelayProgram(server, folder, 8192));
    const std::string describe = "DESCRIBE " + std::string(kStream) + " RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";
    ASSERT_TRUE(WaitUntil([&] { return RtspStatusLine(8554, describe) == "RTSP/1.0 503 Service Unavailable"; }));
    const uint64_t overflowsBefore = ListenOverflows();

    const std::string halfSent = HalfSentDescribe(3800);
    std::vector<RtspChurn::Peer> peers;
    for (size_t index = 0; index < strangers.size(); ++index)
        for (int connection = 0; connection < 5; ++connection)
            peers.push_back({strangers[index], index % 2 ? halfSent : ""});
    RtspChurn churn(peers, 8554);
    EXPECT_TRUE(WaitUntil([&] { return churn.Ended() >= 200; }, 60000)) << churn.Ended() << " connections ended";
    // The viewer's connection is never dropped from the queue, and its request is served while the
    // churn goes on, though it comes a while after the connection (a slow network, a player that
    // connects first): the strangers' idle connections are ended before the viewer's.
    const int endedBefore = churn.Ended();
    for (const int delayMs : {0, 500, 1500, 3000}) {
        for (int asked = 0; asked < 3; ++asked) {
            RtspConnection viewer(8554, "10.200.0.250");
            viewer.SetAnswerTimeout(30000);
            SleepMs(delayMs);
            EXPECT_EQ(viewer.Request(describe), "RTSP/1.0 503 Service Unavailable")
                << "request " << asked << " sent " << delayMs << " ms after its connection";
        }
    }
    EXPECT_TRUE(WaitUntil([&] { return churn.Ended() >= endedBefore + 500; }, 60000)) << "the churn stopped";
    EXPECT_EQ(ListenOverflows(), overflowsBefore) << "connections dropped from the relay's listening queue";
    // Strangers' connections that sent no whole request were refused at their bound.
    EXPECT_TRUE(server.WaitForErrors("connections have not sent a request", 1, 60000));
    churn.Stop();
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
}

TEST(RtspRelayProgramTest, TheRelayStoppedWhileStrangersChurnConnectionsEndsEachOnItsOwnThread)
{
    // 200 addresses keep 3 connections each, reopened whenever ended: one sends nothing, one part
    // of a request, one a whole OPTIONS and then part of a request; the server is stopped meanwhile.
    const std::vector<std::string> strangers = PeerAddresses(20, 220);
    ASSERT_EQ(strangers.size(), 200u);
    TempDir folder;
    ServerProcess server;
    ASSERT_TRUE(StartRelayProgram(server, folder, 8192));
    const std::string halfSent = HalfSentDescribe(3000);
    std::vector<RtspChurn::Peer> peers;
    for (const std::string& address : strangers)
        for (const std::string& first : {std::string(), halfSent, "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n" + halfSent})
            peers.push_back({address, first});
    RtspChurn churn(peers, 8554);
    EXPECT_TRUE(WaitUntil([&] { return churn.Ended() >= 600; }, 60000)) << churn.Ended() << " connections ended";

    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
    churn.Stop();
    // A connection closed away from the loop that reads it leaves that loop reading a freed stream.
    EXPECT_EQ(CountOccurrences(server.Errors(), "CRITICAL"), 0);
}

TEST(RtspRelayProgramTest, ARelayPortHeldByAnotherProgramIsReportedAndTheServerRuns)
{
    TempDir folder;
    WriteRtspRelayConfiguration(folder.File("SystemConfiguration.txt"));
    const int held = ::socket(AF_INET, SOCK_STREAM, 0);
    const int on = 1;
    ::setsockopt(held, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_port = htons(8554);
    ASSERT_EQ(::bind(held, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    ASSERT_EQ(::listen(held, 1), 0);
    ServerProcess server;
    ASSERT_TRUE(server.Start({"--folder", folder.Path(), "--rtsp-relay"}));
    EXPECT_TRUE(server.WaitForErrors("***ERROR*** RTSP port 8554 cannot be opened"));
    EXPECT_TRUE(server.WaitForOutput("Server ready for HTTP connections"));
    ::close(held);
    server.Signal(SIGTERM);
    EXPECT_EQ(server.WaitForExit(), 0);
}

} // namespace
