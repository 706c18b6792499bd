// Mouth-to-ear delay of SIP calls through the server, RTP in to RTP out. The server has two
// softphones, "talker" and "listener", whose lines talk and listen to one party line. This peer
// on 10.200.0.2 registers both with the built-in registrar through the line's own SIP user agent
// (libre), calls each one's line from its own RTP port with PCMA only, and streams 20 ms PCMA
// packets on both calls at their real pace: silence, but once a second a click (10 ms of 1 kHz
// near full scale) at the start of one of the talker's packets. Timed per click: from the
// departure of that packet to the arrival, on the listener's call, of the packet that holds the
// click's first sample (median and p95).
//
// Run it in the test namespace (the server is at 10.200.0.1, the peer at 10.200.0.2):
//   scripts/netns-run.sh build/bin/bench_sipmouthtoear [--clicks 60]

#include "bench/sipsoftphones.h"
#include "common/audiocodectype.h"
#include "common/g711codec.h"
#include "hallisto/media/sip/libreloop.h"
#include "hallisto/media/sip/sipuseragent.h"
#include "platform/clock.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* kPeerAddress = "10.200.0.2";
constexpr uint16_t kTalkerRtpPort = 30000;
constexpr uint16_t kListenerRtpPort = 30002;
constexpr int kPacketSamples = 160;     // 20 ms at 8 kHz
constexpr int kClickSamples = 80;       // 10 ms
constexpr int kClickThreshold = 4000;
constexpr int kPacketsPerClick = 50;    // one a second
constexpr int kWarmUpPackets = 100;     // 2 s of silence before the first click
constexpr uint8_t kPcmaPayloadType = 8;

/** Where a call's line sends from and wants its RTP: the negotiated far end. */
struct CallMedia {
    uint32_t address = 0;   // first dotted number in the lowest-order byte
    uint16_t port = 0;
    int payloadType = -1;
};

uint32_t DottedAddress(const char* text)
{
    in_addr address{};
    inet_pton(AF_INET, text, &address);
    return address.s_addr;
}

int BoundSocket(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    local.sin_addr.s_addr = DottedAddress(kPeerAddress);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) == 0)
        return fd;
    ::close(fd);
    return -1;
}

/**
 * The SIP side of the peer on a libre loop of its own: both softphones register, and each calls
 * its line (again after a failure, while the line has not registered yet) until both calls are up;
 * the calls are held until `stop`.
 */
class CallHolder {
public:
    bool Start()
    {
        m_thread = std::thread([this] { Run(); });
        for (int waited = 0; waited < 60000 && !m_failed.load(); waited += 10) {
            if (m_connected.load() == 2)
                return true;
            SleepMs(10);
        }
        return false;
    }
    void Stop()
    {
        m_stop.store(true);
        if (m_thread.joinable())
            m_thread.join();
    }
    CallMedia Media(int call) const
    {
        std::lock_guard<std::mutex> lock(m_lock);
        return m_media[call];
    }
    /** True while both calls are still up. */
    bool BothConnected() const { return m_connected.load() == 2 && !m_failed.load(); }

private:
    struct Call {
        CSipUserAgent agent;
        const char* name;
        uint16_t rtpPort;
        uint64_t nextInviteMs = 0;
        bool calling = false;
        bool connected = false;
    };

    void Run()
    {
        CLibreLoop loop;
        if (!loop.Open()) {
            m_failed.store(true);
            return;
        }
        {
            Call calls[2];
            calls[0].name = "talker";
            calls[0].rtpPort = kTalkerRtpPort;
            calls[1].name = "listener";
            calls[1].rtpPort = kListenerRtpPort;
            for (Call& call : calls) {
                CSipUserAgent::StartParameters parameters;
                parameters.localAddress = DottedAddress(kPeerAddress);
                parameters.proxyAddress = DottedAddress("10.200.0.1");
                parameters.host = "10.200.0.1";
                parameters.sipUser = call.name;
                parameters.password = "pw";
                parameters.useOutboundProxy = true;
                call.agent.m_usRegistrationExpiration = 3600;
                call.agent.m_bSendSdpWithInvite = true;
                call.agent.m_szUserAgent = "bench peer";
                if (!call.agent.Start(parameters))
                    m_failed.store(true);
            }
            while (!m_stop.load() && !m_failed.load()) {
                for (Call& call : calls) {
                    call.agent.Process();
                    Turn(call, int(&call - calls));
                }
            }
            for (Call& call : calls) {
                call.agent.EndSession();
                call.agent.Shutdown();
            }
        }
        loop.Close();
    }

    void Turn(Call& call, int index)
    {
        CSipHandler& handler = call.agent.GetHandler();
        if (handler.m_bRegistrationFailed) {
            std::fprintf(stderr, "%s: registration failed (%u)\n", call.name, handler.m_ulRegistrationFailureCode);
            m_failed.store(true);
            return;
        }
        if (call.connected) {
            if (!handler.m_bConnected) {
                std::fprintf(stderr, "%s: the call ended\n", call.name);
                m_failed.store(true);
            }
            return;
        }
        if (handler.m_bConnected) {
            std::lock_guard<std::mutex> lock(m_lock);
            m_media[index] = {handler.m_Sdp.m_ulRemoteAddress, handler.m_Sdp.m_usRemoteRtpPort, handler.m_Sdp.m_nPayloadType};
            call.connected = true;
            m_connected.fetch_add(1);
            return;
        }
        const uint64_t now = MonotonicMs64();
        if (call.calling && (handler.m_bInviteFailed || handler.m_bTerminated)) {
            // Most likely the line has not registered yet: call again a little later.
            call.agent.EndSession();
            call.calling = false;
            call.nextInviteMs = now + 500;
        }
        if (!call.calling && handler.m_bRegistered && now >= call.nextInviteMs) {
            CSdpNegotiation& sdp = handler.m_Sdp;
            sdp.m_ucLineCodecType = AUDIO_CODEC_G711_ALAW;
            sdp.m_usLineSampleRate = 8000;
            for (int type = 0; type < CSdpNegotiation::kCodecTypes; ++type)
                sdp.m_bCodecExcluded[type] = type != AUDIO_CODEC_G711_ALAW;
            sdp.m_usConfiguredRtpPort = call.rtpPort;
            call.calling = call.agent.Invite("sip:*" + std::string(call.name) + "@10.200.0.1", {});
            call.nextInviteMs = now + 500;
        }
    }

    std::thread m_thread;
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_failed{false};
    std::atomic<int> m_connected{0};
    mutable std::mutex m_lock;
    CallMedia m_media[2];
};

/** An RTP sender of 20 ms PCMA packets to one far end. */
class PcmaStream {
public:
    PcmaStream(int fd, const CallMedia& media, uint32_t ssrc) : m_fd(fd), m_ssrc(ssrc)
    {
        m_to.sin_family = AF_INET;
        m_to.sin_port = htons(media.port);
        m_to.sin_addr.s_addr = media.address;
    }
    void Send(const int16_t* samples)
    {
        uint8_t packet[12 + kPacketSamples];
        packet[0] = 0x80;
        packet[1] = uint8_t(kPcmaPayloadType | (m_sequence == 0 ? 0x80 : 0));
        const uint16_t sequence = htons(m_sequence);
        const uint32_t timestamp = htonl(m_timestamp);
        const uint32_t ssrc = htonl(m_ssrc);
        std::memcpy(packet + 2, &sequence, 2);
        std::memcpy(packet + 4, &timestamp, 4);
        std::memcpy(packet + 8, &ssrc, 4);
        for (int i = 0; i < kPacketSamples; ++i)
            packet[12 + i] = LinearToAlaw(samples[i]);
        ::sendto(m_fd, packet, sizeof packet, 0, reinterpret_cast<const sockaddr*>(&m_to), sizeof m_to);
        ++m_sequence;
        m_timestamp += kPacketSamples;
    }

private:
    int m_fd;
    uint32_t m_ssrc;
    sockaddr_in m_to{};
    uint16_t m_sequence = 0;
    uint32_t m_timestamp = 0;
};

/** The index of the first sample of a PCMA packet's payload above the click threshold; -1 for none. */
int ClickSample(const uint8_t* packet, ssize_t length)
{
    if (length <= 12 || (packet[0] & 0xC0) != 0x80 || (packet[1] & 0x7F) != kPcmaPayloadType)
        return -1;
    const int headerLength = 12 + 4 * (packet[0] & 0x0F);
    for (int i = headerLength; i < length; ++i)
        if (std::abs(AlawToLinear(packet[i])) > kClickThreshold)
            return i - headerLength;
    return -1;
}

struct Delays {
    std::vector<double> ms;
    int missed = 0;
};

/** Streams on both calls and times the clicks from the talker's call to the listener's. */
Delays TimeClicks(int talkerFd, int listenerFd, const CallMedia& talker, const CallMedia& listener, int clicks)
{
    std::mutex lock;
    uint64_t clickSentUs = 0;   // 0: no click waits to be heard
    Delays delays;
    std::atomic<bool> done{false};

    std::thread receiver([&] {
        uint8_t packet[2048];
        pollfd fds[2] = {{listenerFd, POLLIN, 0}, {talkerFd, POLLIN, 0}};
        while (!done.load()) {
            if (::poll(fds, 2, 50) <= 0)
                continue;
            // The talker's call carries the listener's silence back: read and dropped.
            if (fds[1].revents & POLLIN)
                ::recv(talkerFd, packet, sizeof packet, 0);
            if (!(fds[0].revents & POLLIN))
                continue;
            const ssize_t length = ::recv(listenerFd, packet, sizeof packet, 0);
            const uint64_t arrivedUs = MonotonicMicroseconds();
            if (ClickSample(packet, length) < 0)
                continue;
            std::lock_guard<std::mutex> guard(lock);
            if (clickSentUs != 0) {
                delays.ms.push_back(double(arrivedUs - clickSentUs) / 1000.0);
                clickSentUs = 0;
            }
        }
    });

    int16_t silence[kPacketSamples] = {};
    int16_t click[kPacketSamples] = {};
    for (int i = 0; i < kClickSamples; ++i)
        click[i] = int16_t(24000 * std::sin(2 * std::numbers::pi * 1000.0 * i / 8000.0 + std::numbers::pi / 4));
    PcmaStream talking(talkerFd, talker, 0x7A1C0001);
    PcmaStream listening(listenerFd, listener, 0x7A1C0002);
    timespec next{};
    clock_gettime(CLOCK_MONOTONIC, &next);
    const int packets = kWarmUpPackets + clicks * kPacketsPerClick;
    for (int n = 0; n < packets; ++n) {
        const bool clicking = n >= kWarmUpPackets && (n - kWarmUpPackets) % kPacketsPerClick == 0;
        talking.Send(clicking ? click : silence);
        if (clicking) {
            const uint64_t sentUs = MonotonicMicroseconds();
            std::lock_guard<std::mutex> guard(lock);
            delays.missed += clickSentUs != 0 ? 1 : 0;
            clickSentUs = sentUs;
        }
        listening.Send(silence);
        next.tv_nsec += 20'000'000;
        if (next.tv_nsec >= 1'000'000'000) {
            next.tv_nsec -= 1'000'000'000;
            ++next.tv_sec;
        }
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &next, nullptr);
    }
    // The last click has a second to arrive.
    SleepMs(1000);
    done.store(true);
    receiver.join();
    delays.missed += clickSentUs != 0 ? 1 : 0;
    return delays;
}

double Percentile(std::vector<double> values, double share)
{
    std::sort(values.begin(), values.end());
    const size_t index = std::min(values.size() - 1, size_t(std::ceil(share * double(values.size()))) - 1);
    return values[index];
}

std::string LoadAverage()
{
    std::ifstream file("/proc/loadavg");
    std::string text;
    std::getline(file, text);
    return text.substr(0, text.find(' '));
}

} // namespace

int main(int argc, char** argv)
{
    int clicks = 60;
    if (argc == 3 && std::strcmp(argv[1], "--clicks") == 0)
        clicks = std::atoi(argv[2]);
    if ((argc != 1 && argc != 3) || clicks <= 0) {
        std::fprintf(stderr, "Usage: bench_sipmouthtoear [--clicks N]\n");
        return 2;
    }
    std::signal(SIGPIPE, SIG_IGN);
    const int talkerFd = BoundSocket(kTalkerRtpPort);
    const int listenerFd = BoundSocket(kListenerRtpPort);
    if (talkerFd < 0 || listenerFd < 0) {
        std::fprintf(stderr, "10.200.0.2 cannot be bound (run in the test namespace)\n");
        return 1;
    }
    TempDir folder;
    if (sipbench::WriteSoftphoneConfiguration(folder.Path(), {"talker", "listener"}, AUDIO_CODEC_G711_ALAW, 8000) != 0)
        return 1;
    ServerProcess server;
    if (!server.Start({"--folder", folder.Path()}) || !server.WaitForOutput("Server ready for SIP connections") ||
        !server.WaitForErrors("SIP registrar and proxy started with the users of 2 SIP devices")) {
        std::fprintf(stderr, "the server did not start\n");
        return 1;
    }
    CallHolder calls;
    int status = 0;
    if (!calls.Start()) {
        std::fprintf(stderr, "the calls were not set up\n%s\n", server.Output().c_str());
        status = 1;
    } else if (calls.Media(0).payloadType != kPcmaPayloadType || calls.Media(1).payloadType != kPcmaPayloadType) {
        std::fprintf(stderr, "the calls did not agree on PCMA\n");
        status = 1;
    } else {
        const std::string loadBefore = LoadAverage();
        const Delays delays = TimeClicks(talkerFd, listenerFd, calls.Media(0), calls.Media(1), clicks);
        if (delays.ms.empty() || !calls.BothConnected()) {
            std::fprintf(stderr, "no click was heard (%d missed)%s\n", delays.missed,
                         calls.BothConnected() ? "" : "; a call ended");
            status = 1;
        } else {
            std::printf("RTP in to RTP out through the server, PCMA 20 ms packets: %zu of %d clicks heard; "
                        "median %.1f ms, p95 %.1f ms, min %.1f ms, max %.1f ms (load average %s / %s, %ld cores)\n",
                        delays.ms.size(), clicks, Percentile(delays.ms, 0.5), Percentile(delays.ms, 0.95),
                        Percentile(delays.ms, 0.0001), Percentile(delays.ms, 1.0), loadBefore.c_str(),
                        LoadAverage().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
        }
    }
    calls.Stop();
    ::close(talkerFd);
    ::close(listenerFd);
    server.Signal(SIGTERM);
    server.WaitForExit();
    return status;
}
