/*
 * Pulls one RTSP source through a GStreamer pipeline: rtspsrc offers a pad per stream, each pad
 * gets its own depayloading chain, and the appsink at the chain's end hands frames to the record's
 * video or audio buffer. Connect builds the pipeline and returns before the source has answered.
 * From then on streaming threads run the pad, sample and BYE callbacks, and Turn polls what they
 * leave behind: atomics, the locked list of subsessions and the pipeline's bus. Turn decides when
 * the pull has started and when it is over; ShutDown, which the destructor also calls, takes the
 * pipeline down and marks the record ended.
 */
#include "hallisto/media/video/livemediartspclient.h"

#include "common/debuglog.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/media/video/videosourcerecord.h"
#include "hallisto/media/video/viewercheck.h"

#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/rtsp/rtsp.h>

#include <atomic>
#include <mutex>
#include <vector>

namespace {

// Passed to rtspsrc as its latency, the time its jitter buffer holds packets to put them back in
// order. A larger value rides out more network jitter and delays the viewers by as much.
constexpr guint kPullLatencyMs = 100;

/** The depayloading of one codec: the elements between the pulled RTP and the record's frames. */
struct DepayKind {
    // The encoding name as the RTP caps give it, compared without regard to case.
    const char* codec;
    // A piece of gst-launch syntax; AddSubsession appends the appsink to it.
    const char* elements;
};

// For H264, config-interval=-1 repeats the parameter sets with every IDR frame, so a viewer that
// joins late can decode from the next one, and alignment=au makes each sample one whole picture.
// The other codecs pass on what the depayloader delivers.
constexpr DepayKind kDepayKinds[] = {
    {"H264", "rtph264depay ! h264parse config-interval=-1 ! video/x-h264,stream-format=byte-stream,alignment=au"},
    {"MP4V-ES", "rtpmp4vdepay"},
    {"MPEG4-GENERIC", "rtpmp4gdepay"},
    {"AMR", "rtpamrdepay"},
    {"AMR-WB", "rtpamrdepay"},
    {"PCMU", "rtppcmudepay"},
    {"PCMA", "rtppcmadepay"},
};

// Null for a codec that is absent or not in the table; the caller then lets the stream run into a
// fakesink.
const DepayKind* FindDepay(const char* codec)
{
    for (const DepayKind& kind : kDepayKinds)
        if (codec && g_ascii_strcasecmp(kind.codec, codec) == 0)
            return &kind;
    return nullptr;
}

/** "rtsp://host[:port]/path" as "rtsph://host:tunnelPort/path". */
std::string TunnelUrl(const std::string& url, uint16_t tunnelPort)
{
    constexpr std::string_view kScheme = "rtsp://";
    std::string rest = url.substr(url.compare(0, kScheme.size(), kScheme) == 0 ? kScheme.size() : 0);
    const size_t slash = rest.find('/');
    std::string host = rest.substr(0, slash);
    const std::string path = slash == std::string::npos ? std::string() : rest.substr(slash);
    if (const size_t colon = host.find(':'); colon != std::string::npos)
        host.resize(colon);
    return "rtsph://" + host + ":" + std::to_string(tunnelPort) + path;
}

} // namespace

// GStreamer's callbacks hold this object's address, so it must outlive the pipeline. The client's
// destructor therefore runs ShutDown before the members go.
struct LiveMediaRtspClient::Impl {
    /** One set-up stream of the source ("subsession"). */
    struct Subsession {
        // The appsink callbacks receive only the subsession; this is their way back to the pull.
        Impl* owner = nullptr;
        // Taken from the pad's name and matched against the RTP session number that a BYE reports.
        guint streamId = 0;
        std::string medium;
        std::string codec;
        // Points into the record and is not owned here.
        CMediaStreamBuffer* stream = nullptr;
        // Touched only by this stream's own sample callback, so it needs no lock.
        bool describedCaps = false;
        // Raised on a streaming thread by a BYE or the end of the stream, read by Turn.
        std::atomic<bool> ended{false};
    };

    explicit Impl(VideoSourceRecord& r) : record(r) {}

    static void OnPadAdded(GstElement* source, GstPad* pad, Impl* self);
    static gboolean OnSelectStream(GstElement* source, guint number, GstCaps* caps, Impl* self);
    static void OnNewManager(GstElement* source, GstElement* manager, Impl* self);
    static void OnByeSsrc(GstElement* manager, guint session, guint ssrc, Impl* self);
    static GstFlowReturn OnNewSample(GstAppSink* sink, gpointer subsession);
    static void OnEos(GstAppSink* sink, gpointer subsession);

    void AddSubsession(GstPad* pad, const GstStructure* caps);
    Subsession* FindSubsession(guint streamId);
    void HandleBusMessages();
    void CheckViewers();
    void LogStopped();
    bool AllStreamsArrived();

    VideoSourceRecord& record;
    // Owned; null before Connect and again after ShutDown.
    GstElement* pipeline = nullptr;
    // Belongs to the pipeline once it has been added there, so ShutDown clears the pointer without
    // releasing it.
    GstElement* rtspsrc = nullptr;
    std::string url;
    std::mutex subsessionLock;
    // Held by pointer because the appsinks keep each subsession's address, which must not move
    // when the vector grows. Entries are added but not removed while the pull lives.
    std::vector<std::unique_ptr<Subsession>> subsessions;
    std::atomic<int> selectedStreams{0};
    // Raised by the first sample of any stream, whether or not someone views it.
    std::atomic<bool> flowing{false};
    bool started = false;
    CViewerCheck viewerCheck;
    // The decision to end, which keeps the later steps of a turn from running; `ended` records
    // that the record has been told.
    bool shutDown = false;
    bool ended = false;
};

LiveMediaRtspClient::LiveMediaRtspClient(VideoSourceRecord& record) : m_impl(std::make_unique<Impl>(record)) {}

LiveMediaRtspClient::~LiveMediaRtspClient()
{
    ShutDown();
}

// True means only that the pipeline accepted the start. An unreachable source or a refused
// description shows up later as an error on the bus, which Turn reads.
bool LiveMediaRtspClient::Connect(const std::string& url, uint16_t tunnelPort)
{
    Impl& impl = *m_impl;
    const std::string name = impl.record.GetName();
    DebugPrint("[%s] Connecting to RTSP Video Source ... URL %s", name, url);
    impl.url = url;
    impl.pipeline = gst_pipeline_new(nullptr);
    impl.rtspsrc = gst_element_factory_make("rtspsrc", nullptr);
    if (!impl.pipeline || !impl.rtspsrc) {
        DebugPrint("[%s] Failed to create RTSP client ... URL %s, Error: %s", name, url, "the RTSP source element is missing");
        // Not yet in the pipeline, so nobody else would release it. A pipeline that was made is
        // released by ShutDown.
        if (impl.rtspsrc)
            gst_object_unref(impl.rtspsrc);
        impl.rtspsrc = nullptr;
        ShutDown();
        return false;
    }
    const std::string location = tunnelPort != 0 ? TunnelUrl(url, tunnelPort) : url;
    // Interleaved in the RTSP connection: one TCP connection per source, however the network filters UDP.
    g_object_set(impl.rtspsrc, "location", location.c_str(), "protocols", GST_RTSP_LOWER_TRANS_TCP, "latency",
                 kPullLatencyMs, "user-agent", kApplicationName, nullptr);
    // The handlers must be in place before the pipeline starts, or a stream could be announced
    // with nobody listening.
    g_signal_connect(impl.rtspsrc, "pad-added", G_CALLBACK(Impl::OnPadAdded), &impl);
    g_signal_connect(impl.rtspsrc, "select-stream", G_CALLBACK(Impl::OnSelectStream), &impl);
    g_signal_connect(impl.rtspsrc, "new-manager", G_CALLBACK(Impl::OnNewManager), &impl);
    gst_bin_add(GST_BIN(impl.pipeline), impl.rtspsrc);
    // Stored before the start, so that a failing start, which goes through ShutDown, leaves the
    // ended state as the last one.
    impl.record.state.store(VideoSourceRecord::STATE_CONNECTING, std::memory_order_release);
    if (gst_element_set_state(impl.pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE) {
        DebugPrint("[%s] Failed to create RTSP client ... URL %s, Error: %s", name, url, "the client could not start");
        ShutDown();
        return false;
    }
    return true;
}

// Runs on a streaming thread. A pad that has no caps set yet is asked for those it could carry,
// and the first structure describes the stream. The caps stay referenced until AddSubsession is
// done, because that structure and its strings live inside them.
void LiveMediaRtspClient::Impl::OnPadAdded(GstElement* /*source*/, GstPad* pad, Impl* self)
{
    GstCaps* caps = gst_pad_get_current_caps(pad);
    if (!caps)
        caps = gst_pad_query_caps(pad, nullptr);
    if (caps && gst_caps_get_size(caps) > 0)
        self->AddSubsession(pad, gst_caps_get_structure(caps, 0));
    if (caps)
        gst_caps_unref(caps);
}

void LiveMediaRtspClient::Impl::AddSubsession(GstPad* pad, const GstStructure* caps)
{
    auto subsession = std::make_unique<Subsession>();
    subsession->owner = this;
    const char* medium = gst_structure_get_string(caps, "media");
    const char* codec = gst_structure_get_string(caps, "encoding-name");
    subsession->medium = medium ? medium : "";
    subsession->codec = codec ? codec : "";
    // The pad's name carries the stream's number: "recv_rtp_src_<stream>_<ssrc>_<pt>".
    gchar* padName = gst_pad_get_name(pad);
    unsigned streamId = 0;
    // "recv_rtp_src_1_305419896_96" gives stream 1; a name of another form leaves the number at 0.
    if (sscanf(padName, "recv_rtp_src_%u_", &streamId) == 1)
        subsession->streamId = streamId;
    g_free(padName);
    // Whatever is not "video" is assigned the audio buffer; without a known depayloader none of
    // its data is stored.
    subsession->stream = subsession->medium == "video" ? &record.video : &record.audio;

    const DepayKind* kind = FindDepay(codec);
    // A codec outside the table still gets its pad linked and still counts as arrived, which
    // AllStreamsArrived waits for.
    const std::string description = kind ? std::string(kind->elements) + " ! appsink name=sink" : "fakesink";
    GError* error = nullptr;
    // TRUE exposes the chain's open input as a ghost pad of the bin, the "sink" pad that is linked
    // further down.
    GstElement* chain = gst_parse_bin_from_description(description.c_str(), TRUE, &error);
    if (!chain) {
        DebugPrint("[%s] Failed to create a data sink for the %s/%s subsession ... Error: %s", record.GetName(),
                   subsession->medium, subsession->codec, error ? error->message : "unknown");
        g_clear_error(&error);
        return;
    }
    if (kind) {
        CMediaStreamBuffer::Description stream;
        stream.codecName = subsession->codec;
        gint rate = 0;
        if (gst_structure_get_int(caps, "clock-rate", &rate))
            stream.timestampFrequency = uint32_t(rate);
        const char* channels = gst_structure_get_string(caps, "encoding-params");
        // For audio the encoding parameters carry the channel count, so "2" gives 2; without them
        // the stream counts as having one channel.
        stream.channels = channels ? uint32_t(g_ascii_strtoull(channels, nullptr, 10)) : 1;
        if (const char* sets = gst_structure_get_string(caps, "sprop-parameter-sets"))
            stream.parameterSets = sets;
        subsession->stream->SetDescription(stream);

        GstElement* sink = gst_bin_get_by_name(GST_BIN(chain), "sink");
        // Frames are handed over as they arrive instead of being held until their timestamp is due
        // on the pipeline's clock.
        g_object_set(sink, "sync", FALSE, nullptr);
        GstAppSinkCallbacks callbacks{};
        callbacks.new_sample = &Impl::OnNewSample;
        callbacks.eos = &Impl::OnEos;
        // The sink keeps this raw pointer. Moving the unique_ptr into the list at the end leaves
        // the object where it is, so the pointer stays valid.
        gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, subsession.get(), nullptr);
        gst_object_unref(sink);
    }
    // The chain has to be in the pipeline before its pad can be linked with one inside it.
    gst_bin_add(GST_BIN(pipeline), chain);
    GstPad* sinkPad = gst_element_get_static_pad(chain, "sink");
    gst_pad_link(pad, sinkPad);
    gst_object_unref(sinkPad);
    // The pipeline is already running while the new chain is still stopped; without this step it
    // would not accept data.
    gst_element_sync_state_with_parent(chain);
    std::lock_guard lock(subsessionLock);
    subsessions.push_back(std::move(subsession));
}

gboolean LiveMediaRtspClient::Impl::OnSelectStream(GstElement* /*source*/, guint /*number*/, GstCaps* /*caps*/, Impl* self)
{
    // Every stream the source describes is set up; its pad comes with its first packets.
    self->selectedStreams.fetch_add(1, std::memory_order_acq_rel);
    return TRUE;
}

// With two selected streams and one pad so far, 1 >= 2 holds the start back until the second pad
// comes. Before any stream has been selected the answer is false, so an empty list does not pass
// as complete.
bool LiveMediaRtspClient::Impl::AllStreamsArrived()
{
    std::lock_guard lock(subsessionLock);
    const int selected = selectedStreams.load(std::memory_order_acquire);
    return selected > 0 && int(subsessions.size()) >= selected;
}

// The manager is the RTP session element that rtspsrc creates for itself, and the source's RTCP
// BYE is signalled there.
void LiveMediaRtspClient::Impl::OnNewManager(GstElement* /*source*/, GstElement* manager, Impl* self)
{
    g_signal_connect(manager, "on-bye-ssrc", G_CALLBACK(Impl::OnByeSsrc), self);
}

// The pointer stays usable after the lock is released, because subsessions are not removed while
// the pull lives.
LiveMediaRtspClient::Impl::Subsession* LiveMediaRtspClient::Impl::FindSubsession(guint streamId)
{
    std::lock_guard lock(subsessionLock);
    for (auto& subsession : subsessions)
        if (subsession->streamId == streamId)
            return subsession.get();
    return nullptr;
}

void LiveMediaRtspClient::Impl::OnByeSsrc(GstElement* /*manager*/, guint session, guint /*ssrc*/, Impl* self)
{
    Subsession* subsession = self->FindSubsession(session);
    // A repeated BYE stops here, so it queues no second end mark.
    if (!subsession || subsession->ended.load(std::memory_order_acquire))
        return;
    DebugPrint("[%s] Received RTCP BYE on %s/%s subsession", self->record.GetName(), subsession->medium, subsession->codec);
    // The viewers' streams end with the source's.
    subsession->stream->QueueEndOfStream();
    // Raised only after the end mark has been queued: once Turn sees the flag, the viewers' queues
    // have already been offered the mark.
    subsession->ended.store(true, std::memory_order_release);
}

GstFlowReturn LiveMediaRtspClient::Impl::OnNewSample(GstAppSink* sink, gpointer data)
{
    auto* subsession = static_cast<Subsession*>(data);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    // No sample comes back at the end of the stream, which is no error for the flow.
    if (!sample)
        return GST_FLOW_OK;
    if (!subsession->describedCaps) {
        // The depayloaded stream's caps, which the viewers' sources take.
        if (GstCaps* caps = gst_sample_get_caps(sample)) {
            gchar* text = gst_caps_to_string(caps);
            // Read, changed and written back, so that the codec, clock rate and parameter sets
            // from AddSubsession survive.
            CMediaStreamBuffer::Description description = subsession->stream->GetDescription();
            description.caps = text;
            subsession->stream->SetDescription(description);
            g_free(text);
        }
        subsession->describedCaps = true;
    }
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    GstMapInfo map;
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const GstClockTime pts = GST_BUFFER_PTS(buffer);
        // Nanoseconds to microseconds: 1,500,250,000 becomes 1,500,250, stored as 1 s and 500,250
        // us. A buffer without a timestamp gets 0.
        const uint64_t micros = GST_CLOCK_TIME_IS_VALID(pts) ? pts / 1000u : 0;
        // StoreBuffer copies the bytes, so the mapping may end right after it.
        subsession->stream->StoreBuffer(map.data, int32_t(map.size), uint32_t(micros / 1000000u), uint32_t(micros % 1000000u));
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    subsession->owner->flowing.store(true, std::memory_order_release);
    return GST_FLOW_OK;
}

void LiveMediaRtspClient::Impl::OnEos(GstAppSink* /*sink*/, gpointer data)
{
    static_cast<Subsession*>(data)->ended.store(true, std::memory_order_release);
}

// Takes what is waiting without blocking the relay's loop; the filtered pop discards messages of
// other kinds. The first error or end of stream sets shutDown, which ends the loop.
void LiveMediaRtspClient::Impl::HandleBusMessages()
{
    GstBus* bus = gst_element_get_bus(pipeline);
    while (!shutDown) {
        GstMessage* message = gst_bus_pop_filtered(bus, GstMessageType(GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
        if (!message)
            break;
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
            GError* error = nullptr;
            gst_message_parse_error(message, &error, nullptr);
            const char* text = error ? error->message : "unknown";
            // How far the pull got selects the text: media was running, streams had been selected
            // from a description, or there was no description yet.
            if (started)
                DebugPrint("[%s] Media Stream failed ... Error: %s", record.GetName(), text);
            else if (selectedStreams.load(std::memory_order_acquire) > 0)
                DebugPrint("[%s] Failed to start playing session ... Error: %s", record.GetName(), text);
            else
                DebugPrint("[%s] Failed to get an SDP description ... Error: %s", record.GetName(), text);
            g_clear_error(&error);
            // A pull that never started withdraws the codec names AddSubsession may have stored;
            // one that ran keeps them and logs its stop.
            if (!started) {
                record.video.ClearCodecName();
                record.audio.ClearCodecName();
            } else {
                LogStopped();
            }
            shutDown = true;
        } else {
            LogStopped();
            shutDown = true;
        }
        gst_message_unref(message);
    }
    gst_object_unref(bus);
}

void LiveMediaRtspClient::Impl::LogStopped()
{
    WriteLogLine("[%s] Media Stream stopped", record.GetName());
}

void LiveMediaRtspClient::Impl::CheckViewers()
{
    const bool viewed = record.video.GetQueueCount() > 0 || record.audio.GetQueueCount() > 0;
    switch (viewerCheck.Check(viewed)) {
    case CViewerCheck::VIEWED: {
        // Tells the source that the session is in use.
        gchar* none[] = {nullptr};
        // An empty parameter list makes this a bare keep-alive request. The signal requires a
        // promise for the reply, but nothing here waits for it.
        GstPromise* promise = gst_promise_new();
        gboolean sent = FALSE;
        g_signal_emit_by_name(rtspsrc, "get-parameters", none, nullptr, promise, &sent);
        gst_promise_unref(promise);
        break;
    }
    // A first check without viewers changes nothing; the pull ends only on UNVIEWED.
    case CViewerCheck::UNVIEWED_ONCE:
        break;
    case CViewerCheck::UNVIEWED:
        LogStopped();
        shutDown = true;
        break;
    }
}

// The bus comes first, so that a failure wins over a start in the same turn. False tells the
// caller to drop this object.
bool LiveMediaRtspClient::Turn()
{
    Impl& impl = *m_impl;
    if (!impl.shutDown && impl.pipeline)
        impl.HandleBusMessages();
    // One frame is not enough: every selected stream must have its pad, so that the log line can
    // name both codecs.
    if (!impl.shutDown && !impl.started && impl.flowing.load(std::memory_order_acquire) && impl.AllStreamsArrived()) {
        impl.started = true;
        WriteLogLine("[%s] Media Stream started ... URL: %s, Video Codec: %s, Audio Codec: %s", impl.record.GetName(),
                     impl.url, impl.record.video.GetCodecName(), impl.record.audio.GetCodecName());
        impl.record.state.store(VideoSourceRecord::STATE_STREAMING, std::memory_order_release);
        impl.viewerCheck.Start();
    }
    if (!impl.shutDown && impl.started) {
        // Starting requires at least one subsession, so an empty list cannot pass as all ended
        // here.
        bool allEnded = true;
        {
            std::lock_guard lock(impl.subsessionLock);
            for (auto& subsession : impl.subsessions)
                allEnded = allEnded && subsession->ended.load(std::memory_order_acquire);
        }
        if (allEnded) {
            impl.LogStopped();
            impl.shutDown = true;
        } else if (impl.viewerCheck.IsDue()) {
            impl.CheckViewers();
        }
    }
    if (impl.shutDown)
        ShutDown();
    return !impl.shutDown;
}

// May be called repeatedly, as happens when Turn ends the pull and the destructor follows: the
// pipeline is released once and the record is told once.
void LiveMediaRtspClient::ShutDown()
{
    Impl& impl = *m_impl;
    impl.shutDown = true;
    if (impl.pipeline) {
        // Going down sends the source its TEARDOWN.
        gst_element_set_state(impl.pipeline, GST_STATE_NULL);
        gst_object_unref(impl.pipeline);
        impl.pipeline = nullptr;
        impl.rtspsrc = nullptr;
    }
    if (!impl.ended) {
        // Stored before the waiters are released, so that they find the state already ended.
        impl.record.state.store(VideoSourceRecord::STATE_ENDED, std::memory_order_release);
        // Viewers that asked for the stream would otherwise wait for media that never comes.
        if (!impl.started)
            impl.record.EndWaiters();
    }
    impl.ended = true;
}
