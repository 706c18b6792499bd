// The relay's pieces: how stream names read and which session serves them, the sessions that
// requests make and that go again without viewers, and one stream's frames going through the
// shared pool to the viewers' queues while the viewers take them on their own thread.

#include "hallisto/media/video/dynamicrtspserver.h"
#include "hallisto/media/video/mediastreambuffer.h"
#include "hallisto/media/video/videosourcerecord.h"
#include "support/debugcapture.h"
#include "support/inprocessserver.h"
#include "support/rtsppeers.h"

#include <glib.h>
#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

namespace {

TEST(RtspStreamNameTest, NamesReadAsTheSourceAndRequestingClient)
{
    struct Case {
        const char* name;
        StreamName::Kind kind;
        int source;
        int requesting;
    };
    const Case cases[] = {
        {"client_7.sdp", StreamName::SOURCE, 7, -1},
        {"client_0", StreamName::SOURCE, 0, -1},
        {"client_999.mp4", StreamName::SOURCE, 999, -1},
        {"client_007.sdp", StreamName::SOURCE, 7, -1},
        {"_client3_client_7.sdp", StreamName::SOURCE, 7, 3},
        {"_client12_client_0", StreamName::SOURCE, 0, 12},
        {"client_1000.sdp", StreamName::OUT_OF_RANGE, -1, -1},
        {"client_99999.sdp", StreamName::OUT_OF_RANGE, -1, -1},
        {"_client1000_client_7.sdp", StreamName::OUT_OF_RANGE, -1, -1},
        {"_client3_client_1000", StreamName::OUT_OF_RANGE, -1, -1},
        {"client_", StreamName::INVALID, -1, -1},
        {"client_.sdp", StreamName::INVALID, -1, -1},
        {"client_x1", StreamName::INVALID, -1, -1},
        {"client_7x.sdp", StreamName::INVALID, -1, -1},
        {"client_-7.sdp", StreamName::INVALID, -1, -1},
        {"client_123456.sdp", StreamName::INVALID, -1, -1},
        {"_client", StreamName::INVALID, -1, -1},
        {"_client3", StreamName::INVALID, -1, -1},
        {"_client_client_7", StreamName::INVALID, -1, -1},
        {"_clientx_client_7", StreamName::INVALID, -1, -1},
        {"_client3_client_x", StreamName::INVALID, -1, -1},
        {"_client3_other_7", StreamName::INVALID, -1, -1},
        {"client_7.sdp/stream=0", StreamName::OTHER, -1, -1},
        {"other.sdp", StreamName::OTHER, -1, -1},
        {"", StreamName::OTHER, -1, -1},
    };
    for (const Case& c : cases) {
        const StreamName read = ReadStreamName(c.name);
        EXPECT_EQ(read.kind, c.kind) << c.name;
        if (c.kind == StreamName::SOURCE) {
            EXPECT_EQ(read.sourceClient, c.source) << c.name;
            EXPECT_EQ(read.requestingClient, c.requesting) << c.name;
        }
    }
}

/** A viewer whose queue another thread empties, returning each buffer as it is sent. */
class TestViewer : public IStreamQueueViewer {
public:
    explicit TestViewer(int32_t slots) : m_queue(slots) { m_queue.Enable(); }
    CBufferQueue& GetQueue() override { return m_queue; }
    void OnQueued() override { m_wakeUps.fetch_add(1, std::memory_order_relaxed); }

    /** Takes what waits; false once the end mark came. */
    bool Drain(std::vector<uint32_t>& frames)
    {
        while (BufferRecord* buffer = m_queue.TakeBuffer()) {
            if (buffer->length == 0) {
                ReturnBuffer(*buffer);
                return false;
            }
            uint32_t number = 0;
            std::memcpy(&number, buffer->data, sizeof number);
            frames.push_back(number);
            ReturnBuffer(*buffer);
        }
        return true;
    }

    CBufferQueue m_queue;
    std::atomic<int> m_wakeUps{0};
};

/** Spins until the condition holds; false after 30 s. */
template <typename Condition>
bool SpinUntil(Condition condition)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::yield();
    }
    return true;
}

TEST(RtspStreamNameTest, EveryNameOfOneSourceAndRequestingClientIsServedByOneSession)
{
    const struct {
        const char* path;
        const char* served;
    } cases[] = {
        {"/client_7.sdp", "/client_7"},
        {"/client_7.anything.else", "/client_7"},
        {"/client_007", "/client_7"},
        {"/client_7.sdp/stream=0", "/client_7/stream=0"},
        {"//client_7.sdp", "/client_7"},
        {"/_client3_client_7.sdp", "/_client3_client_7"},
        {"/_client03_client_7.x/stream=1", "/_client3_client_7/stream=1"},
        {"/other.sdp", "/other.sdp"},
        {"/", "/"},
        {"/client_x1", ""},
        {"/client_1000.sdp/stream=0", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(SessionPathOf(c.path), c.served) << c.path;
}

/** The relay's RTSP server on a loop of its own, sessions reclaimed after two seconds. */
class RtspSessionTest : public ::testing::Test {
protected:
    static constexpr uint16_t kPort = 8554;

    void SetUp() override
    {
        gst_init(nullptr, nullptr);
        ASSERT_NE(EnsureVideoSourceRecord(7), nullptr);
        m_context = g_main_context_new();
        m_loop = g_main_loop_new(m_context, FALSE);
        ASSERT_TRUE(m_server.Start(m_context, kPort, 2));
        m_thread = std::thread([this] {
            g_main_context_push_thread_default(m_context);
            g_main_loop_run(m_loop);
            g_main_context_pop_thread_default(m_context);
        });
    }
    void TearDown() override
    {
        g_main_loop_quit(m_loop);
        m_thread.join();
        m_server.Stop();
        while (g_main_context_iteration(m_context, FALSE)) {
        }
        g_main_loop_unref(m_loop);
        g_main_context_unref(m_context);
    }
    static std::string Describe(const std::string& name)
    {
        return RtspStatusLine(kPort, "DESCRIBE rtsp://10.200.0.1:8554/" + name + " RTSP/1.0\r\nCSeq: 2\r\n\r\n");
    }

    DebugCapture m_debug;
    GMainContext* m_context = nullptr;
    GMainLoop* m_loop = nullptr;
    DynamicRTSPServer m_server;
    std::thread m_thread;
};

TEST_F(RtspSessionTest, NamesOfOneSourceShareASessionAndSessionsWithoutViewersGo)
{
    // Without a login anyone may ask for any name: names of one source make one session at most.
    for (int i = 0; i < 300; ++i) {
        ASSERT_FALSE(Describe("client_7." + std::to_string(i)).empty()) << i;
        ASSERT_LE(m_server.SessionCount(), 1u) << i;
    }
    EXPECT_FALSE(Describe("_client3_client_7.sdp").empty());
    EXPECT_FALSE(Describe("client_7.sdp/stream=0").empty());
    EXPECT_FALSE(Describe("client_8.sdp").empty());
    EXPECT_LE(m_server.SessionCount(), 2u) << "a client without a video source gets no session";
    EXPECT_GE(m_debug.Count("addServerMediaSesstion ... "), 2u);

    // No viewer took them (the source sends nothing): they go after the reclamation time.
    EXPECT_TRUE(WaitUntil([&] { return m_server.SessionCount() == 0; }, 10000));
    EXPECT_GE(m_debug.Count("removeServerMediaSesstion ... "), 2u);
    EXPECT_FALSE(Describe("client_7.sdp").empty());
    EXPECT_EQ(m_server.SessionCount(), 1u);
}

TEST(RtspStreamBufferTest, FramesReachEveryViewerInOrderAndThePoolIsFreeAfterwards)
{
    DebugCapture debug;
    CBufferPool pool(100, 2000);
    CMediaStreamBuffer stream(CMediaStreamBuffer::VIDEO, pool);
    constexpr int kViewers = 3;
    constexpr uint32_t kFrames = 3000;
    std::vector<std::unique_ptr<TestViewer>> viewers;
    for (int i = 0; i < kViewers; ++i) {
        viewers.push_back(std::make_unique<TestViewer>(100));
        ASSERT_TRUE(stream.RegisterQueue(viewers.back().get()));
    }

    std::vector<std::vector<uint32_t>> received(kViewers);
    std::thread consumer([&] {
        std::vector<bool> open(kViewers, true);
        for (int openCount = kViewers; openCount > 0;) {
            for (int i = 0; i < kViewers; ++i)
                if (open[i] && !viewers[size_t(i)]->Drain(received[size_t(i)])) {
                    open[i] = false;
                    --openCount;
                }
            std::this_thread::yield();
        }
    });
    // Every even frame waits until the pool surely has a buffer for it (the one handed out last
    // is not taken again at once), so it must reach every viewer; the odd ones may outrun the
    // viewers, and a full pool drops them, never reorders them.
    std::vector<uint8_t> frame(1500, 0x5A);
    for (uint32_t n = 0; n < kFrames; ++n) {
        if (n % 2 == 0) {
            ASSERT_TRUE(SpinUntil([&] { return pool.CountBusy() < pool.GetCount() - 1; })) << "frame " << n;
        }
        std::memcpy(frame.data(), &n, sizeof n);
        stream.StoreBuffer(frame.data(), int32_t(frame.size()), n / 1000, n % 1000);
    }
    // The end mark waits for a free slot in every queue.
    ASSERT_TRUE(SpinUntil([&] {
        for (auto& viewer : viewers)
            if (viewer->m_queue.CountQueued() >= 99)
                return false;
        return true;
    }));
    stream.QueueEndOfStream();
    consumer.join();

    for (int i = 0; i < kViewers; ++i) {
        const std::vector<uint32_t>& frames = received[size_t(i)];
        for (size_t k = 1; k < frames.size(); ++k)
            ASSERT_LT(frames[k - 1], frames[k]) << "viewer " << i;
        size_t even = 0;
        for (uint32_t number : frames)
            even += number % 2 == 0 ? 1 : 0;
        EXPECT_EQ(even, kFrames / 2) << "viewer " << i << " lost a frame that had a buffer";
    }
    EXPECT_EQ(pool.CountBusy(), 0);
    EXPECT_EQ(debug.Count("already at zero"), 0u);
}

TEST(RtspStreamBufferTest, FiftyViewersAtMostAndNothingIsStoredWithoutOne)
{
    CBufferPool pool(4, 100);
    CMediaStreamBuffer stream(CMediaStreamBuffer::AUDIO, pool);
    const uint8_t frame[10] = {1, 2, 3};
    stream.StoreBuffer(frame, sizeof frame, 0, 0);
    EXPECT_EQ(pool.CountBusy(), 0) << "no viewer: no copy";

    std::vector<std::unique_ptr<TestViewer>> viewers;
    for (int i = 0; i < CMediaStreamBuffer::kMaxQueues; ++i) {
        viewers.push_back(std::make_unique<TestViewer>(120));
        ASSERT_TRUE(stream.RegisterQueue(viewers.back().get()));
    }
    TestViewer oneMore(120);
    EXPECT_FALSE(stream.RegisterQueue(&oneMore));
    EXPECT_EQ(stream.GetQueueCount(), CMediaStreamBuffer::kMaxQueues);
    stream.UnregisterQueue(viewers.front().get());
    EXPECT_TRUE(stream.RegisterQueue(&oneMore));

    // An oversized frame is cut to the buffer; one store wakes each viewer once.
    DebugCapture debug;
    const std::vector<uint8_t> big(150, 7);
    stream.StoreBuffer(big.data(), int32_t(big.size()), 0, 0);
    EXPECT_EQ(debug.Count("Received Buffer Length of 150 > 100 ... Data truncated"), 1u);
    EXPECT_EQ(oneMore.m_wakeUps.load(), 1);
    BufferRecord* stored = oneMore.m_queue.TakeBuffer();
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->length, 100);
    stream.UnregisterQueue(&oneMore);
    for (auto& viewer : viewers)
        stream.UnregisterQueue(viewer.get());
    EXPECT_EQ(stream.GetQueueCount(), 0);
}

} // namespace
