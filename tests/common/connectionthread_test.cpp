#include "common/connectionthread.h"

#include "common/connectionpool.h"
#include "common/debugfilter.h"
#include "common/listeningthread.h"
#include "common/messageframe.h"
#include "platform/clock.h"
#include "support/debugcapture.h"
#include "support/fakeclock.h"
#include "support/inprocessserver.h"
#include "support/rawtcpclient.h"

#include <gtest/gtest.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <vector>

namespace {

constexpr uint16_t kSetTimeout = 50;   // parameter: the handler's receive time-out
constexpr uint16_t kCloseMe = 51;      // the handler asks to close
constexpr uint16_t kEcho = 52;         // answered with kEchoReply, same parameter and payload
constexpr uint16_t kEchoReply = 53;
constexpr uint16_t kFlood = 54;        // the handler keeps its queue full from then on
constexpr uint16_t kTriple = 55;       // answered with messages 56, 57 and 58 in one turn
constexpr uint16_t kStall = 59;        // the handler waits until the test lets it go
// From now on the handler sleeps until woken, or (parameter not 0) until its work due in that many ms.
constexpr uint16_t kSleep = 60;
constexpr uint16_t kSourceSeen = 61;   // a turn saw a new value of the recorder's source (parameter)
constexpr uint16_t kDueWorkDone = 62;  // the handler's timed work ran
constexpr uint32_t kTestApplication = 0x12345678;
// What must come comes within this, however busy the machine; reached only on failure.
constexpr int kArrivalMs = 30000;

using Message = FramedMessage;

// What the handlers of a test saw; it outlives them, as the connection threads delete them.
class Recorder {
public:
    void Add(Message message)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_messages.push_back(std::move(message));
        m_changed.notify_all();
    }
    void Connected() { Count(m_connects); }
    /** Called by a handler: waits until Release. */
    void Stall()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        ++m_stalled;
        m_changed.notify_all();
        m_changed.wait(lock, [this] { return m_released; });
    }
    bool WaitStalled(int count = 1)
    {
        return WaitFor([count](Recorder& r) { return r.m_stalled >= count; });
    }
    void Release()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }
    void Disconnected() { Count(m_disconnects); }

    // A state of another thread that the handlers look at on each turn, and their turns.
    std::atomic<int> source{0};
    std::atomic<int> turns{0};
    std::atomic<CConnectionHandler*> handler{nullptr};

    std::vector<Message> Messages()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_messages;
    }
    /** Waits until the condition holds (true) or kArrivalMs pass (false). */
    template <typename Condition>
    bool WaitFor(Condition condition)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::milliseconds(kArrivalMs), [&] { return condition(*this); });
    }
    bool WaitMessages(size_t count)
    {
        return WaitFor([count](Recorder& r) { return r.m_messages.size() >= count; });
    }
    bool WaitConnects(int count)
    {
        return WaitFor([count](Recorder& r) { return r.m_connects >= count; });
    }
    bool WaitDisconnects(int count)
    {
        return WaitFor([count](Recorder& r) { return r.m_disconnects >= count; });
    }

private:
    void Count(int& counter)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        ++counter;
        m_changed.notify_all();
    }

    int m_connects = 0;
    int m_disconnects = 0;
    int m_stalled = 0;
    bool m_released = false;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::vector<Message> m_messages;
};

class TestHandler : public CConnectionHandler {
public:
    explicit TestHandler(Recorder& recorder) : m_recorder(recorder) {}

    void OnConnect() override
    {
        CConnectionHandler::OnConnect();
        m_recorder.handler = this;
        m_recorder.Connected();
    }
    uint32_t NextTurnDueMs() const override
    {
        if (!m_sleeping)
            return CConnectionHandler::NextTurnDueMs();
        return m_due.IsActive() ? m_due.Remaining() : kNoTurnDue;
    }
    void OnMessage(uint16_t id, uint16_t parameter, const uint8_t* payload, uint32_t length) override
    {
        m_recorder.Add({id, parameter, std::vector<uint8_t>(payload, payload + length)});
        switch (id) {
        case kSetTimeout: m_receiveTimeout = parameter; break;
        case kCloseMe: RequestClose(); break;
        case kEcho: m_pCurrentQueue->PushCopy(kEchoReply, parameter, payload, int32_t(length)); break;
        case kFlood: m_flooding = true; break;
        case kStall: m_recorder.Stall(); break;
        case kSleep:
            m_sleeping = true;
            if (parameter != 0)
                m_due.Start(parameter);
            break;
        case kTriple:
            for (uint16_t reply = 56; reply <= 58; ++reply)
                m_pCurrentQueue->PushCopy(reply, 0, nullptr, 0);
            break;
        }
    }
    void OnIdle() override
    {
        static const std::vector<uint8_t> block(4000, 0x5A);
        while (m_flooding && m_pCurrentQueue->PushCopy(kEchoReply, 0, block.data(), int32_t(block.size()))) {
        }
        m_recorder.turns.fetch_add(1);
        if (const int source = m_recorder.source.load(); source != m_seen) {
            m_seen = source;
            m_pCurrentQueue->PushCopy(kSourceSeen, uint16_t(source), nullptr, 0);
        }
        if (m_due.IsActive() && m_due.IsExpired()) {
            m_due.Stop();
            m_pCurrentQueue->PushCopy(kDueWorkDone, 0, nullptr, 0);
        }
    }
    void OnDisconnect() override
    {
        m_recorder.handler = nullptr;
        m_recorder.Disconnected();
        CConnectionHandler::OnDisconnect();
    }

private:
    Recorder& m_recorder;
    bool m_flooding = false;
    bool m_sleeping = false;
    CIntervalTimer m_due;
    int m_seen = 0;
};

// A minimal update service and factory: APPLICATION_ID and the legacy first messages make a
// test handler, which the connection owns.
class TestServices : public IConnectionServices {
public:
    explicit TestServices(Recorder& recorder) : m_recorder(recorder) {}

    void OnApplicationMessage(CConnectionThread& connection, uint16_t id, const uint8_t* payload,
                              uint32_t length) override
    {
        if (id == 0 && length >= 8) {
            connection.SetApplication(ReadLe32(payload), ReadLe32(payload + 4));
            connection.CreateHandler();
        } else if ((id == 1000 || id == 6000) && !connection.GetHandler()) {
            connection.SetApplication(id == 1000 ? 0x32166370 : 0x4D2735EF, 0);
            connection.CreateHandler();
        }
    }
    void CreateHandler(CConnectionThread& connection) override
    {
        connection.AttachHandler(new TestHandler(m_recorder), bufferSize.load(), true);
        connection.StartKeepAlive();
    }

    std::atomic<uint32_t> bufferSize{CConnectionThread::kDefaultBufferSize};

private:
    Recorder& m_recorder;
};

std::vector<uint8_t> ApplicationId(uint32_t id = kTestApplication, uint32_t version = 0x01020304)
{
    return Frame(0, 0, Concat({Le32(id), Le32(version)}));
}

Message KeepAlive(uint16_t timeoutMs)
{
    return {0xFFFF, timeoutMs, {}};
}

/** The pool's workers: threads of this process named for them. */
std::vector<std::filesystem::path> ConnectionWorkerTasks()
{
    std::vector<std::filesystem::path> tasks;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::string name;
        std::getline(std::ifstream(task.path() / "comm"), name);
        if (name == "Connections")
            tasks.push_back(task.path());
    }
    return tasks;
}

int ConnectionWorkers()
{
    return int(ConnectionWorkerTasks().size());
}

/**
 * Workers found in a send call at every one of several looks a fifth of a second apart: sends
 * that block on peers that read nothing. A non-blocking send is over before the next look.
 */
int WorkersBlockedInSend()
{
    constexpr int kLooks = 5;
    std::map<std::string, int> inSend;
    for (int look = 0; look < kLooks; ++look) {
        if (look > 0)
            SleepMs(200);
        for (const std::filesystem::path& task : ConnectionWorkerTasks()) {
            std::string call;
            std::ifstream(task / "syscall") >> call;
            // write, writev, sendto, sendmsg
            if (call == "1" || call == "20" || call == "44" || call == "46")
                ++inSend[task.filename().string()];
        }
    }
    return int(std::count_if(inSend.begin(), inSend.end(), [](const auto& entry) { return entry.second == kLooks; }));
}

/**
 * The IDs of a byte stream's frames, in order; false when a marker or length is wrong. The stream
 * may end inside its last frame (a connection closed while that frame was on its way), but
 * nothing follows a frame cut short.
 */
bool SplitWholeFrames(const std::vector<uint8_t>& stream, std::vector<uint16_t>& ids)
{
    size_t offset = 0;
    while (offset < stream.size()) {
        const size_t left = stream.size() - offset;
        if (left >= 4 && ReadLe32(&stream[offset]) != CMessageQueue::kFrameStartMarker)
            return false;
        if (left < 8)
            return true;
        const uint32_t total = ReadLe32(&stream[offset + 4]);
        if (total < 20 || total > CConnectionThread::kDefaultBufferSize)
            return false;
        if (total > left)
            return true;
        if (ReadLe32(&stream[offset + total - 4]) != CMessageQueue::kFrameStopMarker)
            return false;
        ids.push_back(ReadLe16(&stream[offset + 12]));
        offset += total;
    }
    return true;
}

class ConnectionThreadTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const uint32_t everything = 0xFFFFFFFF; // every component at the detail level
        GetDebugFilter().SetFilters(1, &everything, false);
        StartListener();
    }
    void TearDown() override
    {
        for (auto& client : m_clients)
            client->Close();
        m_listener->Stop();
        EXPECT_TRUE(WaitUntil([] { return CConnectionThread::RunningCount() == 0; }, kArrivalMs))
            << CConnectionThread::RunningCount() << " connection threads still run";
        const uint32_t standard = CDebugFilter::kDefaultWord;
        GetDebugFilter().SetFilters(1, &standard, false);
    }

    void StartListener()
    {
        m_listener = std::make_unique<CListeningThread>(LoopbackAddress(), m_port, &m_services);
        ASSERT_TRUE(m_listener->Start());
    }

    /** A client connected to the listener (which may still be opening its port). */
    RawTcpClient& Connect()
    {
        m_clients.push_back(std::make_unique<RawTcpClient>());
        RawTcpClient& client = *m_clients.back();
        WaitUntil([&] { return client.Connect(m_port); }, kArrivalMs);
        return client;
    }

    /** A client whose session has a test handler. */
    RawTcpClient& ConnectWithHandler()
    {
        RawTcpClient& client = Connect();
        const size_t before = m_recorder.Messages().size();
        EXPECT_TRUE(client.Send(ApplicationId()));
        EXPECT_TRUE(m_recorder.WaitMessages(before + 1)) << "the new handler receives the application ID";
        return client;
    }

    /** Waits until a line with the fragment has been printed `count` times. */
    bool WaitForLog(const std::string& fragment, size_t count = 1)
    {
        WaitUntil([&] { return m_capture.Count(fragment) >= count; }, kArrivalMs);
        return m_capture.Count(fragment) == count;
    }

    /** On the real clock, a client whose handler has gone to sleep until it is woken. */
    RawTcpClient& ConnectSleepingOnTheRealClock()
    {
        SetClock(nullptr);
        RawTcpClient& client = ConnectWithHandler();
        EXPECT_TRUE(client.Send(Concat({Frame(kSleep, 0), Frame(kEcho, 1)})));
        EXPECT_EQ(ReadFrame(client), (Message{kEchoReply, 1, {}}));
        return client;
    }

    /** Lets the connection thread take a few turns. */
    static void Settle() { SleepMs(40); }

    FakeClock m_clock;
    DebugCapture m_capture;
    Recorder m_recorder;
    TestServices m_services{m_recorder};
    uint16_t m_port = FreeLoopbackPort();
    std::unique_ptr<CListeningThread> m_listener;
    std::vector<std::unique_ptr<RawTcpClient>> m_clients;
};

TEST_F(ConnectionThreadTest, FramesAreDeliveredWholeAndInOrder)
{
    RawTcpClient& client = ConnectWithHandler();
    ASSERT_TRUE(client.Send(Concat({Frame(100, 1, {1, 2, 3}), Frame(101, 2)})));
    const std::vector<uint8_t> split = Frame(102, 3, std::vector<uint8_t>(1000, 9));
    ASSERT_TRUE(client.Send({split.begin(), split.begin() + 10})); // inside the header
    Settle();
    ASSERT_TRUE(client.Send({split.begin() + 10, split.begin() + 500}));
    Settle();
    EXPECT_EQ(m_recorder.Messages().size(), 3u) << "nothing of the split frame yet";
    ASSERT_TRUE(client.Send({split.begin() + 500, split.end()}));
    ASSERT_TRUE(m_recorder.WaitMessages(4));
    Settle();

    const auto messages = m_recorder.Messages();
    ASSERT_EQ(messages.size(), 4u);
    EXPECT_EQ(messages[0].id, 0) << "the application ID reaches the new handler too";
    EXPECT_EQ(messages[1], (Message{100, 1, {1, 2, 3}}));
    EXPECT_EQ(messages[2], (Message{101, 2, {}}));
    EXPECT_EQ(messages[3], (Message{102, 3, std::vector<uint8_t>(1000, 9)}));
}

TEST_F(ConnectionThreadTest, QueuedRepliesGoOutInOrder)
{
    RawTcpClient& client = ConnectWithHandler();
    ASSERT_TRUE(client.Send(Concat({Frame(kEcho, 7, std::vector<uint8_t>(300, 4)), Frame(kTriple, 0)})));
    EXPECT_EQ(ReadFrame(client), (Message{kEchoReply, 7, std::vector<uint8_t>(300, 4)}));
    EXPECT_EQ(ReadFrame(client).id, 56);
    EXPECT_EQ(ReadFrame(client).id, 57);
    EXPECT_EQ(ReadFrame(client).id, 58);
}

TEST_F(ConnectionThreadTest, MalformedFramesAreDiscardedAndTheNextGoodOneIsDelivered)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* error;
    };
    std::vector<uint8_t> badStop = Frame(200, 0, {1, 2});
    badStop.back() ^= 0xFF;
    std::vector<uint8_t> badStart = Frame(200, 0);
    badStart[0] = 0;
    const std::vector<uint8_t> tooLong = Concat({Le32(0xFF00AA55), Le32(100001), Le32(0), Le32(200)});
    // Sixteen bytes whose ID and parameter read as a stop marker: no room for one, so no frame.
    const std::vector<uint8_t> tooShort = Concat({Le32(0xFF00AA55), Le32(16), Le32(0), Le32(0x55AA00FF)});
    const Case cases[] = {
        {"stop marker", badStop, "Message Stop Marker invalid ... Discarding 22 bytes (0 frame errors held back)"},
        {"start marker", badStart, "Message Start Marker invalid ... Discarding 20 bytes (0 frame errors held back)"},
        {"above the buffer", tooLong, "Message size invalid ... Message ID: 200, Message Size: 100001"},
        {"below a frame", tooShort, "Message size invalid ... Message ID: 255, Message Size: 16"},
    };
    // Each on a connection of its own, a rate's interval apart (an address's connections share a
    // rate too): the first frame error is logged.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_clock.Advance(CLogRate::kDefaultIntervalMs);
        RawTcpClient& client = ConnectWithHandler();
        const size_t delivered = m_recorder.Messages().size();
        ASSERT_TRUE(client.Send(c.bytes));
        EXPECT_TRUE(WaitForLog(c.error));
        ASSERT_TRUE(client.Send(Frame(201, 5, {8})));
        ASSERT_TRUE(m_recorder.WaitMessages(delivered + 1));
        EXPECT_EQ(m_recorder.Messages().back(), (Message{201, 5, {8}}));
    }
    Settle();
    EXPECT_EQ(m_recorder.Messages().size(), 2 * std::size(cases)) << "nothing of the malformed frames";

    // On one connection the first error is logged, the others within the interval are counted.
    m_clock.Advance(CLogRate::kDefaultIntervalMs);
    RawTcpClient& client = ConnectWithHandler();
    ASSERT_TRUE(client.Send(Frame(kSetTimeout, 60000)));
    EXPECT_EQ(ReadFrame(client), KeepAlive(60000));
    size_t delivered = m_recorder.Messages().size();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(client.Send(c.bytes));
        // A bad marker discards what one receive took: the good frame must come in a receive of its own.
        Settle();
        ASSERT_TRUE(client.Send(Frame(201, 6, {9})));
        ASSERT_TRUE(m_recorder.WaitMessages(delivered + 1));
        EXPECT_EQ(m_recorder.Messages().back(), (Message{201, 6, {9}}));
        delivered = m_recorder.Messages().size();
    }
    EXPECT_EQ(m_capture.Count("(0 frame errors held back)"), std::size(cases) + 1);
    EXPECT_EQ(m_capture.Count("***ERROR*** Message"), std::size(cases) + 1);
    m_clock.Advance(CLogRate::kDefaultIntervalMs);
    ASSERT_TRUE(client.Send(badStart));
    EXPECT_TRUE(WaitForLog("Discarding 20 bytes (3 frame errors held back)"));
    ASSERT_TRUE(client.Send(Frame(201, 7)));
    ASSERT_TRUE(m_recorder.WaitMessages(delivered + 1));
    EXPECT_EQ(m_recorder.Messages().back(), (Message{201, 7, {}}));
}

TEST_F(ConnectionThreadTest, LegacyPeersGetEightByteHeadersAndFramedKeepAlives)
{
    RawTcpClient& client = Connect();
    // APPLICATION_ID in the legacy form: u16 0, u16 0, u32 16, then the ID and version.
    ASSERT_TRUE(client.Send(LegacyFrame(0, 0, Concat({Le32(kTestApplication), Le32(0)}))));
    ASSERT_TRUE(m_recorder.WaitMessages(1));
    ASSERT_TRUE(client.Send(LegacyFrame(kEcho, 9, {1, 2, 3, 4})));
    EXPECT_EQ(ReadLegacyFrame(client), (Message{kEchoReply, 9, {1, 2, 3, 4}}));
    ASSERT_TRUE(client.Send(LegacyFrame(kSetTimeout, 10000)));
    EXPECT_EQ(ReadFrame(client), KeepAlive(10000));
}

TEST_F(ConnectionThreadTest, FirstReceiveDecidesTheForm)
{
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
        bool closes;
    };
    std::vector<uint8_t> unmarked = Frame(300, 0);
    unmarked[0] = 0x11;
    const Case cases[] = {
        {"20 bytes without the start marker", unmarked, true},
        {"16 bytes not shaped like a legacy frame", Concat({Le32(0x00050002), Le32(17), Le32(0), Le32(0)}), true},
        {"legacy message 1000 of an old client", LegacyFrame(1000, 0, Concat({Le32(1), Le32(2)})), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RawTcpClient& client = Connect();
        ASSERT_TRUE(client.Send(c.bytes));
        if (c.closes)
            EXPECT_TRUE(client.WaitClosed(kArrivalMs));
        else
            EXPECT_FALSE(client.WaitClosed(200));
    }
    EXPECT_TRUE(WaitForLog("Connection Thread terminated prior to Connection Handler creation", 2));
    const auto messages = m_recorder.Messages();
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].id, 1000) << "the handler made for the legacy message receives it";
}

TEST_F(ConnectionThreadTest, KeepAliveAfterQuietOutputAndCloseAfterQuietInput)
{
    RawTcpClient& client = ConnectWithHandler();
    Settle();
    m_clock.Advance(1249);
    EXPECT_TRUE(client.IsQuiet(50));
    m_clock.Advance(1);
    EXPECT_EQ(ReadFrame(client), KeepAlive(3500));

    // A received keep-alive is a sign of life, but its time-out is only the peer's own.
    ASSERT_TRUE(client.Send(Frame(0xFFFF, 10000)));
    ASSERT_TRUE(WaitForLog("Received Keep Alive ... Auto Disconnect Check Time: 10000"));
    m_clock.Advance(3499);
    EXPECT_FALSE(client.WaitClosed(50));
    m_clock.Advance(1);
    EXPECT_TRUE(client.WaitClosed(kArrivalMs));
    EXPECT_TRUE(WaitForLog("Closing connection due to communication timeout!"));
    EXPECT_TRUE(m_recorder.WaitDisconnects(1));
}

TEST_F(ConnectionThreadTest, PeerThatKeptSendingWhileTheHandlerWasBusyIsNotTimedOut)
{
    RawTcpClient& client = ConnectWithHandler();
    ASSERT_TRUE(client.Send(Frame(kStall, 0)));
    ASSERT_TRUE(m_recorder.WaitStalled());
    // The handler outlasts the time-out while the peer's keep-alive waits unread on the socket.
    ASSERT_TRUE(client.Send(Frame(0xFFFF, 3500)));
    m_clock.Advance(3600);
    m_recorder.Release();
    EXPECT_FALSE(client.WaitClosed(200));
    EXPECT_EQ(m_capture.Count("Closing connection due to communication timeout!"), 0u);
    // Silence from then on still ends it.
    m_clock.Advance(3500);
    EXPECT_TRUE(client.WaitClosed(kArrivalMs));
}

TEST_F(ConnectionThreadTest, HandlerTimeOutIsAnnouncedOnceAndApplied)
{
    RawTcpClient& client = ConnectWithHandler();
    ASSERT_TRUE(client.Send(Frame(kSetTimeout, 10000)));
    EXPECT_EQ(ReadFrame(client), KeepAlive(10000));
    EXPECT_TRUE(client.IsQuiet(50)) << "one keep-alive only";
    m_clock.Advance(3500);
    EXPECT_FALSE(client.WaitClosed(50)) << "the old time-out no longer applies";
    m_clock.Advance(6500);
    EXPECT_TRUE(client.WaitClosed(kArrivalMs));
}

TEST_F(ConnectionThreadTest, HandlerCloseRequestEndsTheConnection)
{
    RawTcpClient& client = ConnectWithHandler();
    ASSERT_TRUE(client.Send(Frame(kCloseMe, 0)));
    EXPECT_TRUE(client.WaitClosed(kArrivalMs));
    EXPECT_TRUE(m_recorder.WaitDisconnects(1));
    EXPECT_TRUE(WaitForLog("Closing connection by request of Client Handler !"));
}

// On the real clock: a connection with nothing due sleeps, and wakes for the work of other threads.
TEST_F(ConnectionThreadTest, ASleepingHandlerTakesNoTurnsUntilAnotherThreadWakesIt)
{
    RawTcpClient& client = ConnectSleepingOnTheRealClock();
    const int turns = m_recorder.turns.load();
    SleepMs(300);
    EXPECT_LE(m_recorder.turns.load() - turns, 1) << "no turns on a timer while nothing is due";

    // Output has just restarted the keep-alive period: only the wake-up answers before it ends.
    ASSERT_TRUE(client.Send(Frame(kEcho, 2)));
    EXPECT_EQ(ReadFrame(client), (Message{kEchoReply, 2, {}}));
    const uint64_t woken = MonotonicMs64();
    m_recorder.source = 7;
    m_recorder.handler.load()->WakeTurn();
    EXPECT_EQ(ReadFrame(client), (Message{kSourceSeen, 7, {}}));
    EXPECT_LT(MonotonicMs64() - woken, CConnectionThread::kKeepAliveIntervalMs);

    // A close requested by another thread ends the connection at once too.
    ASSERT_TRUE(client.Send(Frame(kEcho, 3)));
    EXPECT_EQ(ReadFrame(client), (Message{kEchoReply, 3, {}}));
    const uint64_t requested = MonotonicMs64();
    m_recorder.handler.load()->RequestClose();
    EXPECT_TRUE(client.WaitClosed(kArrivalMs));
    EXPECT_LT(MonotonicMs64() - requested, CConnectionThread::kKeepAliveIntervalMs);
}

TEST_F(ConnectionThreadTest, TimedWorkOfASleepingHandlerGetsItsTurnWithoutInput)
{
    RawTcpClient& client = ConnectSleepingOnTheRealClock();
    const int turns = m_recorder.turns.load();
    ASSERT_TRUE(client.Send(Frame(kSleep, 300)));
    EXPECT_EQ(ReadFrame(client), (Message{kDueWorkDone, 0, {}}));
    EXPECT_LE(m_recorder.turns.load() - turns, 4) << "the message's turn, the due one, and no polling between";
}

TEST_F(ConnectionThreadTest, LargerBuffersTakeLargerFrames)
{
    const std::vector<uint8_t> big = Frame(400, 0, std::vector<uint8_t>(200000, 3));
    RawTcpClient& small = ConnectWithHandler();
    ASSERT_TRUE(small.Send(big));
    EXPECT_TRUE(WaitForLog("Message size invalid ... Message ID: 400, Message Size: 200020"));

    m_services.bufferSize = 500000;
    RawTcpClient& large = ConnectWithHandler();
    Settle(); // the resize waits for a turn without a partial frame
    const size_t before = m_recorder.Messages().size();
    ASSERT_TRUE(large.Send(big));
    ASSERT_TRUE(m_recorder.WaitMessages(before + 1));
    EXPECT_EQ(m_recorder.Messages().back().payload.size(), 200000u);
}

TEST_F(ConnectionThreadTest, APeerThatVanishesWhileBeingSentToEndsOnlyItsConnection)
{
    RawTcpClient& client = ConnectWithHandler();
    ASSERT_TRUE(client.Send(Frame(kFlood, 0)));
    EXPECT_GT(client.Receive(50000, kArrivalMs).size(), 0u);
    linger abort{1, 0};
    setsockopt(client.Fd(), SOL_SOCKET, SO_LINGER, &abort, sizeof(abort));
    client.Close();
    EXPECT_TRUE(m_recorder.WaitDisconnects(1)); // and no SIGPIPE ended the test program
}

TEST_F(ConnectionThreadTest, ListenerRestartsAtOnceOnTheSamePort)
{
    // The server closes first, so its side of the connection lingers in TIME_WAIT on the port.
    RawTcpClient& first = ConnectWithHandler();
    ASSERT_TRUE(first.Send(Frame(kCloseMe, 0)));
    ASSERT_TRUE(first.WaitClosed(kArrivalMs));
    first.Close();
    m_listener->Stop();
    StartListener();
    RawTcpClient& second = ConnectWithHandler();
    ASSERT_TRUE(second.Send(Frame(kEcho, 1)));
    EXPECT_EQ(ReadFrame(second).id, kEchoReply);
}

// Accepted connections share a few workers: turns that block more of them than there are hold up
// only their own connections.
TEST_F(ConnectionThreadTest, BlockedTurnsHoldUpOnlyTheirOwnConnections)
{
    std::vector<RawTcpClient*> blocked;
    for (int i = 0; i <= CConnectionPool::kWorkers; ++i) {
        blocked.push_back(&ConnectWithHandler());
        ASSERT_TRUE(blocked.back()->Send(Frame(kStall, 0)));
        ASSERT_TRUE(m_recorder.WaitStalled(i + 1));
    }
    RawTcpClient& other = ConnectWithHandler();
    ASSERT_TRUE(other.Send(Frame(kEcho, 7)));
    EXPECT_EQ(ReadFrame(other), (Message{kEchoReply, 7, {}}));

    m_recorder.Release();
    for (size_t i = 0; i < blocked.size(); ++i) {
        ASSERT_TRUE(blocked[i]->Send(Frame(kEcho, uint16_t(i))));
        EXPECT_EQ(ReadFrame(*blocked[i]), (Message{kEchoReply, uint16_t(i), {}}));
    }
}

// Connections that end leave their places to later ones, which get only their own replies.
TEST_F(ConnectionThreadTest, LaterConnectionsGetOnlyTheirOwnReplies)
{
    for (uint16_t round = 0; round < 3; ++round) {
        std::vector<RawTcpClient*> clients;
        for (int i = 0; i < 20; ++i)
            clients.push_back(&ConnectWithHandler());
        for (uint16_t i = 0; i < clients.size(); ++i)
            ASSERT_TRUE(clients[i]->Send(Frame(kEcho, uint16_t(round * 100 + i))));
        for (uint16_t i = 0; i < clients.size(); ++i)
            EXPECT_EQ(ReadFrame(*clients[i]), (Message{kEchoReply, uint16_t(round * 100 + i), {}}));
        for (RawTcpClient* client : clients) {
            ASSERT_TRUE(client->Send(Frame(kCloseMe, 0)));
            EXPECT_TRUE(client->WaitClosed(kArrivalMs));
        }
    }
}

// A send waits for room as an event: peers that read nothing take no worker from the others.
TEST_F(ConnectionThreadTest, PeersThatReadNothingHoldNoWorker)
{
    RawTcpClient& other = ConnectWithHandler();
    const int workers = ConnectionWorkers();
    constexpr int kSilentPeers = 24;
    for (int i = 0; i < kSilentPeers; ++i)
        ASSERT_TRUE(ConnectWithHandler().Send(Frame(kFlood, 0)));
    SleepMs(300); // their sockets fill; a send that blocked would have its worker replaced by now
    ASSERT_TRUE(other.Send(Frame(kEcho, 9)));
    EXPECT_EQ(ReadFrame(other), (Message{kEchoReply, 9, {}}));
    // No worker waits in a send. A blocked send would hold a worker for each peer; a turn kept
    // waiting for a processor past kBusyTurnMs gets a replacement too, so a busy machine adds some.
    EXPECT_EQ(WorkersBlockedInSend(), 0);
    EXPECT_LT(ConnectionWorkers(), workers + kSilentPeers) << "started with " << workers;
}

// Output that waits for room keeps its frames whole; a peer that keeps sending keep-alives but
// takes nothing within the receive time-out is closed, and what it then reads is whole frames up
// to the close.
TEST_F(ConnectionThreadTest, OutputThatFindsNoRoomEndsTheConnectionWithoutCuttingAFrame)
{
    RawTcpClient& client = ConnectWithHandler();
    ASSERT_TRUE(client.Send(Frame(kFlood, 0)));
    // Keep-alives while the clock moves a second at a time, however long the sockets take to fill
    // before the output finds no room (the last one may meet the close).
    const std::string closing = "Closing connection: the peer took none of its output for 3500 ms";
    for (int second = 0; second < 60 && m_capture.Count(closing) == 0; ++second) {
        client.Send(Frame(0xFFFF, 3500));
        Settle();
        m_clock.Advance(1000);
    }
    EXPECT_TRUE(WaitForLog(closing));
    const std::vector<uint8_t> stream = client.Receive(64u << 20, kArrivalMs);
    std::vector<uint16_t> ids;
    EXPECT_TRUE(SplitWholeFrames(stream, ids)) << stream.size() << " bytes, " << ids.size() << " whole frames";
    EXPECT_GT(ids.size(), 10u);
    EXPECT_TRUE(m_recorder.WaitDisconnects(1));
}

// The rest of a frame is waited for as input: no turns meanwhile.
TEST_F(ConnectionThreadTest, AnIncompleteFrameTakesNoTurnsUntilItsRestArrives)
{
    RawTcpClient& client = ConnectSleepingOnTheRealClock();
    const std::vector<uint8_t> frame = Frame(kEcho, 5, std::vector<uint8_t>(100, 1));
    ASSERT_TRUE(client.Send(std::vector<uint8_t>(frame.begin(), frame.begin() + 50)));
    Settle();
    const int turns = m_recorder.turns.load();
    SleepMs(300);
    EXPECT_LE(m_recorder.turns.load() - turns, 2);
    ASSERT_TRUE(client.Send(std::vector<uint8_t>(frame.begin() + 50, frame.end())));
    EXPECT_EQ(ReadFrame(client), (Message{kEchoReply, 5, std::vector<uint8_t>(100, 1)}));
}

TEST_F(ConnectionThreadTest, OutgoingLinkKeepsItsSocketAndHandler)
{
    CIpSocket listener;
    ASSERT_EQ(listener.OpenTcpListener(LoopbackAddress(), 0), 0);
    const uint16_t port = LocalPort(listener.GetHandle());

    CIpSocket socket;
    ASSERT_EQ(socket.OpenTcpClient(0, 0, LoopbackAddress(), port), 0);
    ASSERT_TRUE(WaitUntil([&] { return listener.Accept() != INVALID_SOCKET; }, kArrivalMs));
    CIpSocket peer;
    peer.TakeAccepted(listener);

    TestHandler handler(m_recorder);
    auto* link = new CConnectionThread(&socket, &handler, 500000);
    link->SetAutoDelete();
    ASSERT_TRUE(link->Start());
    ASSERT_TRUE(m_recorder.WaitConnects(1));
    EXPECT_EQ(handler.GetRemoteName(), FormatRemoteName(LoopbackAddress(), port));

    ASSERT_TRUE(WaitForLog("Connection thread started"));
    m_clock.Advance(1250); // keep-alives from the start: the handler came with the thread
    std::vector<uint8_t> keepAlive(20);
    int received = 0;
    WaitUntil([&] { return (received = peer.Receive(keepAlive.data(), 20)) > 0; }, kArrivalMs);
    EXPECT_EQ(received, 20);
    EXPECT_EQ(ReadLe16(keepAlive.data() + 12), 0xFFFF);

    handler.RequestClose();
    ASSERT_TRUE(m_recorder.WaitDisconnects(1));
    WaitUntil([] { return CConnectionThread::RunningCount() == 0; }, kArrivalMs);
    EXPECT_EQ(socket.GetHandle(), INVALID_SOCKET) << "closed, but still the owner's object";
    EXPECT_FALSE(handler.IsConnected());
}

} // namespace
