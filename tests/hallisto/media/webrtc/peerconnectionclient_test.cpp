// The hanging-get signalling client: idle as every browser peer holds it, and against a tiny
// signalling server in the test: sign-in with the peer list, a peer's message over the long
// poll, and sign-out.

#include "hallisto/media/webrtc/peerconnectionclient.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

// The server binds this port and the client connects to it, so both sides must take it from here.
constexpr uint16_t kPort = 8888;

// Turns each callback into one line of text, in the order the callbacks come, so that a test can
// compare whole events. The vector has no lock: the callbacks have to run on the thread that reads
// it.
class RecordingObserver : public PeerConnectionClientObserver {
public:
    void OnSignedIn() override { events.push_back("signed in"); }
    void OnDisconnected() override { events.push_back("disconnected"); }
    void OnPeerConnected(int id, const std::string& name) override
    {
        events.push_back("peer " + std::to_string(id) + " " + name);
    }
    void OnPeerDisconnected(int id) override { events.push_back("peer gone " + std::to_string(id)); }
    void OnMessageFromPeer(int id, const std::string& message) override
    {
        events.push_back("message " + std::to_string(id) + " " + message);
    }
    void OnMessageSent(int) override { events.push_back("sent"); }
    void OnServerConnectionFailure() override { events.push_back("failure"); }

    std::vector<std::string> events;
};

/** Answers sign-in, one long poll with a message from peer 2, and sign-out; records the requests. */
class HangingGetServer {
public:
    // The socket already listens when the thread starts, so a client may connect as soon as the
    // constructor returns; the connection waits in the backlog until Serve accepts it.
    HangingGetServer()
    {
        m_listener = socket(AF_INET, SOCK_STREAM, 0);
        int on = 1;
        // Without this, bind could fail while connections of an earlier run still linger on the
        // port.
        setsockopt(m_listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(kPort);
        inet_pton(AF_INET, "10.200.0.1", &address.sin_addr);
        bind(m_listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
        listen(m_listener, 8);
        m_thread = std::thread([this] { Serve(); });
    }
    ~HangingGetServer()
    {
        // The order matters. The shutdown wakes an accept that is blocked, which then fails and
        // lets Serve return; the flag covers a thread that is between two requests. The held
        // sockets are closed only after the join, because Serve adds to that list without a lock.
        m_stop = true;
        shutdown(m_listener, SHUT_RDWR);
        close(m_listener);
        m_thread.join();
        for (int fd : m_held)
            close(fd);
    }
    std::vector<std::string> Requests()
    {
        std::lock_guard lock(m_lock);
        return m_requests;
    }

private:
    static std::string Response(int pragma, const std::string& body)
    {
        return "HTTP/1.0 200 OK\r\nPragma: " + std::to_string(pragma) + "\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    }
    void Serve()
    {
        int waits = 0;
        while (!m_stop) {
            const int fd = accept(m_listener, nullptr, nullptr);
            if (fd < 0)
                return;
            char buffer[2048];
            std::string request;
            // Reads up to the blank line that ends the headers, since one recv may bring only a
            // part. If the connection ends early, what came is still recorded as a request.
            while (request.find("\r\n\r\n") == std::string::npos) {
                const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
                if (got <= 0)
                    break;
                request.append(buffer, size_t(got));
            }
            const std::string line = request.substr(0, request.find("\r\n"));
            {
                std::lock_guard lock(m_lock);
                m_requests.push_back(line);
            }
            // The wait counter rises only for a wait request, because && stops at the first false
            // operand. The first wait sees 0 and gets the message; the second sees 1, matches no
            // branch and leaves the answer empty.
            std::string answer;
            if (line.rfind("GET /sign_in?", 0) == 0)
                answer = Response(1, "browser,1,1\nconsole,2,1\n");
            else if (line.rfind("GET /wait?", 0) == 0 && waits++ == 0)
                answer = Response(2, "hello");
            else if (line.rfind("GET /sign_out?", 0) == 0)
                answer = Response(1, "");
            if (answer.empty()) {
                m_held.push_back(fd); // a long poll that waits
                continue;
            }
            // MSG_NOSIGNAL turns a send to a closed connection into an error; the signal would
            // otherwise end the whole test process.
            send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
            close(fd);
        }
    }

    std::mutex m_lock;
    std::vector<std::string> m_requests;
    int m_listener = -1;
    std::atomic<bool> m_stop{false};
    std::thread m_thread;
    std::vector<int> m_held;
};

// Drives the client from the calling thread until the condition holds, for 5 seconds at most. The
// condition is looked at first, so one that already holds returns without touching the sockets.
bool Pump(PeerConnectionClient& client, const std::function<bool()>& done)
{
    const uint64_t end = MonotonicMs64() + 5000;
    while (!done()) {
        if (MonotonicMs64() >= end)
            return false;
        client.ProcessSockets(10);
    }
    return true;
}

TEST(PeerConnectionClientTest, IdleClientSignsOutAtOnceAndIsNeverSending)
{
    PeerConnectionClient client;
    RecordingObserver observer;
    client.RegisterObserver(&observer);
    EXPECT_EQ(client.GetState(), PeerConnectionClient::NOT_CONNECTED);
    // With no connection there is nothing to sign out of: the call succeeds and the observer hears
    // nothing.
    EXPECT_TRUE(client.SendSignOut());
    EXPECT_FALSE(client.IsSending());
    EXPECT_EQ(client.id(), -1);
    EXPECT_TRUE(observer.events.empty());
}

TEST(PeerConnectionClientTest, SignsInReceivesAPeerMessageAndSignsOut)
{
    HangingGetServer server;
    PeerConnectionClient client;
    RecordingObserver observer;
    client.RegisterObserver(&observer);
    ASSERT_TRUE(client.Connect("10.200.0.1", kPort, "browser"));
    auto has = [&](const std::string& event) {
        return std::find(observer.events.begin(), observer.events.end(), event) != observer.events.end();
    };
    // The message comes last in this exchange, after the sign-in answer with the peer list, so
    // once it is there the id, the state and the earlier events can be checked without more
    // pumping.
    ASSERT_TRUE(Pump(client, [&] { return has("message 2 hello"); }));
    EXPECT_EQ(client.id(), 1);
    EXPECT_EQ(client.GetState(), PeerConnectionClient::CONNECTED);
    EXPECT_TRUE(has("peer 2 console"));
    EXPECT_TRUE(has("signed in"));
    EXPECT_FALSE(has("peer 1 browser")) << "its own entry is not a peer";

    ASSERT_TRUE(Pump(client, [&] { return !client.IsSending(); }));
    EXPECT_TRUE(client.SendSignOut());
    ASSERT_TRUE(Pump(client, [&] { return has("disconnected"); }));
    EXPECT_EQ(client.GetState(), PeerConnectionClient::NOT_CONNECTED);
    EXPECT_EQ(client.id(), -1);
    // The server records a request line before it answers, so the sign-out is in the list by the
    // time the client reports the disconnect.
    const std::vector<std::string> requests = server.Requests();
    EXPECT_EQ(requests.front(), "GET /sign_in?browser HTTP/1.0");
    EXPECT_EQ(requests.back(), "GET /sign_out?peer_id=1 HTTP/1.0");
}

} // namespace
