// Latency through a connection thread on loopback: a peer's message answered by its handler, and a
// message pushed by another thread. Both wake the thread at once instead of waiting for its next
// 10 ms turn, so each stays far below a turn.

#include "common/connectionthread.h"
#include "common/listeningthread.h"
#include "common/messageframe.h"
#include "platform/clock.h"

#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <vector>

namespace {

// Runs a real TCP session inside one process and times one message at a time, so the result is
// latency and not throughput. Session::Open connects and sends an application message, whose
// handling attaches an EchoHandler and publishes its output queue through an atomic pointer. Open
// waits for that pointer before it reports success. One benchmark then sends a ping through the
// socket, the other pushes straight into the queue, and both block until a frame has come back.
constexpr uint16_t kPing = 100;
constexpr uint16_t kPong = 101;

// The answer has no payload, which makes it the bare 20-byte frame that ReadFrame counts on.
class EchoHandler : public CConnectionHandler {
public:
    void OnMessage(uint16_t id, uint16_t parameter, const uint8_t*, uint32_t) override
    {
        if (id == kPing)
            m_pCurrentQueue->PushCopy(kPong, parameter, nullptr, 0);
    }
};

class EchoServices : public IConnectionServices {
public:
    void OnApplicationMessage(CConnectionThread& connection, uint16_t id, const uint8_t* payload, uint32_t length) override
    {
        // The length is tested first because the two reads take bytes 0 to 7; a shorter message
        // creates no handler.
        if (id == 0 && length >= 8) {
            connection.SetApplication(ReadLe32(payload), ReadLe32(payload + 4));
            connection.CreateHandler();
        }
    }
    void CreateHandler(CConnectionThread& connection) override
    {
        auto* handler = new EchoHandler;
        connection.AttachHandler(handler, CConnectionThread::kDefaultBufferSize, true);
        // The release store pairs with the load in Open, so the benchmark's thread sees the queue
        // fully set up once it sees the pointer.
        queue.store(handler->GetOutputQueue(), std::memory_order_release);
    }
    std::atomic<CMessageQueue*> queue{nullptr};
};

// Start marker at 0, total length at 4, ID at 12, parameter at 14, payload from 16 and the stop
// marker in the last four bytes. Bytes 8 to 11 stay zero. An 8-byte payload makes a frame of 28
// bytes.
std::vector<uint8_t> Frame(uint16_t id, uint16_t parameter, const std::vector<uint8_t>& payload = {})
{
    std::vector<uint8_t> frame(payload.size() + 20);
    WriteLe32(frame.data(), CMessageQueue::kFrameStartMarker);
    WriteLe32(frame.data() + 4, uint32_t(frame.size()));
    WriteLe16(frame.data() + 12, id);
    WriteLe16(frame.data() + 14, parameter);
    std::copy(payload.begin(), payload.end(), frame.begin() + 16);
    WriteLe32(frame.data() + frame.size() - 4, CMessageQueue::kFrameStopMarker);
    return frame;
}

// A listener with one connected peer whose session has an echo handler.
struct Session {
    EchoServices services;
    uint16_t port = 0;
    std::unique_ptr<CListeningThread> listener;
    int peer = -1;

    bool Open()
    {
        sockaddr_in in{};
        in.sin_family = AF_INET;
        in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof(in);
        const int probe = socket(AF_INET, SOCK_STREAM, 0);
        // Binding to port 0 lets the system pick a free port, and getsockname writes it into `in`.
        // The probe is closed so that the listener can bind the same port, and `in` serves again
        // for the connect below.
        bind(probe, reinterpret_cast<sockaddr*>(&in), sizeof(in));
        getsockname(probe, reinterpret_cast<sockaddr*>(&in), &length);
        close(probe);
        listener = std::make_unique<CListeningThread>(htonl(INADDR_LOOPBACK), ntohs(in.sin_port), &services);
        listener->Start();
        peer = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        setsockopt(peer, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
        // The listener's thread may not be listening yet, so a refused connect is tried again
        // every 2 ms, at most 1000 times.
        bool connected = false;
        for (int i = 0; i < 1000 && !connected; ++i, SleepMs(2))
            connected = connect(peer, reinterpret_cast<sockaddr*>(&in), sizeof(in)) == 0;
        const std::vector<uint8_t> id = Frame(0, 0, std::vector<uint8_t>(8, 1));
        send(peer, id.data(), id.size(), 0);
        for (int i = 0; i < 1000 && !services.queue.load(); ++i)
            SleepMs(1);
        return connected && services.queue.load();
    }
    bool ReadFrame()
    {
        uint8_t frame[20];
        size_t got = 0;
        // TCP may deliver a frame in pieces, so reading goes on until all 20 bytes are there. A
        // closed or failed connection ends it with false.
        while (got < sizeof(frame)) {
            const ssize_t n = recv(peer, frame + got, sizeof(frame) - got, 0);
            if (n <= 0)
                return false;
            got += size_t(n);
        }
        return true;
    }
    // The peer closes first, which ends its connection, and the listener stops next. The wait,
    // about a second at most, lets the connection threads finish before `services`, which they
    // call into, is destroyed after this body.
    ~Session()
    {
        if (peer >= 0)
            close(peer);
        if (listener)
            listener->Stop();
        for (int i = 0; i < 1000 && CConnectionThread::RunningCount() != 0; ++i)
            SleepMs(1);
    }
};

void BM_PeerMessageAnswered(benchmark::State& state)
{
    Session session;
    if (!session.Open()) {
        state.SkipWithError("no session");
        return;
    }
    const std::vector<uint8_t> ping = Frame(kPing, 0);
    for (auto _ : state) {
        send(session.peer, ping.data(), ping.size(), 0);
        if (!session.ReadFrame()) {
            state.SkipWithError("no answer");
            break;
        }
    }
}
// Real time is needed because the work happens in other threads while this one sleeps in recv,
// which its processor time would not show.
BENCHMARK(BM_PeerMessageAnswered)->UseRealTime();

void BM_PushedMessageSent(benchmark::State& state)
{
    Session session;
    if (!session.Open()) {
        state.SkipWithError("no session");
        return;
    }
    CMessageQueue* queue = session.services.queue.load();
    for (auto _ : state) {
        // Pushed from the benchmark's own thread, so no incoming message wakes the connection.
        queue->PushCopy(kPong, 0, nullptr, 0);
        if (!session.ReadFrame()) {
            state.SkipWithError("nothing sent");
            break;
        }
    }
}
BENCHMARK(BM_PushedMessageSent)->UseRealTime();

} // namespace
