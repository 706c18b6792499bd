// One TLS handshake with the WSS endpoint of the in-process server (connect, handshake, close), alone
// and while other threads of another address connect to the same port and close again without a
// word, as a port scanner or a hostile host does. Run it in the test namespace
// (scripts/netns-run.sh), where the server listens on 10.200.0.1.

#include "support/inprocessserver.h"
#include "support/webtestserver.h"

#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kWssPort = 444;

/** A TCP connection to the WSS port from the address; -1 when refused. */
int Connect(const char* from)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0)
        return -1;
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr(from);
    sockaddr_in server{};
    server.sin_family = AF_INET;
    server.sin_port = htons(kWssPort);
    server.sin_addr.s_addr = inet_addr("10.200.0.1");
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

/** The server, started once for every run of the program. */
struct Server {
    Server()
    {
        WriteWebFixtureFolder(process.Folder());
        process.Start();
        ready = process.WaitUntilRunning() && WaitUntil([] {
                    const int fd = Connect("10.200.0.1");
                    if (fd >= 0)
                        close(fd);
                    return fd >= 0;
                }, 30000);
    }
    InProcessServer process;
    bool ready = false;
};

Server& TheServer()
{
    static Server* server = new Server; // left running until the process ends
    return *server;
}

void BM_WssHandshake(benchmark::State& state)
{
    if (!TheServer().ready) {
        state.SkipWithError("the server did not start");
        return;
    }
    SSL_CTX* client = SSL_CTX_new(TLS_client_method());
    SSL_CTX_set_verify(client, SSL_VERIFY_NONE, nullptr);
    std::atomic<bool> stop{false};
    std::vector<std::thread> scanners;
    for (int64_t t = 0; t < state.range(0); ++t)
        scanners.emplace_back([&] {
            while (!stop.load()) {
                const int fd = Connect("10.200.0.2");
                if (fd >= 0)
                    close(fd);
            }
        });
    for (auto _ : state) {
        const int fd = Connect("10.200.0.1");
        SSL* ssl = SSL_new(client);
        SSL_set_fd(ssl, fd);
        if (fd < 0 || SSL_connect(ssl) != 1)
            state.SkipWithError("handshake failed");
        SSL_shutdown(ssl);
        SSL_free(ssl);
        if (fd >= 0)
            close(fd);
    }
    stop.store(true);
    for (std::thread& scanner : scanners)
        scanner.join();
    SSL_CTX_free(client);
}
BENCHMARK(BM_WssHandshake)->Arg(0)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace
