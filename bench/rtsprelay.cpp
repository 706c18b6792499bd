// The RTSP relay's cost: the hallisto program (--rtsp-relay) pulls one source, H.264 at 1280x720,
// 25 frames a second and some 2 Mbit/s, with a PCMU tone, from a source in this process at
// 10.200.0.2, and relays it to 1, 10 and 50 viewers in this process (RTP over UDP, no decoding).
// For each count, once every viewer receives: the server's CPU time (share of one core) and its
// resident memory over the measured seconds, and what each viewer received.
//
// Run it in the test namespace:
//   scripts/netns-run.sh build/bin/bench_rtsprelay [--seconds 10]

#include "support/rtsppeers.h"
#include "support/serverprocess.h"
#include "support/tempdir.h"

#include <gst/gst.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr uint16_t kSourcePort = 9554;
constexpr const char* kStream = "rtsp://10.200.0.1:8554/client_7.sdp";

/** A viewer that receives the relayed RTP of both streams and counts it, without decoding. */
class CountingViewer {
public:
    // Only the source is created here. Its pads appear once the server has described the streams,
    // so OnPadAdded attaches the sinks later. The constructor doesn't wait for any of this;
    // Measure watches the packet counter instead.
    CountingViewer()
    {
        m_pipeline = gst_pipeline_new(nullptr);
        GstElement* source = gst_element_factory_make("rtspsrc", nullptr);
        // g_object_set is variadic and converts nothing: the latency, in milliseconds, has to be
        // passed as unsigned, and the list has to end with a null pointer.
        g_object_set(source, "location", kStream, "latency", 100u, nullptr);
        g_signal_connect(source, "pad-added", G_CALLBACK(&CountingViewer::OnPadAdded), this);
        gst_bin_add(GST_BIN(m_pipeline), source);
        gst_element_set_state(m_pipeline, GST_STATE_PLAYING);
    }
    ~CountingViewer()
    {
        // Going to the NULL state stops the streaming threads, so no handoff can touch the
        // counters once the object is gone. GStreamer also requires this state before the last
        // reference is dropped.
        gst_element_set_state(m_pipeline, GST_STATE_NULL);
        gst_object_unref(m_pipeline);
    }

    // Both streams add to these two counters from GStreamer's threads while the measuring thread
    // reads them, hence the atomics.
    std::atomic<uint64_t> packets{0};
    std::atomic<uint64_t> bytes{0};

private:
    static void OnPadAdded(GstElement* /*source*/, GstPad* pad, CountingViewer* self)
    {
        GstElement* sink = gst_element_factory_make("fakesink", nullptr);
        // The handoff signal is off by default. Without sync the sink takes packets as they arrive
        // instead of holding them for the clock, and without async a sink added to the running
        // pipeline doesn't make it wait for a first buffer.
        g_object_set(sink, "signal-handoffs", TRUE, "sync", FALSE, "async", FALSE, nullptr);
        g_signal_connect(sink, "handoff", G_CALLBACK(&CountingViewer::OnHandoff), self);
        gst_bin_add(GST_BIN(self->m_pipeline), sink);
        // An element added to a pipeline that is already running stays stopped until it is brought
        // to its parent's state; without this the pad would have nowhere to deliver.
        gst_element_sync_state_with_parent(sink);
        GstPad* sinkPad = gst_element_get_static_pad(sink, "sink");
        gst_pad_link(pad, sinkPad);
        // gst_element_get_static_pad returned a reference of its own, which ends here; the link
        // doesn't need it.
        gst_object_unref(sinkPad);
    }
    static void OnHandoff(GstElement* /*sink*/, GstBuffer* buffer, GstPad* /*pad*/, CountingViewer* self)
    {
        // Relaxed order is enough, as nothing else is published through the counters. The size
        // added below is that of the whole RTP packet, header included, but without UDP and IP
        // headers.
        self->packets.fetch_add(1, std::memory_order_relaxed);
        self->bytes.fetch_add(gst_buffer_get_size(buffer), std::memory_order_relaxed);
    }

    GstElement* m_pipeline = nullptr;
};

/** The server's user and system time in seconds. */
double ServerCpuSeconds(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    // The program name stands in parentheses and may itself hold spaces or parentheses, so the
    // fields are counted from the last ')'. The offset of 2 below skips that character and the
    // space after it.
    const size_t afterName = text.rfind(')');
    unsigned long long user = 0;
    unsigned long long system = 0;
    // After the name: state, then 10 numbers, then utime and stime.
    if (afterName == std::string::npos ||
        std::sscanf(text.c_str() + afterName + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &user, &system) != 2)
        return 0.0;
    // The kernel counts in clock ticks: at 100 ticks a second, 180 user and 70 system ticks make
    // 2.5 s.
    return double(user + system) / double(sysconf(_SC_CLK_TCK));
}

/** A "Vm..." line of the server's status in MiB. */
double ServerMemoryMiB(pid_t pid, const char* field)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/status");
    // The field is passed with its colon, so that it matches one whole name. strtoull skips the
    // padding and stops at the unit: "VmRSS:   20480 kB" gives 20480 / 1024 = 20 MiB.
    for (std::string line; std::getline(file, line);)
        if (line.rfind(field, 0) == 0)
            return double(std::strtoull(line.c_str() + std::strlen(field) + 1, nullptr, 10)) / 1024.0;
    return 0.0;
}

template <typename Condition>
bool WaitFor(Condition condition, int timeoutMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 50) {
        if (condition())
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // One last look after the final sleep, so a condition met during it still counts.
    return condition();
}

void Measure(const ServerProcess& server, int viewerCount, int seconds)
{
    std::vector<std::unique_ptr<CountingViewer>> viewers;
    for (int i = 0; i < viewerCount; ++i)
        viewers.push_back(std::make_unique<CountingViewer>());
    // The 100 packets are audio and video together. Waiting for them keeps the connection set-up
    // of all viewers out of the measured period.
    const bool receiving = WaitFor(
        [&] {
            for (auto& viewer : viewers)
                if (viewer->packets.load() < 100)
                    return false;
            return true;
        },
        60000);
    // A shortfall is only reported; the measurement goes on, and the silent viewers pull the
    // averages per viewer down.
    if (!receiving) {
        int silent = 0;
        for (auto& viewer : viewers)
            silent += viewer->packets.load() < 100 ? 1 : 0;
        std::printf("(%d of %d viewers received under 100 packets within 60 s)\n", silent, viewerCount);
    }

    // The counters run from each viewer's connection, so their values at the start are kept and
    // subtracted later.
    std::vector<uint64_t> packets0, bytes0;
    for (auto& viewer : viewers) {
        packets0.push_back(viewer->packets.load());
        bytes0.push_back(viewer->bytes.load());
    }
    const double cpu0 = ServerCpuSeconds(server.Pid());
    const auto start = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    // The time that really passed is the divisor, since a sleep may last longer than asked.
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // This is the time of all the server's threads, so the share printed can exceed 100 % of one
    // core.
    const double cpu = ServerCpuSeconds(server.Pid()) - cpu0;
    const double rss = ServerMemoryMiB(server.Pid(), "VmRSS:");
    double packetRate = 0;
    double kbits = 0;
    for (size_t i = 0; i < viewers.size(); ++i) {
        packetRate += double(viewers[i]->packets.load() - packets0[i]) / wall;
        // Bytes become kilobits per second: 2,500,000 bytes in 10 s are 2000 kbit/s. The sum over
        // the viewers is divided by their number when printed.
        kbits += double(viewers[i]->bytes.load() - bytes0[i]) * 8.0 / 1000.0 / wall;
    }
    std::printf("%7d  %9.1f %%  %9.1f MiB  %11.0f pkt/s  %9.0f kbit/s\n", viewerCount, 100.0 * cpu / wall, rss,
                packetRate / double(viewers.size()), kbits / double(viewers.size()));
    std::fflush(stdout);

    // Every viewer's queues go before the next count starts.
    const int unregistered = CountOccurrences(server.Errors(), "Unregistering Video Stream Queue");
    // Destroying the viewers ends their sessions. The log keeps the lines of earlier counts, so
    // the number found before this is added to the one waited for: with 11 lines there already, 50
    // viewers wait for 61.
    viewers.clear();
    if (!server.WaitForErrors("Unregistering Video Stream Queue", unregistered + viewerCount, 30000))
        std::printf("(not every viewer left within 30 s)\n");
}

} // namespace

int main(int argc, char** argv)
{
    int seconds = 10;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc) {
            seconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "Usage: bench_rtsprelay [--seconds N]\n");
            return 2;
        }
    }
    // GStreamer has to be initialised before any element is created.
    gst_init(nullptr, nullptr);
    RtspTestSource source("10.200.0.2", kSourcePort, 0, {1280, 720, 2000});
    // The source listens before the server is started, so that the server's pull finds it.
    if (!source.Start()) {
        std::fprintf(stderr, "the source cannot listen at 10.200.0.2:%u\n", kSourcePort);
        return 1;
    }
    TempDir folder;
    WriteRtspRelayConfiguration(folder.File("SystemConfiguration.txt"));
    ServerProcess server;
    if (!server.Start({"--folder", folder.Path(), "--rtsp-relay"}) ||
        !server.WaitForOutput("Media Stream started ... URL: rtsp://10.200.0.2:9554/test, Video Codec: H264, Audio Codec: PCMU")) {
        std::fprintf(stderr, "the server did not relay the source\n");
        return 1;
    }
    std::printf("server pulling, no viewer: %.1f MiB resident\n", ServerMemoryMiB(server.Pid(), "VmRSS:"));
    std::printf("viewers  server CPU  server memory  per viewer: RTP packets  and bits\n");
    // One server process serves all three counts, so memory it keeps from a smaller count shows in
    // the next one's figure.
    for (int viewers : {1, 10, 50})
        Measure(server, viewers, seconds);
    // The peak covers the server's whole life, not one count. It is read before the server is
    // stopped, as its /proc entry goes with it.
    std::printf("server peak resident memory: %.1f MiB\n", ServerMemoryMiB(server.Pid(), "VmHWM:"));
    const std::string log = server.Errors() + server.Output();
    std::printf("frames dropped for want of a pool buffer: %d, cut to the buffer's size: %d; pulls stopped: %d\n",
                CountOccurrences(log, "No more Buffers available"), CountOccurrences(log, "Data truncated"),
                CountOccurrences(log, "Media Stream stopped"));
    server.Signal(SIGTERM);
    server.WaitForExit();
    return 0;
}
