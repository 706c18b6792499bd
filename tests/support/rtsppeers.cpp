/*
 * Plays both ends of RTSP sessions inside the test process, and speaks RTSP over plain sockets
 * where a test needs exact requests. The source runs a GStreamer server on a main loop thread once
 * started. The viewer starts playing when constructed: streaming threads fill its counters and
 * samples, a bus thread turns end of stream and errors into flags, and the test thread reads them
 * through the getters. A socket connection keeps the last answer's header between ReadAnswer and
 * AnswerField, and the churn drives its non-blocking sockets from one poll loop. Threads are
 * joined before what they use is released.
 */
#include "support/rtsppeers.h"

#include "hallisto/config/configurationdatafile.h"
#include "platform/clock.h"
#include "support/configurationfixture.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

void InitGstreamer()
{
    static std::once_flag once;
    // Sources and viewers both come through here; a second caller blocks until the first has
    // finished initialising.
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

} // namespace

struct RtspTestSource::Impl {
    std::string address;
    uint16_t port = 0;
    int seconds = 0;
    RtspTestPicture picture;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
    GstRTSPServer* server = nullptr;
    GSource* source = nullptr;
    std::thread thread;
};

RtspTestSource::RtspTestSource(const std::string& address, uint16_t port, int seconds, RtspTestPicture picture)
    : m_impl(std::make_unique<Impl>())
{
    InitGstreamer();
    m_impl->address = address;
    m_impl->port = port;
    m_impl->seconds = seconds;
    m_impl->picture = picture;
}

RtspTestSource::~RtspTestSource()
{
    Stop();
}

bool RtspTestSource::Start()
{
    Impl& impl = *m_impl;
    // A context of its own keeps the server's events on this source's thread, away from GLib's
    // default context.
    impl.context = g_main_context_new();
    impl.loop = g_main_loop_new(impl.context, FALSE);
    impl.server = gst_rtsp_server_new();
    gst_rtsp_server_set_address(impl.server, impl.address.c_str());
    gst_rtsp_server_set_service(impl.server, std::to_string(impl.port).c_str());
    // Both limits give the same playing time. With 4 seconds, video stops after 100 frames at 25 a
    // second and audio after 200 buffers of 160 samples, which at 8000 Hz are 20 ms each.
    const std::string videoLimit = impl.seconds ? " num-buffers=" + std::to_string(impl.seconds * 25) : "";
    const std::string audioLimit = impl.seconds ? " num-buffers=" + std::to_string(impl.seconds * 50) : "";
    const RtspTestPicture& picture = impl.picture;
    const std::string pattern = picture.kbps ? " pattern=snow" : "";
    const std::string rate = picture.kbps ? " bitrate=" + std::to_string(picture.kbps) : "";
    const std::string video =
        picture.width == 0
            ? std::string()
            : "videotestsrc is-live=true" + pattern + videoLimit + " ! video/x-raw,width=" + std::to_string(picture.width) +
                  ",height=" + std::to_string(picture.height) + ",framerate=25/1 ! x264enc tune=zerolatency "
                  "speed-preset=ultrafast key-int-max=25" + rate + " ! rtph264pay name=pay0 pt=96 config-interval=-1 ";
    // The RTSP server finds payloaders by the names pay0, pay1 and so on without a gap, so the
    // tone must take pay0 when there is no picture.
    const std::string launch = "( " + video + "audiotestsrc is-live=true wave=sine freq=700 samplesperbuffer=160" +
                               audioLimit + " ! audio/x-raw,rate=8000,channels=1 ! mulawenc ! rtppcmupay name=" +
                               (picture.width == 0 ? "pay0" : "pay1") + " pt=0 )";
    GstRTSPMediaFactory* factory = gst_rtsp_media_factory_new();
    gst_rtsp_media_factory_set_launch(factory, launch.c_str());
    // Unshared media gives each client its own pipeline, so the buffer limits count from zero for
    // each session.
    gst_rtsp_media_factory_set_shared(factory, FALSE);
    GstRTSPMountPoints* mounts = gst_rtsp_server_get_mount_points(impl.server);
    gst_rtsp_mount_points_add_factory(mounts, "/test", factory);
    // The mount points were handed out with a reference that is returned here; the factory's
    // reference passed to them with the call above.
    g_object_unref(mounts);
    impl.source = gst_rtsp_server_create_source(impl.server, nullptr, nullptr);
    // No thread runs yet at this point. The server, loop and context stay in the Impl, and Stop
    // releases them.
    if (!impl.source)
        return false;
    g_source_attach(impl.source, impl.context);
    impl.thread = std::thread([&impl] {
        // Makes this context the default of the thread, so GLib sources that attach to the
        // thread's default context are served by this loop.
        g_main_context_push_thread_default(impl.context);
        g_main_loop_run(impl.loop);
        g_main_context_pop_thread_default(impl.context);
    });
    return true;
}

void RtspTestSource::Stop()
{
    Impl& impl = *m_impl;
    // The loop thread ends first, so the teardown below does not run alongside its callbacks.
    // Start may have failed or never been called, hence the check for a thread.
    if (impl.thread.joinable()) {
        g_main_loop_quit(impl.loop);
        impl.thread.join();
    }
    if (impl.source) {
        g_source_destroy(impl.source);
        g_source_unref(impl.source);
        // Cleared fields make a second Stop harmless, which matters because the destructor calls
        // it again after a test has.
        impl.source = nullptr;
    }
    if (impl.server) {
        // Answering REMOVE for each client makes the server close its connection; dropping our
        // reference to the server comes after that.
        gst_rtsp_server_client_filter(
            impl.server, [](GstRTSPServer*, GstRTSPClient*, gpointer) { return GST_RTSP_FILTER_REMOVE; }, nullptr);
        g_object_unref(impl.server);
        impl.server = nullptr;
    }
    if (impl.loop) {
        g_main_loop_unref(impl.loop);
        g_main_context_unref(impl.context);
        impl.loop = nullptr;
        impl.context = nullptr;
    }
}

struct RtspTestViewer::Impl {
    GstElement* pipeline = nullptr;
    std::atomic<int> videoFrames{0};
    // Guards the sample vector, which an audio thread grows while the getters read it; an append
    // may move its storage. The plain counters and flags are atomic instead.
    mutable std::mutex audioLock;
    std::vector<int16_t> audio;
    std::atomic<bool> ended{false};
    std::atomic<bool> failed{false};
    guint busWatch = 0;
    std::thread thread;
    std::atomic<bool> stop{false};

    /**
     * A stream's pad, on the thread that is about to push into it: linked to the depayloader of its
     * medium before any packet flows. A later pad of a medium already linked (a new SSRC) stays
     * unlinked.
     */
    static void OnPadAdded(GstElement* /*source*/, GstPad* pad, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        GstCaps* caps = gst_pad_get_current_caps(pad);
        // The pad may have no negotiated caps yet; the query then tells what it can carry. Either
        // call returns a reference, released below.
        if (!caps)
            caps = gst_pad_query_caps(pad, nullptr);
        const GstStructure* structure = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
        const gchar* media = structure ? gst_structure_get_string(structure, "media") : nullptr;
        // The result points to a literal and not into the caps, so it stays valid after they are
        // released.
        const char* depayName = g_strcmp0(media, "video") == 0   ? "videodepay"
                                : g_strcmp0(media, "audio") == 0 ? "audiodepay"
                                                                 : nullptr;
        if (caps)
            gst_caps_unref(caps);
        if (!depayName) {
            self->failed = true;
            return;
        }
        GstElement* depay = gst_bin_get_by_name(GST_BIN(self->pipeline), depayName);
        GstPad* sink = gst_element_get_static_pad(depay, "sink");
        const GstPadLinkReturn linked = gst_pad_link(pad, sink);
        if (linked != GST_PAD_LINK_OK && linked != GST_PAD_LINK_WAS_LINKED)
            self->failed = true;
        gst_object_unref(sink);
        gst_object_unref(depay);
    }

    static GstFlowReturn OnVideo(GstAppSink* sink, gpointer data)
    {
        // Pulling takes the sample out of the sink's queue, where it would otherwise pile up. The
        // pull can give null, for instance at end of stream, and then nothing is counted.
        if (GstSample* sample = gst_app_sink_pull_sample(sink)) {
            static_cast<Impl*>(data)->videoFrames.fetch_add(1);
            gst_sample_unref(sample);
        }
        return GST_FLOW_OK;
    }
    static GstFlowReturn OnAudio(GstAppSink* sink, gpointer data)
    {
        auto* self = static_cast<Impl*>(data);
        if (GstSample* sample = gst_app_sink_pull_sample(sink)) {
            GstMapInfo map;
            GstBuffer* buffer = gst_sample_get_buffer(sample);
            if (gst_buffer_map(buffer, &map, GST_MAP_READ)) {
                std::lock_guard lock(self->audioLock);
                const auto* samples = reinterpret_cast<const int16_t*>(map.data);
                // The caps in the pipeline fix 16-bit samples, two bytes each for one channel: a
                // buffer of 320 bytes adds 160 samples.
                self->audio.insert(self->audio.end(), samples, samples + map.size / 2);
                gst_buffer_unmap(buffer, &map);
            }
            gst_sample_unref(sample);
        }
        return GST_FLOW_OK;
    }
};

RtspTestViewer::RtspTestViewer(const std::string& url) : m_impl(std::make_unique<Impl>())
{
    InitGstreamer();
    Impl& impl = *m_impl;
    // The source's pads are linked by OnPadAdded, each on its own streaming thread before its first
    // packet. The launch line's delayed links ("src. ! caps ! ...") would try every pending link on
    // each new pad through a temporary capsfilter: with both pads appearing at once on two threads,
    // one thread half-links the other's pad while that one pushes into it, that stream stops as not
    // linked, and the viewer, never prerolled, plays neither stream. The sinks do not wait to
    // preroll, so that a stream of one medium plays without the other.
    const std::string description =
        "rtspsrc name=src latency=100 location=" + url +
        " rtph264depay name=videodepay ! h264parse ! avdec_h264 ! appsink name=video sync=false async=false"
        " rtppcmudepay name=audiodepay ! mulawdec ! audio/x-raw,format=S16LE ! appsink name=audio sync=false async=false";
    impl.pipeline = gst_parse_launch(description.c_str(), nullptr);
    if (!impl.pipeline) {
        impl.failed = true;
        return;
    }
    GstElement* source = gst_bin_get_by_name(GST_BIN(impl.pipeline), "src");
    // Connected before the pipeline is set to PLAYING, so no pad can appear without being linked.
    g_signal_connect(source, "pad-added", G_CALLBACK(&Impl::OnPadAdded), &impl);
    gst_object_unref(source);
    // Value initialisation leaves the callbacks not set here null.
    GstAppSinkCallbacks video{};
    video.new_sample = &Impl::OnVideo;
    GstElement* videoSink = gst_bin_get_by_name(GST_BIN(impl.pipeline), "video");
    gst_app_sink_set_callbacks(GST_APP_SINK(videoSink), &video, &impl, nullptr);
    gst_object_unref(videoSink);
    GstAppSinkCallbacks audio{};
    audio.new_sample = &Impl::OnAudio;
    GstElement* audioSink = gst_bin_get_by_name(GST_BIN(impl.pipeline), "audio");
    gst_app_sink_set_callbacks(GST_APP_SINK(audioSink), &audio, &impl, nullptr);
    gst_object_unref(audioSink);
    gst_element_set_state(impl.pipeline, GST_STATE_PLAYING);
    impl.thread = std::thread([&impl] {
        GstBus* bus = gst_element_get_bus(impl.pipeline);
        while (!impl.stop) {
            // The short wait lets the thread notice the stop flag within about 20 ms while the bus
            // is silent.
            GstMessage* message = gst_bus_timed_pop_filtered(bus, 20 * GST_MSECOND,
                                                             GstMessageType(GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
            if (!message)
                continue;
            // An error sets both flags, the failure first, so a test that sees Ended after an
            // error also sees Failed.
            if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR)
                impl.failed = true;
            impl.ended = true;
            gst_message_unref(message);
        }
        gst_object_unref(bus);
    });
}

RtspTestViewer::~RtspTestViewer()
{
    Impl& impl = *m_impl;
    // The bus thread uses the pipeline, so it is joined first. The NULL state then stops the
    // streaming threads, whose callbacks hold a pointer to this Impl, before it is destroyed.
    impl.stop = true;
    if (impl.thread.joinable())
        impl.thread.join();
    if (impl.pipeline) {
        gst_element_set_state(impl.pipeline, GST_STATE_NULL);
        gst_object_unref(impl.pipeline);
    }
}

int RtspTestViewer::DecodedVideoFrames() const
{
    return m_impl->videoFrames.load();
}

int RtspTestViewer::AudioSamples() const
{
    std::lock_guard lock(m_impl->audioLock);
    return int(m_impl->audio.size());
}

double RtspTestViewer::AudioFrequency() const
{
    std::lock_guard lock(m_impl->audioLock);
    const std::vector<int16_t>& samples = m_impl->audio;
    if (samples.size() < 800)
        return 0;
    // Rising zero crossings over the samples after the first 100 ms, at 8000 Hz.
    int crossings = 0;
    for (size_t i = 801; i < samples.size(); ++i)
        crossings += samples[i - 1] < 0 && samples[i] >= 0 ? 1 : 0;
    // Crossings per sample pair, scaled to a second. With 8801 samples, 8000 pairs are compared,
    // and 700 rising crossings give 700 Hz.
    return crossings * 8000.0 / double(samples.size() - 801);
}

bool RtspTestViewer::Ended() const
{
    return m_impl->ended.load();
}

bool RtspTestViewer::Failed() const
{
    return m_impl->failed.load();
}

// A failed bind or connect leaves the descriptor at -1. Send then does nothing, ReadAnswer returns
// an empty string, and AnswerArrived and WaitClosed return true at once.
RtspConnection::RtspConnection(uint16_t port, const char* localAddress)
    : m_fd(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0))
{
    if (localAddress) {
        sockaddr_in local{};
        local.sin_family = AF_INET;
        // The port stays 0, so the system picks a free one at this address.
        inet_pton(AF_INET, localAddress, &local.sin_addr);
        if (bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
            close(m_fd);
            m_fd = -1;
            return;
        }
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    inet_pton(AF_INET, "10.200.0.1", &address.sin_addr);
    timeval timeout{5, 0};
    // The limit applies to each recv, not to an answer as a whole.
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    if (connect(m_fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(m_fd);
        m_fd = -1;
    }
}

RtspConnection::~RtspConnection()
{
    if (m_fd >= 0)
        close(m_fd);
}

std::string RtspConnection::Request(const std::string& request)
{
    Send(request);
    return ReadAnswer();
}

void RtspConnection::Send(const std::string& request)
{
    size_t sent = 0;
    while (m_fd >= 0 && sent < request.size()) {
        // The kernel may take part of the request, so the loop goes on from where it stopped.
        // MSG_NOSIGNAL turns a write to a closed connection into an error, where SIGPIPE would end
        // the test process.
        const ssize_t n = send(m_fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0)
            break;
        sent += size_t(n);
    }
}

void RtspConnection::SetAnswerTimeout(int timeoutMs)
{
    // Split into seconds and microseconds: 2500 ms becomes 2 s and 500000 µs. A value of 0 means
    // no limit to the socket, so recv would block until something comes.
    timeval timeout{timeoutMs / 1000, (timeoutMs % 1000) * 1000};
    setsockopt(m_fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
}

bool RtspConnection::AnswerArrived(int timeoutMs)
{
    if (m_fd < 0)
        return true;
    pollfd readable{m_fd, POLLIN, 0};
    // Poll leaves the bytes in the socket, so a ReadAnswer afterwards still gets them.
    return poll(&readable, 1, timeoutMs) > 0;
}

std::string RtspConnection::ReadAnswer()
{
    // Cleared before anything can fail, so AnswerField never reports a field of an earlier answer.
    m_answerHeader.clear();
    if (m_fd < 0)
        return {};
    // The header, then as much body as it announces.
    std::string answer;
    char buffer[4096];
    // False on a close, an error or the receive timeout, which end the reading alike.
    auto receive = [&] {
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        if (n > 0)
            answer.append(buffer, size_t(n));
        return n > 0;
    };
    size_t headerEnd = std::string::npos;
    // The whole text is searched after each read because the blank line may be split between two.
    // If reading ends first, the caller gets what came of the first line and no header is kept.
    while ((headerEnd = answer.find("\r\n\r\n")) == std::string::npos)
        if (!receive())
            return answer.substr(0, answer.find("\r\n"));
    // Keeps the line end of the last field, which AnswerField needs to find where its value stops.
    m_answerHeader = answer.substr(0, headerEnd + 2);
    size_t bodyBytes = 0;
    // A match beyond the header belongs to the body and is ignored. The 16 skips the field's name,
    // colon and space; without the field the body counts as empty.
    if (const size_t field = answer.find("Content-Length: "); field != std::string::npos && field < headerEnd)
        bodyBytes = size_t(std::strtoul(answer.c_str() + field + 16, nullptr, 10));
    // The 4 is the blank line's marker: a header ending at 200 with a body of 120 needs 324 bytes.
    // Bytes past that are not kept for the next call, so read one answer before sending the next
    // request.
    while (answer.size() < headerEnd + 4 + bodyBytes)
        if (!receive())
            break;
    return answer.substr(0, answer.find("\r\n"));
}

std::string RtspConnection::AnswerField(const std::string& name) const
{
    // The leading line break ties the name to the start of a line, so "Session" does not match
    // within "X-Session". The match is case-sensitive.
    const std::string prefix = "\r\n" + name + ": ";
    const size_t start = m_answerHeader.find(prefix);
    if (start == std::string::npos)
        return {};
    const size_t value = start + prefix.size();
    return m_answerHeader.substr(value, m_answerHeader.find("\r\n", value) - value);
}

bool RtspConnection::WaitClosed(int timeoutMs)
{
    if (m_fd < 0)
        return true;
    // A fixed deadline: data that keeps arriving is dropped without extending the wait.
    const uint64_t end = MonotonicMs64() + uint64_t(timeoutMs);
    char buffer[4096];
    for (;;) {
        const uint64_t now = MonotonicMs64();
        if (now >= end)
            return false;
        pollfd readable{m_fd, POLLIN, 0};
        if (poll(&readable, 1, int(end - now)) <= 0)
            continue;
        const ssize_t n = recv(m_fd, buffer, sizeof buffer, 0);
        // Zero is an orderly close, and an error such as a reset counts as closed too. EAGAIN and
        // EINTR say nothing about the peer, so the wait goes on.
        if (n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR))
            return true;
    }
}

std::string RtspStatusLine(uint16_t port, const std::string& request)
{
    RtspConnection connection(port);
    return connection.Request(request);
}

void WriteRtspRelayConfiguration(const std::string& path, const std::string& uri, const std::string& secondUri)
{
    constexpr int kSourceClient = 7;
    constexpr int kSecondClient = 8;
    auto file = std::make_unique<CConfigurationDataFile>();
    file->SetConfigurationFilePath(path);
    file->SetWebServerHttpPort(8081);
    for (int client : {kSourceClient, kSecondClient}) {
        const int label = 10000 + client;
        const LabelInfo info = MakeFixtureLabel(label, 0, 0, CATEGORY_CLIENT, client, 150);
        // A failed ASSERT returns from this function only: Write is then not reached, and the
        // calling test continues unless it checks.
        ASSERT_TRUE(file->StoreLabelInfo(label, &info, sizeof info));
        const std::string name = "Camera " + std::to_string(client);
        // Widening char by char is right for ASCII names such as these.
        file->SetLabelSelectorName(label, 1, std::u16string(name.begin(), name.end()));
    }
    file->SetRtspUri(kSourceClient, uri);
    if (!secondUri.empty())
        file->SetRtspUri(kSecondClient, secondUri);
    ASSERT_EQ(file->Write(), 0);
}

RtspChurn::RtspChurn(std::vector<Peer> peers, uint16_t port) : m_peers(std::move(peers)), m_port(port)
{
    // Started in the body, when the members that Run reads are initialised.
    m_thread = std::thread([this] { Run(); });
}

void RtspChurn::Stop()
{
    // Run sees the flag after its current poll, which waits at most 100 ms. A second call, as from
    // the destructor, finds no thread to join.
    m_stop = true;
    if (m_thread.joinable())
        m_thread.join();
}

int RtspChurn::Open(const Peer& peer) const
{
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{}, server{};
    local.sin_family = server.sin_family = AF_INET;
    inet_pton(AF_INET, peer.address.c_str(), &local.sin_addr);
    inet_pton(AF_INET, "10.200.0.1", &server.sin_addr);
    server.sin_port = htons(m_port);
    // A non-blocking connect normally reports EINPROGRESS, and its outcome shows later in Run.
    // Other failures give -1, which Run answers by trying again.
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&server), sizeof server) != 0 && errno != EINPROGRESS)) {
        close(fd);
        return -1;
    }
    return fd;
}

void RtspChurn::Run()
{
    // Each connection waits to connect (POLLOUT), then for its end (POLLIN).
    std::vector<pollfd> polled(m_peers.size());
    // Poll skips an entry whose descriptor is -1, so a failed Open does not disturb the others;
    // the loop below opens it again on its next pass.
    for (size_t index = 0; index < m_peers.size(); ++index)
        polled[index] = {Open(m_peers[index]), POLLOUT, 0};
    while (!m_stop) {
        if (poll(polled.data(), polled.size(), 100) < 0)
            continue;
        for (size_t index = 0; index < polled.size(); ++index) {
            pollfd& entry = polled[index];
            bool ended = entry.fd < 0;
            // The awaited event doubles as the connection's state. A refused connect also wakes
            // this branch, and SO_ERROR tells it from a successful one.
            if (!ended && entry.events == POLLOUT && entry.revents) {
                int error = 0;
                socklen_t size = sizeof error;
                getsockopt(entry.fd, SOL_SOCKET, SO_ERROR, &error, &size);
                const std::string& first = m_peers[index].first;
                ended = error != 0 || (!first.empty() && send(entry.fd, first.data(), first.size(), MSG_NOSIGNAL) < 0);
                entry.events = POLLIN;
            } else if (!ended && entry.revents) {
                char buffer[4096];
                // What the server sends is dropped. If more than 4096 bytes wait, the next poll
                // reports the socket again.
                const ssize_t read = recv(entry.fd, buffer, sizeof buffer, 0);
                ended = read == 0 || (read < 0 && errno != EAGAIN);
            }
            if (ended) {
                if (entry.fd >= 0) {
                    close(entry.fd);
                    // Counts connections that had a socket, refused ones included; an Open that
                    // failed at once is not counted.
                    ++m_ended;
                }
                // The fresh entry waits for POLLOUT again, with the old connection's events
                // cleared.
                entry = {Open(m_peers[index]), POLLOUT, 0};
            }
        }
    }
    // Connections closed here were ended by the test, so they do not add to the count.
    for (const pollfd& entry : polled)
        if (entry.fd >= 0)
            close(entry.fd);
}
