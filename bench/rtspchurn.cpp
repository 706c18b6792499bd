// The RTSP relay while strangers churn connections: 200 addresses (10.200.0.20-219) keep 5
// connections each to the relay of hallisto (--rtsp-relay, an open-file limit of 8192: a pool of 640
// RTSP connections), each reopened as the relay ends it, sending nothing or a request that never
// ends; meanwhile a viewer at 10.200.0.250 asks for a stream every 2 s (its source is offline, so the
// answer is the relay's own 503). For each kind of churn: the viewer's connect and answer times, the
// connections ended, and the most descriptors, threads and resident memory of the server meanwhile.
//
// Run it in the test namespace:
//   scripts/netns-run.sh build/bin/bench_rtspchurn [--seconds 20]

#include "platform/clock.h"
#include "support/heldconnections.h"
#include "support/processcpu.h"
#include "support/rtsppeers.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr const char* kDescribe = "DESCRIBE rtsp://10.200.0.1:8554/client_7.sdp RTSP/1.0\r\nCSeq: 2\r\nAccept: application/sdp\r\n\r\n";

void Measure(const ServerProcess& server, const std::vector<std::string>& strangers, bool halfSent, int seconds)
{
    const std::string first = halfSent ? "DESCRIBE rtsp://10.200.0.1:8554/client_7.sdp RTSP/1.0\r\nCSeq: 2\r\nX-Pad: " + std::string(3800, 'a') : "";
    std::vector<RtspChurn::Peer> peers;
    for (const std::string& address : strangers)
        for (int connection = 0; connection < 5; ++connection)
            peers.push_back({address, first});
    size_t descriptors = 0, threads = 0;
    uint64_t resident = 0;
    std::vector<double> connects, answers;
    int unanswered = 0;
    {
        RtspChurn churn(peers, 8554);
        SleepMs(2000);
        const uint64_t until = MonotonicMs64() + uint64_t(seconds) * 1000;
        while (MonotonicMs64() < until) {
            const uint64_t start = MonotonicMs64();
            RtspConnection viewer(8554, "10.200.0.250");
            const uint64_t connected = MonotonicMs64();
            viewer.SetAnswerTimeout(30000);
            if (viewer.Request(kDescribe).empty())
                ++unanswered;
            connects.push_back(double(connected - start) / 1000);
            answers.push_back(double(MonotonicMs64() - connected) / 1000);
            // Sampled every half second until the next request, and at least once.
            do {
                descriptors = std::max(descriptors, ProcessEntries(server.Pid(), "fd"));
                threads = std::max(threads, ProcessEntries(server.Pid(), "task"));
                resident = std::max(resident, ResidentBytes(server.Pid()));
                SleepMs(500);
            } while (MonotonicMs64() < start + 2000);
        }
        std::printf("%-10s ended %6d  most: %4zu descriptors, %3zu threads, %.0f MiB resident; ", halfSent ? "half-sent" : "idle",
                    churn.Ended(), descriptors, threads, double(resident) / (1 << 20));
    }
    std::sort(connects.begin(), connects.end());
    const int slow = int(std::count_if(connects.begin(), connects.end(), [](double s) { return s >= 1.0; }));
    std::printf("viewer: %zu requests, %d unanswered, %d connects of 1 s or more, connect median %.3f s max %.3f s, answer max %.3f s\n",
                connects.size(), unanswered, slow, connects[connects.size() / 2], connects.back(),
                *std::max_element(answers.begin(), answers.end()));
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 20;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::max(2, std::atoi(argv[++i]));
        } else {
            std::fprintf(stderr, "Usage: bench_rtspchurn [--seconds N]\n");
            return 2;
        }
    }
    std::vector<std::string> strangers;
    for (int host = 20; host < 220; ++host)
        strangers.push_back("10.200.0." + std::to_string(host));
    strangers.push_back("10.200.0.250");
    for (const std::string& address : strangers)
        if (!AddPeerAddress(address)) {
            std::fprintf(stderr, "%s cannot be added\n", address.c_str());
            return 1;
        }
    strangers.pop_back();
    TempDir folder;
    WriteRtspRelayConfiguration(folder.File("SystemConfiguration.txt"));
    ServerProcess server;
    server.SetOpenFiles(8192);
    if (!server.Start({"--folder", folder.Path(), "--rtsp-relay"}) ||
        !server.WaitForOutput("Server ready for RTSP connections ... Port: 10.200.0.1:8554")) {
        std::fprintf(stderr, "the relay did not start\n");
        return 1;
    }
    SleepMs(2000);
    std::printf("before: %zu descriptors, %zu threads, %.0f MiB resident\n", ProcessEntries(server.Pid(), "fd"),
                ProcessEntries(server.Pid(), "task"), double(ResidentBytes(server.Pid())) / (1 << 20));
    for (const bool halfSent : {false, true}) {
        Measure(server, strangers, halfSent, seconds);
        SleepMs(5000);
        std::printf("5 s after: %zu descriptors, %zu threads, %.0f MiB resident\n", ProcessEntries(server.Pid(), "fd"),
                    ProcessEntries(server.Pid(), "task"), double(ResidentBytes(server.Pid())) / (1 << 20));
    }
    server.Signal(SIGTERM);
    server.WaitForExit();
    return 0;
}
