// What it costs to serve many quiet TCP peers with a thread each, against a few epoll workers that
// each serve a share of them. Every peer sends a 36-byte report once a second and is answered at
// once with 36 bytes, as a logged-in silent panel and its connection are. Two models of the server
// side, on this machine's kernel:
//   threads:   one thread per connection that waits in poll() on its socket and an event
//              descriptor (the connection threads' wait), then receives and answers;
//   workers N: N threads, each waiting in epoll_wait() on its share of the sockets.
// Two patterns of the peers' reports: "bursts" as the intake benchmark's panels send them (one
// thread looks every 10 ms, 20 panels share each 20 ms phase) and "spread" (a look every
// millisecond, each peer in a millisecond of its own), nearer to independent panels.
// Reports the server side's CPU from /proc (its threads' run time) for each model and pattern.
//
// Run it in the test namespace (the server side listens at 10.200.0.1, the peers are at 10.200.0.2):
//   scripts/netns-run.sh build/bin/bench_connectionwakeups [--connections 1000] [--seconds 15]

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kPort = 5555;
constexpr size_t kReportBytes = 36;
constexpr int kWaitMs = 1000;

int64_t NowNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

sockaddr_in Endpoint(const char* address, uint16_t port)
{
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(port);
    inet_pton(AF_INET, address, &at.sin_addr);
    return at;
}

class ServerSide {
public:
    void Register()
    {
        std::lock_guard lock(m_lock);
        m_tids.push_back(pid_t(syscall(SYS_gettid)));
    }
    /** The run time of the server side's threads so far, in nanoseconds. */
    double RunNs()
    {
        std::lock_guard lock(m_lock);
        double total = 0;
        for (const pid_t tid : m_tids) {
            std::ifstream file("/proc/self/task/" + std::to_string(tid) + "/schedstat");
            double ns = 0;
            file >> ns;
            total += ns;
        }
        return total;
    }
    size_t Threads()
    {
        std::lock_guard lock(m_lock);
        return m_tids.size();
    }
    std::atomic<bool> stop{false};

private:
    std::mutex m_lock;
    std::vector<pid_t> m_tids;
};

void ConnectionThread(ServerSide& side, int fd)
{
    side.Register();
    const int wake = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    char buffer[4096];
    while (!side.stop) {
        pollfd fds[2] = {{wake, POLLIN, 0}, {fd, POLLIN, 0}};
        poll(fds, 2, kWaitMs);
        const ssize_t n = recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
        if (n == 0)
            break;
        if (n > 0)
            send(fd, buffer, kReportBytes, MSG_NOSIGNAL);
    }
    close(wake);
}

void Worker(ServerSide& side, int epoll)
{
    side.Register();
    epoll_event events[64];
    char buffer[4096];
    while (!side.stop) {
        const int n = epoll_wait(epoll, events, 64, kWaitMs);
        for (int i = 0; i < n; ++i) {
            const int fd = events[i].data.fd;
            if (recv(fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0)
                send(fd, buffer, kReportBytes, MSG_NOSIGNAL);
        }
    }
}

/** The server side's CPU in % of one core while the peers report; negative when the connections fail. */
double Measure(int connections, int workers, bool spread, int seconds)
{
    const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in at = Endpoint("10.200.0.1", kPort);
    if (bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || listen(listener, 4096) != 0) {
        close(listener);
        return -1;
    }
    const sockaddr_in from = Endpoint("10.200.0.2", 0);
    std::vector<int> peers, served;
    for (int i = 0; i < connections; ++i) {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        peers.push_back(fd);
        if (bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from) != 0 ||
            connect(fd, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0)
            return -1;
        const int accepted = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (accepted < 0)
            return -1;
        served.push_back(accepted);
    }
    close(listener);

    ServerSide side;
    std::vector<std::thread> threads;
    std::vector<int> epolls;
    if (workers == 0) {
        for (const int fd : served)
            threads.emplace_back(ConnectionThread, std::ref(side), fd);
    } else {
        for (int w = 0; w < workers; ++w)
            epolls.push_back(epoll_create1(EPOLL_CLOEXEC));
        for (int i = 0; i < connections; ++i) {
            epoll_event event{EPOLLIN, {}};
            event.data.fd = served[size_t(i)];
            epoll_ctl(epolls[size_t(i % workers)], EPOLL_CTL_ADD, served[size_t(i)], &event);
        }
        for (const int epoll : epolls)
            threads.emplace_back(Worker, std::ref(side), epoll);
    }

    std::atomic<bool> stopPeers{false};
    std::thread peerThread([&] {
        const int epoll = epoll_create1(EPOLL_CLOEXEC);
        for (const int fd : peers) {
            epoll_event event{EPOLLIN, {}};
            event.data.fd = fd;
            epoll_ctl(epoll, EPOLL_CTL_ADD, fd, &event);
        }
        std::vector<int64_t> due(peers.size());
        const int64_t start = NowNs();
        for (size_t i = 0; i < due.size(); ++i)
            due[i] = start + (spread ? int64_t(i % 1000) * 1000000 : int64_t(i % 50) * 20000000);
        char buffer[4096];
        const char report[kReportBytes] = {};
        epoll_event events[256];
        while (!stopPeers) {
            const int n = epoll_wait(epoll, events, 256, spread ? 1 : 10);
            for (int e = 0; e < n; ++e)
                while (recv(events[e].data.fd, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
                }
            const int64_t now = NowNs();
            for (size_t i = 0; i < peers.size(); ++i)
                if (now >= due[i]) {
                    send(peers[i], report, sizeof report, MSG_NOSIGNAL);
                    due[i] += 1000000000;
                }
        }
        close(epoll);
    });

    // Past the threads' start, and a report from every peer.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const double run0 = side.RunNs();
    const int64_t start = NowNs();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double share = 100.0 * (side.RunNs() - run0) / double(NowNs() - start);
    const size_t threadCount = side.Threads();

    stopPeers = true;
    peerThread.join();
    side.stop = true;
    for (const int fd : served)
        shutdown(fd, SHUT_RDWR);
    for (auto& thread : threads)
        thread.join();
    for (const int fd : peers)
        close(fd);
    for (const int fd : served)
        close(fd);
    for (const int epoll : epolls)
        close(epoll);
    if (threadCount != threads.size())
        return -1;
    return share;
}

std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string one;
    file >> one;
    return one;
}

} // namespace

int main(int argc, char** argv)
{
    int connections = 1000;
    int seconds = 15;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string option = argv[i];
        int* value = option == "--connections" ? &connections : option == "--seconds" ? &seconds : nullptr;
        if (!value) {
            std::fprintf(stderr, "Usage: bench_connectionwakeups [--connections N] [--seconds N]\n");
            return 2;
        }
        *value = std::atoi(argv[i + 1]);
    }
    if (connections < 1 || connections > 10000 || seconds < 1) {
        std::fprintf(stderr, "Usage: bench_connectionwakeups [--connections N (1-10000)] [--seconds N]\n");
        return 2;
    }
    rlimit files{};
    getrlimit(RLIMIT_NOFILE, &files);
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);

    for (const bool spread : {false, true}) {
        for (const int workers : {0, 16, 4, 1}) {
            const double share = Measure(connections, workers, spread, seconds);
            if (share < 0) {
                std::fprintf(stderr, "the connections could not be made\n");
                return 1;
            }
            char model[32];
            std::snprintf(model, sizeof model, workers == 0 ? "a thread each" : "%d epoll worker%s", workers,
                          workers == 1 ? "" : "s");
            std::printf("%d connections, reports in %s, %s: %.2f %% of one core (load average %s)\n", connections,
                        spread ? "spread" : "bursts", model, share, LoadAverage().c_str());
            std::fflush(stdout);
        }
    }
    return 0;
}
