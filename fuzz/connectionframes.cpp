// Feeds arbitrary bytes to a served TCP connection as a panel or console sends them, up to the
// peer's close: the connection's turns run on the shared workers and read the bytes in the pieces
// the kernel gives into a buffer of 512 bytes (so that a receive often fills it), detect the
// framed or legacy form, check markers and sizes and hand every whole message to a handler that
// answers it. A crash, a sanitizer report or a connection that does not end is a finding.

#include "common/connectionhandler.h"
#include "common/connectionpool.h"
#include "common/connectionthread.h"
#include "common/debugfilter.h"
#include "common/ipsocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>

namespace {

constexpr uint32_t kBufferSize = 512;
constexpr size_t kLongestInput = 16384; // well inside the loopback's socket buffers, both ways
constexpr int kEndWaitMs = 10000;

std::mutex g_endLock;
std::condition_variable g_endSignal;
int g_ended = 0; // under g_endLock

class EchoHandler : public CConnectionHandler {
public:
    void OnMessage(uint16_t id, uint16_t parameter, const uint8_t* payload, uint32_t length) override
    {
        m_pCurrentQueue->PushCopy(id, parameter, payload, int32_t(length));
    }
};

// The workers delete a connection when it ends; this one then deletes its handler and says so.
class FuzzConnection : public CConnectionThread {
public:
    FuzzConnection(CIpSocket* socket, EchoHandler* handler)
        : CConnectionThread(socket, handler, kBufferSize, true), m_handler(handler)
    {
    }
    ~FuzzConnection() override
    {
        delete m_handler;
        std::lock_guard lock(g_endLock);
        ++g_ended;
        g_endSignal.notify_all();
    }

private:
    EchoHandler* m_handler;
};

CIpSocket& Listener(uint16_t& port)
{
    static uint16_t listenerPort = 0;
    static CIpSocket* listener = [] {
        const uint32_t nothing = 0;
        GetDebugFilter().SetFilters(1, &nothing, false);
        auto* socket = new CIpSocket;
        if (socket->OpenTcpListener(htonl(INADDR_LOOPBACK), 0) != 0)
            std::abort();
        sockaddr_in address{};
        socklen_t length = sizeof address;
        getsockname(int(socket->GetHandle()), reinterpret_cast<sockaddr*>(&address), &length);
        listenerPort = ntohs(address.sin_port);
        return socket;
    }();
    port = listenerPort;
    return *listener;
}

/** The client's end, connected; the connection's end is served by the workers. */
int ConnectServed()
{
    uint16_t port = 0;
    CIpSocket& listener = Listener(port);
    const int client = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(port);
    if (client < 0 || connect(client, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        std::abort();
    pollfd waiting{int(listener.GetHandle()), POLLIN, 0};
    if (poll(&waiting, 1, kEndWaitMs) != 1 || listener.Accept() == INVALID_SOCKET)
        std::abort();
    auto* socket = new CIpSocket;
    socket->TakeAccepted(listener);
    if (!CConnectionPool::Get().Serve(new FuzzConnection(socket, new EchoHandler)))
        std::abort();
    return client;
}

/** Reads the answers until the connection closes; false when it does not within the wait. */
bool DrainUntilClosed(int client)
{
    uint8_t chunk[4096];
    for (;;) {
        pollfd readable{client, POLLIN, 0};
        if (poll(&readable, 1, kEndWaitMs) != 1)
            return false;
        const ssize_t received = recv(client, chunk, sizeof chunk, 0);
        if (received <= 0)
            return true;
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size = std::min(size, kLongestInput);
    int ended;
    {
        std::lock_guard lock(g_endLock);
        ended = g_ended;
    }
    const int client = ConnectServed();
    for (size_t sent = 0; sent < size;) {
        const ssize_t written = send(client, data + sent, size - sent, MSG_NOSIGNAL);
        if (written <= 0)
            break; // the connection closed on what it had read
        sent += size_t(written);
    }
    shutdown(client, SHUT_WR);
    if (!DrainUntilClosed(client))
        std::abort();
    close(client);
    // The worker deletes the connection right after closing its socket.
    std::unique_lock lock(g_endLock);
    if (!g_endSignal.wait_for(lock, std::chrono::milliseconds(kEndWaitMs), [ended] { return g_ended != ended; }))
        std::abort();
    return 0;
}
