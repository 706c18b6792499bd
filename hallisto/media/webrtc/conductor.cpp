/*
 * Runs a browser client's WebRTC audio connection as a GStreamer pipeline around webrtcbin.
 * Signalling texts reach HandlePeerMessage, which makes the connection on first need and passes
 * descriptions and candidates to webrtcbin; the answer and local candidates come back through
 * signals and promises on GStreamer's threads. Those callbacks post to the peer thread's queue,
 * tagged with the connection's generation, so that results of a closed connection are dropped
 * there. Audio starts when ICE connects and is stopped before the media is destroyed. A loopback
 * text builds a second webrtcbin in the same pipeline, which echoes the audio and is signalled
 * internally.
 */
#include "hallisto/media/webrtc/conductor.h"

#include "common/peerlogtext.h"
#include "hallisto/media/webrtc/fakeaudiocapturemodule.h"
#include "hallisto/media/webrtc/peertextsender.h"
#include "hallisto/media/webrtc/rtpaudiotransport.h"
#include "hallisto/media/webrtc/signallingtext.h"
#include "hallisto/media/webrtc/webrtclog.h"
#include "platform/clock.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

namespace {

constexpr int kOpusVoice = 2048; // opusenc's audio-type "voice"
constexpr int kOpusComplexity = 4;
constexpr int kOpusFrameMs = 20; // opusenc's frame-size, set explicitly

/** Takes the pipeline's events to the peer thread, for the connection of one generation. */
struct Relay {
    // Both references are weak, so a callback that fires late keeps neither the queue nor the
    // conductor alive.
    std::weak_ptr<CPeerThreadQueue> queue;
    std::weak_ptr<Conductor> conductor;
    // Compared with the conductor's m_generation when the posted work runs; a difference means
    // that the event belongs to an earlier connection.
    uint64_t generation = 0;
    int16_t client = -1;
    bool partner = false;

    // The conductor is locked only when the work runs on the peer thread, not when it is posted.
    // Work still queued after the conductor is gone does nothing.
    void Post(std::function<void(Conductor&)> work) const
    {
        auto target = queue.lock();
        if (!target)
            return;
        target->PostWork([owner = conductor, work = std::move(work)] {
            if (auto conductor = owner.lock())
                work(*conductor);
        });
    }
};

using RelayRef = std::shared_ptr<Relay>;

// Each signal connection or promise owns a heap copy of the shared pointer, and GLib or the
// promise calls this when it lets go of its user data.
void DeleteRelayRef(gpointer data)
{
    delete static_cast<RelayRef*>(data);
}

void DeleteRelayClosure(gpointer data, GClosure*)
{
    DeleteRelayRef(data);
}

// On an unknown name the output is left untouched, so the caller's initial value stands.
bool ParseSdpType(const std::string& name, GstWebRTCSDPType& type)
{
    static const std::pair<const char*, GstWebRTCSDPType> kTypes[] = {
        {"offer", GST_WEBRTC_SDP_TYPE_OFFER},
        {"pranswer", GST_WEBRTC_SDP_TYPE_PRANSWER},
        {"answer", GST_WEBRTC_SDP_TYPE_ANSWER},
        {"rollback", GST_WEBRTC_SDP_TYPE_ROLLBACK},
    };
    for (const auto& [text, value] : kTypes)
        if (name == text) {
            type = value;
            return true;
        }
    return false;
}

// Runs on whichever thread posts the message, so it only logs. Dropping each message here also
// means that nothing piles up on a bus that no main loop reads.
GstBusSyncReply LogBusMessage(GstBus*, GstMessage* message, gpointer data)
{
    const auto client = static_cast<int16_t>(GPOINTER_TO_INT(data));
    GError* error = nullptr;
    gchar* debug = nullptr;
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        gst_message_parse_error(message, &error, &debug);
        WebrtcLog::Error("[WebRTC - %d] ***ERROR*** Media pipeline: %s", client, error ? error->message : "");
    } else if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_WARNING) {
        gst_message_parse_warning(message, &error, &debug);
        WebrtcLog::Warning("[WebRTC - %d] ***WARNING*** Media pipeline: %s", client, error ? error->message : "");
    }
    if (error)
        g_error_free(error);
    g_free(debug);
    // A dropped message is the handler's to free: it holds its source element, and through
    // the pipeline's own messages the whole pipeline, with its ICE agent's sockets and threads.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

// The bin takes over the new element's floating reference. The returned pointer is borrowed and
// valid as long as the element stays in the bin.
GstElement* MakeElement(GstElement* bin, const char* factory)
{
    GstElement* element = gst_element_factory_make(factory, nullptr);
    if (element)
        gst_bin_add(GST_BIN(bin), element);
    return element;
}

GstCaps* PcmCaps(uint32_t rate)
{
    return gst_caps_new_simple("audio/x-raw", "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved",
                               "rate", G_TYPE_INT, int(rate), "channels", G_TYPE_INT, 1, nullptr);
}

/** Opus codes PCM at this rate itself: no converter or resampler is needed beside it. */
bool OpusTakesRate(uint32_t rate)
{
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

/** Makes the chain of factories in the bin and links it; null when an element is missing. */
std::vector<GstElement*> MakeChain(GstElement* bin, std::initializer_list<const char*> factories)
{
    std::vector<GstElement*> chain;
    for (const char* factory : factories) {
        GstElement* element = MakeElement(bin, factory);
        // On a failure the elements made so far stay in the bin and are released with it; the
        // caller sees only an empty chain.
        if (!element || (!chain.empty() && !gst_element_link(chain.back(), element)))
            return {};
        chain.push_back(element);
    }
    return chain;
}

/**
 * appsrc (PCM at the rate, 10 ms) → opusenc → rtpopuspay with the payload type → a new send pad of
 * webrtcbin; the appsrc, or null.
 */
GstElement* AddSendBranch(GstElement* pipeline, GstElement* webrtc, int payloadType, uint32_t rate, bool stampOnArrival)
{
    std::vector<GstElement*> chain =
        OpusTakesRate(rate) ? MakeChain(pipeline, {"appsrc", "opusenc", "rtpopuspay", "capsfilter"})
                            : MakeChain(pipeline, {"appsrc", "audioconvert", "audioresample", "opusenc", "rtpopuspay", "capsfilter"});
    if (chain.empty())
        return nullptr;
    GstElement* source = chain.front();
    // Both chains end in encoder, payloader and capsfilter, so counting from the back fits either:
    // the encoder is at index 1 of 4 or at index 3 of 6.
    GstElement* encoder = chain[chain.size() - 3];
    GstElement* payloader = chain[chain.size() - 2];
    GstCaps* pcm = PcmCaps(rate);
    // The queue limit is half a second of 16-bit mono: at 48000 Hz, 10 ms are 480 samples or 960
    // bytes, and 50 of them make 48000 bytes.
    g_object_set(source, "caps", pcm, "format", GST_FORMAT_TIME, "is-live", TRUE, "do-timestamp", stampOnArrival,
                 "max-bytes", guint64(rate / 100 * 2 * 50), nullptr);
    gst_caps_unref(pcm);
    // Speech at the encoder effort gateways mix with: a tenth of the default's cost per frame less.
    g_object_set(encoder, "audio-type", kOpusVoice, "complexity", kOpusComplexity, "frame-size", kOpusFrameMs, nullptr);
    g_object_set(payloader, "pt", guint(payloadType), nullptr);
    // webrtcbin builds the media section of its description from the caps on its sink pad, so the
    // codec and payload number are fixed here. The RTP clock of Opus is 48000 whatever the PCM
    // rate is.
    GstCaps* rtp = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                       G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT, payloadType, "clock-rate",
                                       G_TYPE_INT, 48000, nullptr);
    g_object_set(chain.back(), "caps", rtp, nullptr);
    gst_caps_unref(rtp);
    GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
    GstPad* out = gst_element_get_static_pad(chain.back(), "src");
    const bool linked = sink && out && gst_pad_link(out, sink) == GST_PAD_LINK_OK;
    if (out)
        gst_object_unref(out);
    if (sink)
        gst_object_unref(sink);
    if (!linked)
        return nullptr;
    // The pipeline may already be playing, and elements added to it do not follow its state by
    // themselves. This comes after linking, so that no data meets an open end.
    for (GstElement* element : chain)
        gst_element_sync_state_with_parent(element);
    return source;
}

/** The loopback partner sends back what it hears. */
GstFlowReturn OnEchoSample(GstAppSink* sink, gpointer data)
{
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (!sample)
        return GST_FLOW_EOS;
    if (GstBuffer* buffer = gst_sample_get_buffer(sample)) {
        // The copy gets its own timestamps while the sample's buffer stays unchanged. They are
        // cleared because they belong to the receiving side; the partner's appsrc stamps the
        // buffer anew on arrival.
        GstBuffer* copy = gst_buffer_copy(buffer);
        GST_BUFFER_PTS(copy) = GST_CLOCK_TIME_NONE;
        GST_BUFFER_DTS(copy) = GST_CLOCK_TIME_NONE;
        // The push takes over the copy's reference, so only the sample is released below.
        gst_app_src_push_buffer(GST_APP_SRC(data), copy);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

/** The answer to a request queued behind a webrtcbin's own operations. */
struct OperationsDone {
    std::mutex lock;
    std::condition_variable answered;
    bool done = false;
};

using OperationsDoneRef = std::shared_ptr<OperationsDone>;

void OnOperationsDone(GstPromise*, gpointer data)
{
    OperationsDone& state = **static_cast<OperationsDoneRef*>(data);
    {
        std::lock_guard lock(state.lock);
        state.done = true;
    }
    state.answered.notify_all();
}

void DeleteOperationsDoneRef(gpointer data)
{
    delete static_cast<OperationsDoneRef*>(data);
}

/**
 * Waits, at most boundMs, until the operations the webrtcbin has queued (a description being
 * applied, an answer being made) have run: one that still runs while the pipeline stops may add
 * a transport that misses the stop and keeps itself, its sockets and its threads. A statistics
 * request runs after every operation queued before it, and is answered at once by a closed bin.
 */
bool WaitForQueuedOperations(GstElement* webrtc, uint32_t boundMs)
{
    // Shared by this wait and the promise's callback: after a timeout the answer can still arrive
    // and must find the state alive.
    auto state = std::make_shared<OperationsDone>();
    GstPromise* promise =
        gst_promise_new_with_change_func(OnOperationsDone, new OperationsDoneRef(state), DeleteOperationsDoneRef);
    g_signal_emit_by_name(webrtc, "get-stats", nullptr, promise);
    gst_promise_unref(promise);
    std::unique_lock lock(state->lock);
    // The flag is tested before waiting too, so an answer that came before this line is not
    // missed. False means that the bound ran out.
    return state->answered.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return state->done; });
}

} // namespace

/** One peer connection: its pipeline with webrtcbin (and, in loopback, the partner's). */
struct Conductor::Media {
    GstElement* pipeline = nullptr;
    // The element pointers below are borrowed from the pipeline, which owns them; the destructor
    // releases only the pipeline.
    GstElement* webrtc = nullptr;
    GstElement* partner = nullptr;
    GstElement* partnerSource = nullptr;
    // The audio device module holds this object as a raw callback pointer, so it must be
    // unregistered there before the media is destroyed.
    std::shared_ptr<CRtpAudioTransport> bridge;
    RelayRef relay;
    RelayRef partnerRelay;
    uint32_t rate = 0;
    // Set once the send side is linked, so that a repeated offer on the same connection does not
    // add a second one.
    bool hasSender = false;
    // Remote candidates are refused until this is set, since they refer to media sections of the
    // remote description.
    bool remoteSet = false;
    // The ICE user name fragment of the last remote description; a different one in a later offer
    // marks a new browser session.
    std::string remoteUfrag;
    // The media ids by media line index, used to range-check remote candidates and to name local
    // ones.
    std::vector<std::string> mids;

    ~Media()
    {
        if (!pipeline)
            return;
        // Each bin has its own time bound, so closing a loopback connection can take up to twice
        // kCloseWaitMs. The wait must come before the state change, while the queued operations
        // can still finish normally.
        for (GstElement* bin : {webrtc, partner})
            if (bin && !WaitForQueuedOperations(bin, kCloseWaitMs))
                WebrtcLog::Warning("[WebRTC - %d] ***WARNING*** A media operation still ran %u ms after the "
                                   "connection's end: its pipeline is stopped beside it",
                                   relay ? relay->client : -1, kCloseWaitMs);
        // Going to NULL stops the streaming threads and must come before the last reference is
        // dropped: an element may not be disposed of while it is still running.
        gst_element_set_state(pipeline, GST_STATE_NULL);
        gst_object_unref(pipeline);
    }
};

/** The pipeline's callbacks; they run on its threads and only post to the peer thread. */
struct ConductorMedia {
    static void OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer data)
    {
        // The candidate string belongs to the signal emission, so the posted work carries its own
        // copy, and likewise the generation and side.
        const Relay& relay = **static_cast<RelayRef*>(data);
        relay.Post([generation = relay.generation, partner = relay.partner, mline,
                    text = std::string(candidate ? candidate : "")](Conductor& conductor) {
            conductor.OnIceCandidate(generation, partner, mline, text);
        });
    }

    static void OnIceStateChanged(GstElement* webrtc, GParamSpec*, gpointer data)
    {
        const Relay& relay = **static_cast<RelayRef*>(data);
        GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
        // The notify signal only says that the property changed, so the value is read here, on the
        // emitting thread, and travels as a plain number.
        g_object_get(webrtc, "ice-connection-state", &state, nullptr);
        relay.Post([generation = relay.generation, state](Conductor& conductor) {
            conductor.OnIceConnectionState(generation, int(state));
        });
    }

    static void OnDescriptionPromise(GstPromise* promise, gpointer data)
    {
        // Serves both create-offer and create-answer by looking at which field the reply holds. A
        // reply with neither, or no reply at all, is reported as a failure.
        const Relay& relay = **static_cast<RelayRef*>(data);
        const GstStructure* reply = gst_promise_get_reply(promise);
        GstWebRTCSessionDescription* description = nullptr;
        if (reply && gst_structure_has_field(reply, "answer"))
            gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
        else if (reply && gst_structure_has_field(reply, "offer"))
            gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &description, nullptr);
        if (description) {
            // gst_structure_get hands out a copy that must be freed. A shared pointer owns it
            // because std::function needs copyable captures; the description is then also freed
            // when the work is dropped without running.
            std::shared_ptr<void> owned(description, [](void* d) {
                gst_webrtc_session_description_free(static_cast<GstWebRTCSessionDescription*>(d));
            });
            relay.Post([generation = relay.generation, partner = relay.partner, owned](Conductor& conductor) {
                conductor.OnDescriptionCreated(generation, partner, owned);
            });
        } else {
            GError* error = nullptr;
            if (reply && gst_structure_has_field(reply, "error"))
                gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
            std::string text = error ? std::string("INTERNAL_ERROR: ") + error->message : "INTERNAL_ERROR: no description";
            if (error)
                g_error_free(error);
            relay.Post([generation = relay.generation, text](Conductor& conductor) {
                conductor.OnCreateFailure(generation, text);
            });
        }
        // Releases the reference made by DescriptionPromise, which the code that emits the signal
        // does not release itself. The reply belongs to the promise, so this has to come last.
        gst_promise_unref(promise);
    }

    static void OnSetDescriptionPromise(GstPromise* promise, gpointer)
    {
        const GstStructure* reply = gst_promise_get_reply(promise);
        GError* error = nullptr;
        if (reply && gst_structure_has_field(reply, "error"))
            gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
        // The result is only logged: a description that webrtcbin refuses does not close the
        // connection from here.
        if (error) {
            WebrtcLog::Info("DummySetSessionDescriptionObserver::OnFailure INVALID_PARAMETER: %s", error->message);
            g_error_free(error);
        } else {
            WebrtcLog::Info("DummySetSessionDescriptionObserver::OnSuccess");
        }
        gst_promise_unref(promise);
    }

    static void OnPadAdded(GstElement* webrtc, GstPad* pad, gpointer data)
    {
        const Relay& relay = **static_cast<RelayRef*>(data);
        // Sink pads requested for sending raise this signal too; only source pads carry received
        // media.
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
            return;
        GstElement* pipeline = GST_ELEMENT(gst_element_get_parent(webrtc));
        if (!pipeline)
            return;
        // Only the loopback partner has this data. For the main webrtcbin it is null, which sends
        // the pad to a fakesink in LinkReceivedPad.
        auto* echo = static_cast<GstElement*>(g_object_get_data(G_OBJECT(webrtc), "echo"));
        const auto rate = guint(GPOINTER_TO_UINT(g_object_get_data(G_OBJECT(webrtc), "rate")));
        LinkReceivedPad(pipeline, pad, echo, rate);
        gst_object_unref(pipeline);
        gchar* name = gst_pad_get_name(pad);
        WebrtcLog::Info("Conductor::OnAddTrack %s", name ? name : "");
        g_free(name);
        if (relay.partner)
            return;
        if (auto queue = relay.queue.lock()) {
            PeerThreadMessage message;
            message.wParam = ADD_REMOTE_TRACK;
            // The message holds a reference of its own to the pad, released by the deleter
            // wherever the message ends, handled or not.
            message.track = std::shared_ptr<void>(gst_object_ref(pad), [](void* p) { gst_object_unref(p); });
            queue->Post(std::move(message));
        }
    }

    static void OnPadRemoved(GstElement*, GstPad* pad, gpointer data)
    {
        const Relay& relay = **static_cast<RelayRef*>(data);
        if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC || relay.partner)
            return;
        gchar* name = gst_pad_get_name(pad);
        WebrtcLog::Info("Conductor::OnRemoveTrack %s", name ? name : "");
        g_free(name);
        if (auto queue = relay.queue.lock()) {
            PeerThreadMessage message;
            message.wParam = REMOVE_REMOTE_TRACK;
            message.track = std::shared_ptr<void>(gst_object_ref(pad), [](void* p) { gst_object_unref(p); });
            queue->Post(std::move(message));
        }
    }

    /**
     * The loopback partner's audio: depay → opusdec → convert/resample → appsink into the echo; all
     * else (the browser's Opus is taken before the jitter buffer): fakesink.
     */
    static void LinkReceivedPad(GstElement* pipeline, GstPad* pad, GstElement* echo, guint rate)
    {
        // A pad may not have negotiated caps yet when it appears; the query then gives what it can
        // carry.
        GstCaps* caps = gst_pad_get_current_caps(pad);
        if (!caps)
            caps = gst_pad_query_caps(pad, nullptr);
        const GstStructure* structure = caps && gst_caps_get_size(caps) > 0 ? gst_caps_get_structure(caps, 0) : nullptr;
        const gchar* media = structure ? gst_structure_get_string(structure, "media") : nullptr;
        const gchar* encoding = structure ? gst_structure_get_string(structure, "encoding-name") : nullptr;
        // Decided before the caps are released below, because both strings point into them.
        const bool opus = g_strcmp0(media, "audio") == 0 && encoding && g_ascii_strcasecmp(encoding, "OPUS") == 0;
        if (caps)
            gst_caps_unref(caps);
        std::vector<GstElement*> chain;
        if (opus && echo)
            // Decoded on the jitter buffer's own thread: a queue would add a thread and a hand-over a packet.
            chain = OpusTakesRate(rate)
                        ? MakeChain(pipeline, {"rtpopusdepay", "opusdec", "capsfilter", "appsink"})
                        : MakeChain(pipeline,
                                    {"rtpopusdepay", "opusdec", "audioconvert", "audioresample", "capsfilter", "appsink"});
        // Also taken when a decoding element is missing. The pad still needs a consumer: pushing
        // into an unlinked pad returns an error to the receiving elements.
        if (chain.empty())
            chain = MakeChain(pipeline, {"fakesink"});
        if (chain.empty())
            return;
        if (chain.size() > 1) {
            GstCaps* pcm = PcmCaps(rate);
            // The capsfilter is the last but one in both decoding chains. It forces the decoder or
            // resampler to the rate that the echo's appsrc declares.
            g_object_set(chain[chain.size() - 2], "caps", pcm, nullptr);
            gst_caps_unref(pcm);
            GstElement* sink = chain.back();
            // Samples are handed on as they arrive instead of at their clock time, and the
            // late-added sink does not make the pipeline wait for its first buffer.
            g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
            GstAppSinkCallbacks callbacks{};
            callbacks.new_sample = OnEchoSample;
            // The callbacks hold a reference to the echo's appsrc, dropped when the sink releases
            // them, so a sample cannot meet a freed element.
            gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, gst_object_ref(echo), gst_object_unref);
        } else {
            g_object_set(chain.front(), "sync", FALSE, "async", FALSE, nullptr);
        }
        // Started before the pad is linked, so that the first packets find elements that accept
        // data.
        for (GstElement* element : chain)
            gst_element_sync_state_with_parent(element);
        GstPad* input = gst_element_get_static_pad(chain.front(), "sink");
        gst_pad_link(pad, input);
        gst_object_unref(input);
    }

    // The ICE state handler is left out for the partner: its events carry no side, so the
    // partner's connecting would be taken for the main connection's and start the audio.
    static void Connect(GstElement* webrtc, const RelayRef& relay, bool iceState)
    {
        g_signal_connect_data(webrtc, "on-ice-candidate", G_CALLBACK(OnIceCandidate), new RelayRef(relay),
                              DeleteRelayClosure, GConnectFlags(0));
        g_signal_connect_data(webrtc, "pad-added", G_CALLBACK(OnPadAdded), new RelayRef(relay), DeleteRelayClosure,
                              GConnectFlags(0));
        g_signal_connect_data(webrtc, "pad-removed", G_CALLBACK(OnPadRemoved), new RelayRef(relay), DeleteRelayClosure,
                              GConnectFlags(0));
        if (iceState)
            g_signal_connect_data(webrtc, "notify::ice-connection-state", G_CALLBACK(OnIceStateChanged),
                                  new RelayRef(relay), DeleteRelayClosure, GConnectFlags(0));
    }

    static GstPromise* DescriptionPromise(const RelayRef& relay)
    {
        return gst_promise_new_with_change_func(OnDescriptionPromise, new RelayRef(relay), DeleteRelayRef);
    }

    // The caller keeps its message: the new description takes over a copy and is freed after the
    // emission. The promise is released by its callback, as in DescriptionPromise.
    static void SetDescription(GstElement* webrtc, const char* signal, GstWebRTCSDPType type, const GstSDPMessage* sdp)
    {
        GstSDPMessage* copy = nullptr;
        gst_sdp_message_copy(sdp, &copy);
        GstWebRTCSessionDescription* description = gst_webrtc_session_description_new(type, copy);
        GstPromise* promise = gst_promise_new_with_change_func(OnSetDescriptionPromise, nullptr, nullptr);
        g_signal_emit_by_name(webrtc, signal, description, promise);
        gst_webrtc_session_description_free(description);
    }
};

namespace {

// Addresses are set for the whole process and read when a webrtcbin is configured, so a change
// reaches only connections made afterwards.
std::mutex g_iceAddressLock;
std::vector<std::string> g_iceAddresses;

} // namespace

void SetIceLocalAddresses(std::vector<std::string> addresses)
{
    std::lock_guard lock(g_iceAddressLock);
    g_iceAddresses = std::move(addresses);
}

// Has to run before the webrtcbin starts, since gathering uses the addresses and port mapping
// choice set here; both callers do so before it leaves the NULL state.
void ConfigureIceAgent(void* webrtcbin)
{
    GstObject* ice = nullptr;
    g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
    if (!ice)
        return;
    // No UPnP port mapping: the ICE library would open SSDP sockets and an HTTP listener on every
    // interface, for each connection, and ask the gateway to map ports; a server needs neither.
    if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent")) {
        GObject* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        if (agent) {
            // Asked for first because setting a property that the object lacks only raises a GLib
            // warning.
            if (g_object_class_find_property(G_OBJECT_GET_CLASS(agent), "upnp"))
                g_object_set(agent, "upnp", FALSE, nullptr);
            g_object_unref(agent);
        }
    }
    std::vector<std::string> addresses;
    {
        // Copied so that the lock is not held while the signal runs code of the ICE library.
        std::lock_guard lock(g_iceAddressLock);
        addresses = g_iceAddresses;
    }
    for (const std::string& address : addresses) {
        gboolean added = FALSE;
        g_signal_emit_by_name(ice, "add-local-ip-address", address.c_str(), &added);
    }
    gst_object_unref(ice);
}

void EnsureMediaLibrary()
{
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

Conductor::Conductor(std::shared_ptr<CPeerThreadQueue> queue, PeerConnectionClient* client, IPeerTextSender& sender)
    : m_queue(std::move(queue)), m_signallingClient(client), m_sender(sender)
{
    // Comes before any other media call, since elements cannot be made in an uninitialized
    // library.
    EnsureMediaLibrary();
    if (m_signallingClient)
        m_signallingClient->RegisterObserver(this);
}

Conductor::~Conductor()
{
    // The media goes first, while the members its teardown uses still exist. Relayed work can no
    // longer reach this object, since its weak references have expired by now.
    ClosePeerConnection();
    if (m_signallingClient)
        m_signallingClient->RegisterObserver(nullptr);
}

void Conductor::HandleThreadMessage(uint32_t wParam, PeerThreadMessage& message)
{
    switch (wParam) {
    case PEER_CONNECTION_CLOSED:
        WebrtcLog::Info("PEER_CONNECTION_CLOSED");
        ClosePeerConnection();
        if (m_signallingClient && m_signallingClient->is_connected())
            m_signallingClient->SendSignOut();
        break;
    case SEND_MESSAGE_TO_PEER:
        WebrtcLog::Info("SEND_MESSAGE_TO_PEER");
        // A message without text comes from OnMessageSent and only asks for the next queued text.
        if (message.text)
            m_outgoing.push_back(std::move(message.text));
        // One text is sent for each message handled, and none while the client is still sending;
        // the rest waits in m_outgoing in its order.
        if (!m_outgoing.empty() && !(m_signallingClient && m_signallingClient->IsSending()))
            SendNextMessage();
        if (!m_media)
            m_peerId = -1;
        break;
    case ADD_REMOTE_TRACK:
    case REMOVE_REMOTE_TRACK:
        // Remote audio reaches the client through the audio device module; video is not rendered.
        message.track.reset();
        break;
    case RECEIVE_MESSAGE_FROM_PEER:
        WebrtcLog::Info("RECEIVE_MESSAGE_FROM_PEER");
        if (message.text)
            m_incoming.push_back(std::move(message.text));
        // Texts are taken from the front, one per message, so they are handled in the order of
        // arrival. All of them count as coming from peer 0.
        if (!m_incoming.empty()) {
            std::unique_ptr<std::string> text = std::move(m_incoming.front());
            m_incoming.pop_front();
            HandlePeerMessage(0, *text);
        }
        break;
    default:
        break;
    }
}

// The queue must not be empty, which the caller checks. The text is removed before sending, so one
// that fails is logged and not tried again.
void Conductor::SendNextMessage()
{
    std::unique_ptr<std::string> text = std::move(m_outgoing.front());
    m_outgoing.pop_front();
    if (m_sender.SendTextToPeer(m_client, *text))
        WebrtcLog::Detail("[WebRTC - %d] Sent Message to Remote Peer", m_client);
    else
        WebrtcLog::Error("[WebRTC - %d] SendMessagetoRemotePeer FAILED", m_client);
}

// Goes through the thread's queue even when called on the peer thread, so that descriptions and
// candidates leave in the order in which they were queued.
void Conductor::QueueMessageToPeer(const std::string& text)
{
    m_queue->PostText(SEND_MESSAGE_TO_PEER, text);
}

void Conductor::HandlePeerMessage(int peerId, const std::string& text)
{
    // The connection is made before the text is read, so that a first offer finds m_media set.
    // After Close none is made any more, and descriptions and candidates are then ignored below.
    if (!m_media && !m_closed) {
        m_peerId = peerId;
        if (!StartPeerConnection()) {
            WebrtcLog::Error("Failed to initialize our PeerConnection instance");
            if (m_signallingClient)
                m_signallingClient->SendSignOut();
            return;
        }
    } else if (m_media && peerId != m_peerId) {
        // While a connection exists, only its own peer is heard; the text is dropped and the
        // connection goes on.
        WebrtcLog::Warning("Received a message from unknown peer while already in a conversation with a different peer.");
        return;
    }

    const SignallingText read = ReadSignallingText(text);
    switch (read.kind) {
    case SignallingText::UNREADABLE:
        if (AllowRefusalLog())
            WebrtcLog::Warning("Received unknown message. %s", PeerTextForLog(text));
        return;
    case SignallingText::LOOPBACK:
        if (m_closed)
            return;
        // The connection made for this text above is replaced. A failure can leave a half-built
        // loopback behind, hence the explicit close.
        if (!StartLoopbackConnection()) {
            WebrtcLog::Error("Failed to initialize our PeerConnection instance");
            ClosePeerConnection();
            if (m_signallingClient)
                m_signallingClient->SendSignOut();
        }
        return;
    case SignallingText::UNKNOWN_TYPE:
        if (AllowRefusalLog())
            WebrtcLog::Error("Unknown SDP type: %s", PeerTextForLog(read.type, 64));
        return;
    case SignallingText::NO_SDP:
        if (AllowRefusalLog())
            WebrtcLog::Warning("Can't parse received session description message.");
        return;
    case SignallingText::DESCRIPTION:
        if (m_media)
            HandleSessionDescription(read.type, read.sdp, text);
        return;
    case SignallingText::INCOMPLETE_CANDIDATE:
        if (AllowRefusalLog())
            WebrtcLog::Warning("Can't parse received message.");
        return;
    case SignallingText::CANDIDATE:
        if (m_media)
            HandleCandidate(read.mid, read.mlineIndex, read.candidate, text);
        return;
    }
}

bool Conductor::AllowRefusalLog()
{
    uint32_t heldBack = 0;
    if (!m_refusalLog.Allow(heldBack))
        return false;
    // The count is of lines suppressed since the last allowed one, reported just before the next
    // line that gets through.
    if (heldBack)
        WebrtcLog::Warning("[WebRTC - %d] %u more lines about refused browser texts held back", m_client, heldBack);
    return true;
}

bool Conductor::AllowReceivedLog()
{
    // Has a limiter of its own, so a run of refused texts does not use up the lines for accepted
    // ones. The suppressed count is not reported.
    uint32_t heldBack = 0;
    return m_receivedLog.Allow(heldBack);
}

void Conductor::HandleSessionDescription(const std::string& type, const std::string& sdp, const std::string& text)
{
    GstSDPMessage* message = nullptr;
    std::string error;
    if (!ParseSessionDescription(sdp, &message, error)) {
        if (AllowRefusalLog())
            WebrtcLog::Warning("Can't parse received session description message. SdpParseError was: %s", error);
        return;
    }
    // Owns the parsed message from here on, so the early return after a failed restart frees it as
    // well.
    std::unique_ptr<GstSDPMessage, decltype(&gst_sdp_message_free)> owned(message, gst_sdp_message_free);
    GstWebRTCSDPType sdpType = GST_WEBRTC_SDP_TYPE_OFFER;
    ParseSdpType(type, sdpType);
    const bool offer = sdpType == GST_WEBRTC_SDP_TYPE_OFFER;
    const std::string ufrag = IceUfrag(message);
    // The same fragment means a renegotiation on the existing connection. For example, offers with
    // fragments A, A and B keep the connection for the second and replace it for the third. An
    // empty fragment or a first offer never restarts it.
    if (offer && m_media->remoteSet && !ufrag.empty() && ufrag != m_media->remoteUfrag) {
        // A reloaded page: new ICE credentials and a new DTLS identity need a connection of their own.
        WebrtcLog::Info("[WebRTC - %d] An offer with new ICE credentials: the connection starts anew", m_client);
        ClosePeerConnection();
        // Closing set the peer to -1; texts from the thread's queue carry peer 0 and would
        // otherwise be refused as coming from an unknown one.
        m_peerId = 0;
        if (!StartPeerConnection()) {
            WebrtcLog::Error("Failed to initialize our PeerConnection instance");
            return;
        }
    }
    if (offer && !m_loopback) {
        // The sender uses the payload number of the browser's offer, because the answer has to
        // refer to the same number. It is added before the answer is created, so that the answer
        // offers sending as well as receiving.
        const int payloadType = OpusPayloadType(message);
        if (payloadType < 0)
            WebrtcLog::Error("Failed to add audio track to PeerConnection: %s", "the offer carries no Opus audio");
        else
            AddLocalTracks(payloadType);
    }
    if (AllowReceivedLog())
        WebrtcLog::Info(" Received session description :%s", PeerTextForLog(text));
    // Replaced with each description, so candidates are checked against the newest one.
    m_media->mids = MediaIds(message);
    ConductorMedia::SetDescription(m_media->webrtc, "set-remote-description", sdpType, message);
    m_media->remoteSet = true;
    m_media->remoteUfrag = ufrag;
    // webrtcbin runs its operations in the order they were queued, so the answer is made after the
    // remote description above has been applied. It arrives in OnDescriptionCreated.
    if (offer)
        g_signal_emit_by_name(m_media->webrtc, "create-answer", nullptr, ConductorMedia::DescriptionPromise(m_media->relay));
}

void Conductor::HandleCandidate(const std::string&, int mlineIndex, const std::string& candidate, const std::string& text)
{
    std::string error;
    if (!CheckCandidate(candidate, error)) {
        if (AllowRefusalLog())
            WebrtcLog::Warning("Can't parse received candidate message. SdpParseError was: %s", error);
        return;
    }
    // A candidate ahead of its description is refused, not kept for later. With one media id, only
    // index 0 passes.
    if (!m_media->remoteSet || mlineIndex < 0 || size_t(mlineIndex) >= m_media->mids.size()) {
        if (AllowRefusalLog())
            WebrtcLog::Warning("Failed to apply the received candidate");
        return;
    }
    g_signal_emit_by_name(m_media->webrtc, "add-ice-candidate", guint(mlineIndex), candidate.c_str());
    if (AllowReceivedLog())
        WebrtcLog::Info(" Received candidate :%s", PeerTextForLog(text));
}

bool Conductor::StartPeerConnection()
{
    // Made first, because CreatePeerConnection registers the audio bridge with it.
    m_audioDeviceModule = FakeAudioCaptureModule::Create(m_client);
    // Looks only for the installed plugin, so that a missing one gets a log line of its own.
    GstElementFactory* factory = gst_element_factory_find("webrtcbin");
    if (!factory) {
        WebrtcLog::Error("Failed to initialize PeerConnectionFactory");
        ClosePeerConnection();
        return false;
    }
    gst_object_unref(factory);
    if (!CreatePeerConnection(true)) {
        WebrtcLog::Error("CreatePeerConnection failed");
        ClosePeerConnection();
        return false;
    }
    // No camera is opened for a browser client: its peer is audio only.
    WebrtcLog::Error("OpenVideoCaptureDevice failed");
    return m_media != nullptr;
}

bool Conductor::CreatePeerConnection(bool)
{
    // DTLS-SRTP cannot be switched off in this media library: every connection keeps it.
    auto media = std::make_unique<Media>();
    // The bridge and the echo data work at the audio device module's rate, so no conversion is
    // needed between them.
    media->rate = FakeAudioCaptureModule::SamplesPerSecond();
    media->pipeline = gst_pipeline_new(nullptr);
    media->webrtc = gst_element_factory_make("webrtcbin", nullptr);
    if (!media->pipeline || !media->webrtc)
        return false;
    // From here on the pipeline owns the webrtcbin. Until the end of this method the local media
    // owns everything, so an early return tears down what was built and leaves m_media unset.
    gst_bin_add(GST_BIN(media->pipeline), media->webrtc);
    g_object_set(media->webrtc, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
    // No ICE server unless one is configured (the library would otherwise use a public one).
    const std::string stun = m_iceServerAddress.rfind("stun:", 0) == 0 ? "stun://" + m_iceServerAddress.substr(5) : "";
    g_object_set(media->webrtc, "stun-server", stun.empty() ? nullptr : stun.c_str(), nullptr);
    ConfigureIceAgent(media->webrtc);
    media->bridge = std::make_shared<CRtpAudioTransport>(m_client, media->rate);
    CRtpAudioTransport::TakeReceivedRtp(media->bridge, media->webrtc);
    g_object_set_data(G_OBJECT(media->webrtc), "rate", GUINT_TO_POINTER(media->rate));

    media->relay = std::make_shared<Relay>();
    media->relay->queue = m_queue;
    // Needs a conductor that is already held by a shared pointer, so this method must not be
    // called from the constructor.
    media->relay->conductor = weak_from_this();
    // A new number for each attempt, even one that fails below, makes events still queued from
    // earlier connections recognizable as stale.
    media->relay->generation = ++m_generation;
    media->relay->client = m_client;
    // The signals and the bus handler are connected before the pipeline starts, so that no early
    // event or error is missed.
    ConductorMedia::Connect(media->webrtc, media->relay, true);

    GstBus* bus = gst_pipeline_get_bus(GST_PIPELINE(media->pipeline));
    gst_bus_set_sync_handler(bus, LogBusMessage, GINT_TO_POINTER(m_client), nullptr);
    gst_object_unref(bus);
    if (gst_element_set_state(media->pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return false;
    m_media = std::move(media);
    m_connected.store(false, std::memory_order_release);
    m_connectionCount.fetch_add(1, std::memory_order_acq_rel);
    // Registered only once the media is kept in m_media, since the module gets a plain pointer;
    // ClosePeerConnection takes it back.
    if (m_audioDeviceModule)
        m_audioDeviceModule->RegisterAudioCallback(m_media->bridge.get());
    return true;
}

void Conductor::AddLocalTracks(int opusPayloadType)
{
    // One send branch per connection: later offers on it keep the first payload type.
    if (!m_media || m_media->hasSender)
        return;
    if (!m_media->bridge->StartSending(m_media->webrtc, opusPayloadType)) {
        WebrtcLog::Error("Failed to add audio track to PeerConnection: %s", "the send pad cannot be linked");
        return;
    }
    m_media->hasSender = true;
}

bool Conductor::StartLoopbackConnection()
{
    ClosePeerConnection();
    // Set after the close, which clears it, and before any event arrives, so that descriptions and
    // candidates go to the partner instead of the browser.
    m_loopback = true;
    m_peerId = 0;
    m_audioDeviceModule = FakeAudioCaptureModule::Create(m_client);
    if (!CreatePeerConnection(false))
        return false;
    constexpr int kPayloadType = 111;
    // The sender has to exist before the offer is requested at the end, or the offer would have no
    // audio section.
    AddLocalTracks(kPayloadType);
    // The partner stands for the looped connection: it sends back what it receives.
    GstElement* partner = gst_element_factory_make("webrtcbin", nullptr);
    if (!partner)
        return false;
    gst_bin_add(GST_BIN(m_media->pipeline), partner);
    g_object_set(partner, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, "stun-server", nullptr, nullptr);
    ConfigureIceAgent(partner);
    constexpr uint32_t kPartnerRate = 48000;
    // Stamps on arrival, because OnEchoSample clears the timestamps of the buffers it pushes.
    GstElement* echoSource = AddSendBranch(m_media->pipeline, partner, kPayloadType, kPartnerRate, true);
    if (!echoSource)
        return false;
    // The partner holds its own reference to the appsrc, for OnPadAdded to find; it is dropped
    // with the partner.
    g_object_set_data_full(G_OBJECT(partner), "echo", gst_object_ref(echoSource), gst_object_unref);
    g_object_set_data(G_OBJECT(partner), "rate", GUINT_TO_POINTER(kPartnerRate));
    m_media->partner = partner;
    // A copy with the same generation, so that both sides become stale together; only the partner
    // flag differs.
    m_media->partnerRelay = std::make_shared<Relay>(*m_media->relay);
    m_media->partnerRelay->partner = true;
    ConductorMedia::Connect(partner, m_media->partnerRelay, false);
    // Connected first and started last, since the pipeline around it is already playing. The offer
    // requested next is carried on in OnDescriptionCreated.
    gst_element_sync_state_with_parent(partner);
    g_signal_emit_by_name(m_media->webrtc, "create-offer", nullptr, ConductorMedia::DescriptionPromise(m_media->relay));
    return m_media != nullptr;
}

void Conductor::Close()
{
    // Set first and not cleared again in this code, so that no later text opens a new connection.
    m_closed = true;
    ClosePeerConnection();
}

// Can be called at any time, also with nothing open or after a half-made start. The audio is
// stopped and the bridge unregistered before the media is released, because the module's plain
// pointer would otherwise outlive the bridge.
void Conductor::ClosePeerConnection()
{
    if (m_audioDeviceModule) {
        m_audioDeviceModule->StopPlayout();
        m_audioDeviceModule->StopRecording();
        m_audioDeviceModule->RegisterAudioCallback(nullptr);
    }
    // Blocks the calling thread while the media's destructor waits for queued operations and stops
    // the pipeline.
    m_media.reset();
    m_connected.store(false, std::memory_order_release);
    m_peerId = -1;
    m_loopback = false;
}

void Conductor::OnIceCandidate(uint64_t generation, bool partner, unsigned mlineIndex, const std::string& candidate)
{
    // The generation check is needed beside the null check: after a restart m_media is set again,
    // but for another connection.
    if (!m_media || generation != m_generation)
        return;
    WebrtcLog::Info("Conductor::OnIceCandidate %u", mlineIndex);
    if (m_loopback) {
        // In loopback each side's candidates go straight to the other side and nothing is sent to
        // the browser.
        GstElement* other = partner ? m_media->webrtc : m_media->partner;
        if (other)
            g_signal_emit_by_name(other, "add-ice-candidate", guint(mlineIndex), candidate.c_str());
        else
            WebrtcLog::Warning("Failed to apply the received candidate");
        return;
    }
    // An index without a known media id is named by its number: with the single id "audio", index
    // 0 gives "audio" and index 1 gives "1".
    const std::string mid = mlineIndex < m_media->mids.size() ? m_media->mids[mlineIndex] : std::to_string(mlineIndex);
    const std::string text = WriteSignallingText({{"sdpMid", mid}, {"candidate", candidate}}, "sdpMLineIndex", int(mlineIndex));
    if (text.empty()) {
        WebrtcLog::Error("Failed to serialize candidate");
        return;
    }
    QueueMessageToPeer(text);
}

void Conductor::OnDescriptionCreated(uint64_t generation, bool partner, std::shared_ptr<void> owned)
{
    if (!m_media || generation != m_generation)
        return;
    auto* description = static_cast<GstWebRTCSessionDescription*>(owned.get());
    if (m_loopback) {
        if (!partner) {
            // Our offer: applied here and at the partner, which answers it.
            ConductorMedia::SetDescription(m_media->webrtc, "set-local-description", description->type, description->sdp);
            // No remote offer sets the ids in loopback, so they come from our own; HandleCandidate
            // checks against them.
            m_media->mids = MediaIds(description->sdp);
            ConductorMedia::SetDescription(m_media->partner, "set-remote-description", description->type, description->sdp);
            g_signal_emit_by_name(m_media->partner, "create-answer", nullptr,
                                  ConductorMedia::DescriptionPromise(m_media->partnerRelay));
        } else {
            // The partner's answer ends the exchange: it is local at the partner and remote here,
            // the reverse of the offer.
            ConductorMedia::SetDescription(m_media->partner, "set-local-description", description->type, description->sdp);
            ConductorMedia::SetDescription(m_media->webrtc, "set-remote-description", description->type, description->sdp);
            m_media->remoteSet = true;
        }
        return;
    }
    gchar* sdp = gst_sdp_message_as_text(description->sdp);
    const std::string text =
        WriteSignallingText({{"type", gst_webrtc_sdp_type_to_string(description->type)}, {"sdp", sdp ? sdp : ""}});
    g_free(sdp);
    // Queued before the description is applied, so that it leaves ahead of every candidate.
    if (!text.empty())
        QueueMessageToPeer(text);
    ConductorMedia::SetDescription(m_media->webrtc, "set-local-description", description->type, description->sdp);
}

void Conductor::OnCreateFailure(uint64_t generation, const std::string& error)
{
    // Only logged; the connection stays, and a later offer can try again on it.
    if (generation == m_generation)
        WebrtcLog::Error("%s", error);
}

void Conductor::OnIceConnectionState(uint64_t generation, int state)
{
    if (!m_media || generation != m_generation)
        return;
    const bool connected =
        state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED;
    // ICE can report connected and then completed; the flag lets only the first of them start the
    // audio. It is cleared when the connection is closed or made anew, not by a later state.
    if (connected && !m_connected.load(std::memory_order_acquire)) {
        WebrtcLog::Info("[WebRTC - %d] ICE connected: audio flows", m_client);
        m_connected.store(true, std::memory_order_release);
        if (m_audioDeviceModule) {
            m_audioDeviceModule->InitPlayout();
            m_audioDeviceModule->StartPlayout();
            m_audioDeviceModule->InitRecording();
            m_audioDeviceModule->StartRecording();
        }
    } else if (state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED) {
        WebrtcLog::Warning("[WebRTC - %d] ***WARNING*** ICE failed", m_client);
    }
}

void Conductor::OnSignedIn()
{
    WebrtcLog::Info("Conductor::OnSignedIn");
}

void Conductor::OnDisconnected()
{
    WebrtcLog::Info("Conductor::OnDisconnected");
    ClosePeerConnection();
}

void Conductor::OnPeerConnected(int id, const std::string& name)
{
    WebrtcLog::Info("Conductor::OnPeerConnected");
    WebrtcLog::Info("Peer %d (%s) connected", id, name);
}

void Conductor::OnPeerDisconnected(int id)
{
    WebrtcLog::Info("Conductor::OnPeerDisconnected");
    if (id == m_peerId) {
        WebrtcLog::Info("Our peer disconnected");
        // Posted instead of closed here, so that it takes the same path as any other closing,
        // which also signs out.
        PeerThreadMessage message;
        message.wParam = PEER_CONNECTION_CLOSED;
        m_queue->Post(std::move(message));
    }
    WebrtcLog::Info("Peer %d disconnected", id);
}

void Conductor::OnMessageFromPeer(int peerId, const std::string& message)
{
    HandlePeerMessage(peerId, message);
}

void Conductor::OnMessageSent(int)
{
    // Carries no text: it only makes the peer thread send the next waiting one, which keeps the
    // outgoing queue moving.
    PeerThreadMessage message;
    message.wParam = SEND_MESSAGE_TO_PEER;
    m_queue->Post(std::move(message));
}

void Conductor::OnServerConnectionFailure()
{
    WebrtcLog::Error("Failed to connect to %s", m_serverName);
}
