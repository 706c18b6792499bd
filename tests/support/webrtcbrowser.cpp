/*
 * Plays a browser's part in a WebRTC call with a GStreamer pipeline around webrtcbin. Start builds
 * the pipeline and asks for an offer; the callbacks then send the offer and the local candidates
 * out as JSON texts, while Receive feeds the server's answer and candidates back in. Once media
 * flows, a decoding branch is added for the incoming stream and its samples pile up for the test
 * to read. Callbacks run on GStreamer's threads, so the samples, media IDs and user fragment are
 * shared under one lock, and the connected flag is atomic.
 */
#include "support/webrtcbrowser.h"

#include "hallisto/media/webrtc/conductor.h"
#include "platform/clock.h"

#define GST_USE_UNSTABLE_API
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <json/json.h>

#include <algorithm>

// Keeps GStreamer's types out of the header. Only the pipeline reference is owned; webrtc is
// borrowed and valid as long as the pipeline lives.
struct WebrtcTestBrowser::Pipeline {
    GstElement* pipeline = nullptr;
    GstElement* webrtc = nullptr;
};

// Static functions fit GStreamer's C callbacks, with the browser passed as user data; as a friend,
// the struct reaches the browser's private members.
struct WebrtcTestBrowserCallbacks {
    static void OnIceCandidate(GstElement* webrtc, guint mline, gchar* candidate, gpointer self);
    static void OnPadAdded(GstElement* webrtc, GstPad* pad, gpointer self);
    static void OnIceState(GstElement* webrtc, GParamSpec* property, gpointer self);
    static void OnOfferCreated(GstPromise* promise, gpointer self);
    static GstFlowReturn OnSample(GstAppSink* sink, gpointer self);
};
using Callbacks = WebrtcTestBrowserCallbacks;

WebrtcTestBrowser::WebrtcTestBrowser(double toneHz) : m_toneHz(toneHz)
{
    EnsureMediaLibrary();
}

WebrtcTestBrowser::~WebrtcTestBrowser()
{
    if (m_pipeline) {
        // Elements must be in the NULL state before their last reference goes. The change also
        // stops the streaming threads, whose callbacks hold a raw pointer to this object.
        gst_element_set_state(m_pipeline->pipeline, GST_STATE_NULL);
        gst_object_unref(m_pipeline->pipeline);
        delete m_pipeline;
    }
}

bool WebrtcTestBrowser::Start(std::function<void(const std::string&)> send)
{
    // Stored before the pipeline starts, because the offer and candidate callbacks call it from
    // other threads.
    m_send = std::move(send);
    // Opus as pages offer it: "opus/48000/2" (gateways that mix refuse an rtpmap without the channels).
    // The stream's source is named in the offer, as pages do (gateways drop packets of an unnamed one).
    const std::string ssrc = std::to_string(g_random_int_range(1, G_MAXINT32));
    // The same ssrc goes to the payloader and the caps: the packets carry the first, the offer is
    // made from the second, and the two must agree.
    const std::string description =
        "webrtcbin name=webrtc bundle-policy=max-bundle "
        "audiotestsrc name=tone is-live=true samplesperbuffer=480 wave=square volume=0.3 freq=" +
        std::to_string(m_toneHz) +
        " ! audioconvert ! audioresample ! opusenc ! rtpopuspay pt=111 ssrc=" + ssrc + " ! "
        "application/x-rtp,media=audio,encoding-name=OPUS,payload=111,clock-rate=48000,encoding-params=(string)2,ssrc=(uint)" +
        ssrc + " ! webrtc.";
    GError* error = nullptr;
    GstElement* pipeline = gst_parse_launch(description.c_str(), &error);
    if (error) {
        g_error_free(error);
        // The parser can return a partly built pipeline together with an error, so it is released
        // here too.
        if (pipeline)
            gst_object_unref(pipeline);
        return false;
    }
    m_pipeline = new Pipeline{pipeline, gst_bin_get_by_name(GST_BIN(pipeline), "webrtc")};
    gst_object_unref(m_pipeline->webrtc); // the pipeline keeps it
    g_object_set(m_pipeline->webrtc, "stun-server", nullptr, nullptr);
    // A negative value means that no latency was set and leaves webrtcbin's default.
    if (m_receiveLatencyMs >= 0)
        g_object_set(m_pipeline->webrtc, "latency", guint(m_receiveLatencyMs), nullptr);
    ConfigureIceAgent(m_pipeline->webrtc);
    // The signals are connected before the pipeline plays, so that no candidate, pad or state
    // change is missed.
    g_signal_connect(m_pipeline->webrtc, "on-ice-candidate", G_CALLBACK(Callbacks::OnIceCandidate), this);
    g_signal_connect(m_pipeline->webrtc, "pad-added", G_CALLBACK(Callbacks::OnPadAdded), this);
    g_signal_connect(m_pipeline->webrtc, "notify::ice-connection-state", G_CALLBACK(Callbacks::OnIceState), this);
    if (gst_element_set_state(pipeline, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return false;
    // The offer is made asynchronously: Start may return true before it exists. The callback
    // releases the promise.
    GstPromise* promise =
        gst_promise_new_with_change_func(Callbacks::OnOfferCreated, this, nullptr);
    g_signal_emit_by_name(m_pipeline->webrtc, "create-offer", nullptr, promise);
    return true;
}

void WebrtcTestBrowserCallbacks::OnOfferCreated(GstPromise* promise, gpointer selfPointer)
{
    auto* self = static_cast<WebrtcTestBrowser*>(selfPointer);
    const GstStructure* reply = gst_promise_get_reply(promise);
    GstWebRTCSessionDescription* offer = nullptr;
    // This fetches a copy of the offer, which outlives the promise released next and is freed at
    // the end.
    if (reply)
        gst_structure_get(reply, "offer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &offer, nullptr);
    gst_promise_unref(promise);
    if (!offer)
        return;
    {
        // The lock covers only the media IDs and user fragment. It is released before m_send runs,
        // so the receiver of the text may call Ufrag or ReceivedAudio without a deadlock. The IDs
        // must be stored before the local description is set, since the candidates that follow
        // look them up.
        std::lock_guard lock(self->m_lock);
        for (guint i = 0; i < gst_sdp_message_medias_len(offer->sdp); ++i) {
            const GstSDPMedia* media = gst_sdp_message_get_media(offer->sdp, i);
            const gchar* mid = gst_sdp_media_get_attribute_val(media, "mid");
            self->m_mids.push_back(mid ? mid : "");
            // Only the first fragment is kept; with max-bundle the media share one transport.
            if (const gchar* ufrag = gst_sdp_media_get_attribute_val(media, "ice-ufrag"); ufrag && self->m_ufrag.empty())
                self->m_ufrag = ufrag;
        }
    }
    // The offer leaves before the candidates that applying it starts gathering, as a page sends it.
    gchar* sdp = gst_sdp_message_as_text(offer->sdp);
    Json::Value json(Json::objectValue);
    json["type"] = "offer";
    json["sdp"] = sdp;
    g_free(sdp);
    self->m_send(Json::FastWriter().write(json));
    g_signal_emit_by_name(self->m_pipeline->webrtc, "set-local-description", offer, nullptr);
    gst_webrtc_session_description_free(offer);
}

void WebrtcTestBrowserCallbacks::OnIceCandidate(GstElement*, guint mline, gchar* candidate, gpointer selfPointer)
{
    auto* self = static_cast<WebrtcTestBrowser*>(selfPointer);
    Json::Value json(Json::objectValue);
    {
        std::lock_guard lock(self->m_lock);
        // A line index beyond the stored IDs is sent as its number, so index 1 with one stored ID
        // gives "1".
        json["sdpMid"] = mline < self->m_mids.size() ? self->m_mids[mline] : std::to_string(mline);
    }
    json["sdpMLineIndex"] = int(mline);
    json["candidate"] = candidate;
    self->m_send(Json::FastWriter().write(json));
}

void WebrtcTestBrowserCallbacks::OnIceState(GstElement* webrtc, GParamSpec*, gpointer selfPointer)
{
    auto* self = static_cast<WebrtcTestBrowser*>(selfPointer);
    GstWebRTCICEConnectionState state = GST_WEBRTC_ICE_CONNECTION_STATE_NEW;
    g_object_get(webrtc, "ice-connection-state", &state, nullptr);
    // Both states count, as ICE may move on to completed before the state is read. The flag is
    // never cleared, so it means that ICE has connected at some time.
    if (state == GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED || state == GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED)
        self->m_connected = true;
}

void WebrtcTestBrowserCallbacks::OnPadAdded(GstElement*, GstPad* pad, gpointer selfPointer)
{
    auto* self = static_cast<WebrtcTestBrowser*>(selfPointer);
    // webrtcbin also reports its sink pad for the outgoing tone; only source pads carry received
    // media.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC)
        return;
    // TRUE exposes the queue's open input as the bin's own "sink" pad, which is linked below. The
    // caps fix the format that OnSample and kReceiveRate count on, and sync=false hands samples
    // over as soon as they are decoded.
    GstElement* bin = gst_parse_bin_from_description(
        "queue ! rtpopusdepay ! opusdec ! audioconvert ! audioresample ! "
        "audio/x-raw,format=S16LE,rate=48000,channels=1 ! appsink name=heard sync=false",
        TRUE, nullptr);
    if (!bin)
        return;
    GstElement* sink = gst_bin_get_by_name(GST_BIN(bin), "heard");
    GstAppSinkCallbacks callbacks{};
    callbacks.new_sample = OnSample;
    gst_app_sink_set_callbacks(GST_APP_SINK(sink), &callbacks, self, nullptr);
    gst_object_unref(sink);
    gst_bin_add(GST_BIN(self->m_pipeline->pipeline), bin);
    // A bin added to a playing pipeline does not start by itself; it must be running before the
    // link lets packets in, or its pads would refuse them.
    gst_element_sync_state_with_parent(bin);
    GstPad* input = gst_element_get_static_pad(bin, "sink");
    gst_pad_link(pad, input);
    gst_object_unref(input);
}

GstFlowReturn WebrtcTestBrowserCallbacks::OnSample(GstAppSink* sink, gpointer selfPointer)
{
    auto* self = static_cast<WebrtcTestBrowser*>(selfPointer);
    GstSample* sample = gst_app_sink_pull_sample(sink);
    // No sample comes once the stream has ended or the sink is stopping.
    if (!sample)
        return GST_FLOW_EOS;
    GstMapInfo map;
    GstBuffer* buffer = gst_sample_get_buffer(sample);
    if (buffer && gst_buffer_map(buffer, &map, GST_MAP_READ)) {
        const auto* samples = reinterpret_cast<const int16_t*>(map.data);
        std::lock_guard lock(self->m_lock);
        // Two bytes make one mono sample: a 20 ms buffer of 1920 bytes adds 960.
        self->m_received.insert(self->m_received.end(), samples, samples + map.size / 2);
        gst_buffer_unmap(buffer, &map);
    }
    gst_sample_unref(sample);
    return GST_FLOW_OK;
}

void WebrtcTestBrowser::SetToneVolume(double volume)
{
    if (!m_pipeline)
        return;
    GstElement* tone = gst_bin_get_by_name(GST_BIN(m_pipeline->pipeline), "tone");
    if (!tone)
        return;
    // The source takes the new volume while playing, so no restart is needed. Before Start there
    // is no pipeline and the call does nothing.
    g_object_set(tone, "volume", volume, nullptr);
    gst_object_unref(tone);
}

// Tells the texts apart by content: a type of "answer" sets the remote description, a "candidate"
// member adds a candidate, and other texts are ignored, as is anything before Start.
void WebrtcTestBrowser::Receive(const std::string& text)
{
    Json::Value json;
    if (!Json::Reader().parse(text, json) || !json.isObject() || !m_pipeline)
        return;
    if (json["type"].asString() == "answer") {
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(json["sdp"].asCString(), &sdp);
        // The description takes over the parsed SDP, so freeing the answer frees both.
        GstWebRTCSessionDescription* answer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_ANSWER, sdp);
        g_signal_emit_by_name(m_pipeline->webrtc, "set-remote-description", answer, nullptr);
        gst_webrtc_session_description_free(answer);
    } else if (json.isMember("candidate")) {
        g_signal_emit_by_name(m_pipeline->webrtc, "add-ice-candidate", guint(json["sdpMLineIndex"].asUInt()),
                              json["candidate"].asCString());
    }
}

bool WebrtcTestBrowser::WaitConnected(int boundMs) const
{
    const uint64_t end = MonotonicMs64() + uint64_t(boundMs);
    // The flag is checked before the time, so a bound of 0 still succeeds when ICE is already
    // connected.
    while (!m_connected.load()) {
        if (MonotonicMs64() >= end)
            return false;
        SleepMs(10);
    }
    return true;
}

std::vector<int16_t> WebrtcTestBrowser::ReceivedAudio(int ms) const
{
    std::lock_guard lock(m_lock);
    // 48 samples make a millisecond: 100 ms asks for 4800, and if only 960 have arrived, those 960
    // are returned.
    const size_t count = std::min(m_received.size(), size_t(kReceiveRate / 1000 * ms));
    return std::vector<int16_t>(m_received.end() - std::ptrdiff_t(count), m_received.end());
}

// The store only grows, so the difference of two calls is what arrived in between.
size_t WebrtcTestBrowser::ReceivedSamples() const
{
    std::lock_guard lock(m_lock);
    return m_received.size();
}

// Empty until the offer has been made.
std::string WebrtcTestBrowser::Ufrag() const
{
    std::lock_guard lock(m_lock);
    return m_ufrag;
}
