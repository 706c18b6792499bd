// The states of the relay's RTSP video sources without a network: what each 2 s pass over the
// configured sources does in each state, the pace of the passes and of the viewer checks on a
// clock that the test moves.

#include "hallisto/config/configurationdata.h"
#include "hallisto/media/video/videosourceopener.h"
#include "hallisto/media/video/videosourcerecord.h"
#include "hallisto/media/video/viewercheck.h"
#include "support/configurationfixture.h"
#include "support/fakeclock.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

/** Pulls that record what the opener asked of them; a connect moves the record as a pull does. */
class RecordingPulls : public IVideoSourcePulls {
public:
    struct Connection {
        std::string url;
        uint16_t tunnelPort = 0;
    };

    // Stores the state but leaves the record's URL alone, so a test that reads GetUrl after a
    // connect sees what the opener itself put there.
    void Connect(int client, VideoSourceRecord& record, const std::string& url, uint16_t tunnelPort) override
    {
        connections[client].push_back({url, tunnelPort});
        record.state.store(VideoSourceRecord::STATE_CONNECTING);
    }
    void Drop(int client) override { drops.push_back(client); }
    void SetOnline(int client, bool on) override
    {
        online[client] = on;
        // Counts the calls apart from the last value: a streaming source is set to true again at
        // each pass, and only the count shows how many passes ran.
        ++onlineCalls[client];
    }

    std::map<int, std::vector<Connection>> connections;
    std::vector<int> drops;
    std::map<int, bool> online;
    std::map<int, int> onlineCalls;
};

/** A viewer's queue on a stream, for as long as it lives. */
class RegisteredViewer : public IStreamQueueViewer {
public:
    // Members are initialised before this body runs, so the queue exists once the stream knows the
    // viewer. The stream is held by reference and must outlive the viewer, whose destructor
    // unregisters from it.
    explicit RegisteredViewer(CMediaStreamBuffer& stream) : m_stream(stream) { m_stream.RegisterQueue(this); }
    ~RegisteredViewer() override { m_stream.UnregisterQueue(this); }
    CBufferQueue& GetQueue() override { return m_queue; }
    void OnQueued() override {}

private:
    CMediaStreamBuffer& m_stream;
    CBufferQueue m_queue;
};

// Client indexes of their own: the records live as long as the process.
constexpr int kFirstClient = 900;

class VideoSourceOpenerTest : public ::testing::Test {
protected:
    void SetUp() override { SetConfigurationData(&m_config); }
    // The global configuration points into the fixture, so it is cleared here, before m_config is
    // destroyed.
    void TearDown() override { SetConfigurationData(nullptr); }

    /** An RTSP video source label of the client, named "Camera <client>". */
    void AddSource(int client, const std::string& uri, bool disabled = false, uint8_t method = 0)
    {
        // Keeps labels as distinct as clients: client 900 gets label 20900.
        const int label = 20000 + client;
        const LabelInfo info = MakeFixtureLabel(label, 0, 0, CATEGORY_CLIENT, client, CVideoSourceOpener::kRtspVideoSourceType);
        ASSERT_TRUE(m_config.StoreLabelInfo(label, &info, sizeof info));
        const std::string name = "Camera " + std::to_string(client);
        // Widening char by char is enough because the name is plain ASCII.
        m_config.SetLabelSelectorName(label, 1, std::u16string(name.begin(), name.end()));
        m_config.SetRtspUri(client, uri);
        m_config.SetLabelDisabled(label, disabled);
        ClientOptions* options = m_config.GetClientOptionsBlock(client);
        ASSERT_NE(options, nullptr);
        options->video.rtspStreamingMethod = method;
        // No tunnel port is configured, so the 8080 expected for method 2 has to come from the
        // opener's own default.
        options->video.rtspOverHttpPort = 0;
    }

    CConfigurationData m_config;
    RecordingPulls m_pulls;
};

TEST_F(VideoSourceOpenerTest, EachStateMovesOnAsAPassOverTheSourcesSays)
{
    using S = VideoSourceRecord::State;
    // One row is a source's state before the pass and what the pass must leave behind. An empty
    // connectUrl means that no connect may happen, and connectTunnelPort is then not looked at.
    struct Case {
        const char* what;
        std::string uri;
        bool disabled;
        uint8_t method;
        S state;
        const char* codec;   // the video stream's codec name before the pass ("" none)
        bool viewed;
        S expectedState;
        std::optional<std::string> connectUrl;
        uint16_t connectTunnelPort;
        // Empty is not the same as false: it demands that SetOnline was not called at all for the
        // client.
        std::optional<bool> online;   // what the client's online flag was set to, if anything
        bool dropped;
    };
    const std::string uri = "10.200.0.2:9554/test";
    // Differs from the configured URI, as 8090 differs from 8080, so a reconnect shows that it
    // reuses the record's connection and does not build one from the configuration.
    const std::string stored = "rtsp://10.200.0.2:9554/stored";
    // Rows come in pairs that differ in one input. Disabling drops the pull and reports offline
    // only if the source was streaming, even with a viewer; a pending reconnect goes ahead only
    // when viewed; an ended source waits for a reconnect if its codec is known, and otherwise
    // returns to idle and goes offline.
    const Case cases[] = {
        {"idle with a URI", uri, false, 0, S::STATE_IDLE, "", false, S::STATE_CONNECTING, "rtsp://" + uri, 0, {}, false},
        {"idle, over HTTP", uri, false, 2, S::STATE_IDLE, "", false, S::STATE_CONNECTING, "rtsp://" + uri, 8080, {}, false},
        {"idle without a URI", "", false, 0, S::STATE_IDLE, "", false, S::STATE_IDLE, {}, 0, {}, false},
        {"disabled while streaming", uri, true, 0, S::STATE_STREAMING, "H264", true, S::STATE_IDLE, {}, 0, false, true},
        {"disabled while idle", uri, true, 0, S::STATE_IDLE, "", false, S::STATE_IDLE, {}, 0, {}, false},
        {"reconnect pending, viewed", uri, false, 0, S::STATE_RECONNECT_PENDING, "H264", true, S::STATE_CONNECTING, stored, 8090, {}, false},
        {"reconnect pending, unviewed", uri, false, 0, S::STATE_RECONNECT_PENDING, "H264", false, S::STATE_RECONNECT_PENDING, {}, 0, {}, false},
        {"connecting", uri, false, 0, S::STATE_CONNECTING, "", false, S::STATE_CONNECTING, {}, 0, {}, false},
        {"streaming", uri, false, 0, S::STATE_STREAMING, "H264", false, S::STATE_STREAMING, {}, 0, true, false},
        {"ended with its codecs known", uri, false, 0, S::STATE_ENDED, "H264", false, S::STATE_RECONNECT_PENDING, {}, 0, {}, false},
        {"ended without codecs", uri, false, 0, S::STATE_ENDED, "", false, S::STATE_IDLE, {}, 0, false, false},
    };

    // Holds the viewers registered through the pass. The stream keeps each viewer's address, which
    // unique_ptr leaves unchanged when the vector grows.
    std::vector<std::unique_ptr<RegisteredViewer>> viewers;
    // Each row has its own client, 900 to 910, so a single pass can serve all rows and none
    // disturbs another.
    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const int client = kFirstClient + int(i);
        AddSource(client, c.uri, c.disabled, c.method);
        VideoSourceRecord* record = EnsureVideoSourceRecord(client);
        ASSERT_NE(record, nullptr);
        record->state.store(c.state);
        record->video.SetDescription({c.codec, "", "", 90000, 1});
        // The audio gets an empty description in every row, so the rows with and without a codec
        // differ by the video stream alone.
        record->audio.SetDescription({});
        // Set for idle rows too: there the pass has to replace this URL with the one built from
        // the configuration.
        record->SetConnection(stored, 8090);
        if (c.viewed)
            viewers.push_back(std::make_unique<RegisteredViewer>(record->video));
    }

    CVideoSourceOpener opener(m_pulls);
    // Called directly and not through Turn, so exactly one pass runs, whatever the time.
    opener.OpenVideoSources();

    for (size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        const int client = kFirstClient + int(i);
        SCOPED_TRACE(c.what);
        VideoSourceRecord* record = FindVideoSourceRecord(client);
        EXPECT_EQ(record->state.load(), uint32_t(c.expectedState));
        // operator[] adds an empty list for a client that never connected, which the checks below
        // read as no connection.
        const auto& connections = m_pulls.connections[client];
        if (c.connectUrl) {
            ASSERT_EQ(connections.size(), 1u);
            EXPECT_EQ(connections[0].url, *c.connectUrl);
            EXPECT_EQ(connections[0].tunnelPort, c.connectTunnelPort);
            EXPECT_EQ(record->GetUrl(), *c.connectUrl) << "the record keeps what it was pulled from";
            // The name is expected only after a start from idle; the reconnect row begins with a
            // record that this test gave no name.
            if (c.state == S::STATE_IDLE) {
                EXPECT_EQ(record->GetName(), "Camera " + std::to_string(client));
            }
        } else {
            EXPECT_TRUE(connections.empty());
        }
        if (c.online) {
            // Must come before operator[], which would insert false and make a flag that was never
            // set look like offline.
            ASSERT_TRUE(m_pulls.online.count(client));
            EXPECT_EQ(m_pulls.online[client], *c.online);
        } else {
            EXPECT_FALSE(m_pulls.online.count(client));
        }
        EXPECT_EQ(std::count(m_pulls.drops.begin(), m_pulls.drops.end(), client), c.dropped ? 1 : 0);
    }
}

TEST_F(VideoSourceOpenerTest, PassesComeAtTheFirstTurnAndThenEveryTwoSeconds)
{
    FakeClock clock;
    // Clear of the table's clients, since their records outlast that test.
    const int client = kFirstClient + 50;
    AddSource(client, "10.200.0.2:9554/test");
    // The recording pulls never move a streaming record, so it stays in this state and each pass
    // adds exactly one online call.
    EnsureVideoSourceRecord(client)->state.store(VideoSourceRecord::STATE_STREAMING);
    CVideoSourceOpener opener(m_pulls);

    // A streaming source is marked online at every pass.
    opener.Turn();
    EXPECT_EQ(m_pulls.onlineCalls[client], 1);
    // One millisecond short of the interval the turn must do nothing; the next millisecond
    // completes it and brings the second pass.
    clock.Advance(CVideoSourceOpener::kOpenSourcesMs - 1);
    opener.Turn();
    EXPECT_EQ(m_pulls.onlineCalls[client], 1);
    clock.Advance(1);
    opener.Turn();
    EXPECT_EQ(m_pulls.onlineCalls[client], 2);
    clock.Advance(5 * CVideoSourceOpener::kOpenSourcesMs);
    opener.Turn();
    // No time has passed since the turn before, so a pass still owed from the five intervals would
    // show here as a fourth call.
    opener.Turn();
    EXPECT_EQ(m_pulls.onlineCalls[client], 3) << "a late turn makes one pass, not the ones it missed";
}

TEST(ViewerCheckTest, AnUnviewedSourceStopsAtTheSecondCheckAndAViewerBetweenClearsTheMark)
{
    FakeClock clock;
    CViewerCheck check;
    // Moves the clock by ms in two steps to pin the due time to the millisecond: not yet due at ms
    // - 1, due at ms. The interval runs from the previous check or start, as the clock stands
    // still in between.
    auto advance = [&](uint64_t ms) {
        clock.Advance(ms - 1);
        EXPECT_FALSE(check.IsDue()) << "1 ms early";
        clock.Advance(1);
        EXPECT_TRUE(check.IsDue());
    };

    // Without a viewer at 12 s and 22 s the pull stops.
    check.Start();
    advance(CViewerCheck::kFirstViewerCheckMs);
    EXPECT_EQ(check.Check(false), CViewerCheck::UNVIEWED_ONCE);
    advance(CViewerCheck::kViewerCheckMs);
    EXPECT_EQ(check.Check(false), CViewerCheck::UNVIEWED);

    // A viewer at the second check clears the mark: two more unviewed checks are needed.
    check.Start();
    advance(CViewerCheck::kFirstViewerCheckMs);
    // UNVIEWED_ONCE again, although the run before ended in UNVIEWED: Start also forgets earlier
    // results.
    EXPECT_EQ(check.Check(false), CViewerCheck::UNVIEWED_ONCE);
    advance(CViewerCheck::kViewerCheckMs);
    EXPECT_EQ(check.Check(true), CViewerCheck::VIEWED);
    advance(CViewerCheck::kViewerCheckMs);
    // Had the mark from the first check survived the viewer, this would already be UNVIEWED. The
    // run goes unviewed at 12 s, viewed at 22 s, unviewed at 32 s and stops at 42 s.
    EXPECT_EQ(check.Check(false), CViewerCheck::UNVIEWED_ONCE);
    advance(CViewerCheck::kViewerCheckMs);
    EXPECT_EQ(check.Check(false), CViewerCheck::UNVIEWED);
}

} // namespace
