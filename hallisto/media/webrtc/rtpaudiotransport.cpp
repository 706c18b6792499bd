/*
 * Carries a browser client's audio between a webrtcbin and an audio interface that pulls play
 * samples and delivers recorded ones. Inbound, a pad probe ahead of each jitter buffer moves the
 * Opus packets to a reorder buffer, and NeedMorePlayData has them decoded, concealed and resampled
 * on demand. Outbound, RecordedDataIsAvailable gathers 20 ms of samples, which SendPending encodes
 * and pushes as RTP from the pad made by StartSending. One lock guards the reorder buffer, another
 * the sending state; atomics carry the payload type, the connection state and the sign that audio
 * has arrived.
 */
#include "hallisto/media/webrtc/rtpaudiotransport.h"

#include "common/samplerateconverter.h"
#include "hallisto/media/webrtc/webrtclog.h"
#include "platform/clock.h"

#define GST_USE_UNSTABLE_API
#include <gst/gst.h>
#include <gst/rtp/gstrtpbuffer.h>
#include <gst/webrtc/webrtc.h>

#include <algorithm>
#include <array>
#include <cstring>

namespace {

constexpr uint64_t kShortNoticeIntervalMs = 5000;
constexpr uint32_t kRtpClockRate = 48000; // Opus's RTP clock, whatever the coded rate
constexpr uint32_t kPacketMs = 20;
constexpr GstClockTime kFrameDuration = 10 * GST_MSECOND;

// The rates the Opus codec works at; for another, such as 44100, the constructor codes at 48000
// and sets up converters both ways.
bool OpusTakesRate(uint32_t rate)
{
    return rate == 8000 || rate == 12000 || rate == 16000 || rate == 24000 || rate == 48000;
}

using TransportRef = std::shared_ptr<CRtpAudioTransport>;

// GLib user data is a single pointer, so each callback owns a heap copy of the shared pointer;
// deleting the copy gives up its share of the transport.
void DeleteTransportRef(gpointer data)
{
    delete static_cast<TransportRef*>(data);
}

void DeleteTransportClosure(gpointer data, GClosure*)
{
    DeleteTransportRef(data);
}

/** A converter's block may come out a sample short or long of its exact length: the last sample is held or cut. */
size_t FitLength(std::vector<int16_t>& samples, size_t have, size_t wanted)
{
    // Cutting needs no work, since the caller uses only the returned count. With 881 samples made
    // and 882 wanted, index 881 repeats index 880; with none made, the block is zeros.
    if (samples.size() < wanted)
        samples.resize(wanted);
    if (have < wanted)
        std::fill(samples.begin() + std::ptrdiff_t(have), samples.begin() + std::ptrdiff_t(wanted), have ? samples[have - 1] : 0);
    return wanted;
}

} // namespace

struct RtpAudioTransportCallbacks {
    static GstPadProbeReturn OnJitterBufferInput(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        CRtpAudioTransport& transport = **static_cast<TransportRef*>(data);
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
            return transport.OnReceivedRtp(GST_PAD_PROBE_INFO_BUFFER(info)) ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
        GstBufferList* list = GST_PAD_PROBE_INFO_BUFFER_LIST(info);
        bool taken = false;
        // The call stands before the || so that it runs for each packet of the list; the other way
        // round, the first Opus packet would keep the later ones from being stored.
        for (guint i = 0; list && i < gst_buffer_list_length(list); ++i)
            taken = transport.OnReceivedRtp(gst_buffer_list_get(list, i)) || taken;
        return taken ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    }

    static void OnNewJitterBuffer(GstElement*, GstElement* jitterBuffer, guint, guint, gpointer data)
    {
        GstPad* input = gst_element_get_static_pad(jitterBuffer, "sink");
        if (!input)
            return;
        // The probe's own reference keeps the transport alive until the probe is removed, when
        // DeleteTransportRef frees it.
        gst_pad_add_probe(input, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                          OnJitterBufferInput, new TransportRef(*static_cast<TransportRef*>(data)), DeleteTransportRef);
        gst_object_unref(input);
    }

    static void OnConnectionState(GstElement* webrtc, GParamSpec*, gpointer data)
    {
        GstWebRTCPeerConnectionState state = GST_WEBRTC_PEER_CONNECTION_STATE_NEW;
        g_object_get(webrtc, "connection-state", &state, nullptr);
        const bool connected = state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED;
        if (connected)
            BypassReceiveQueues(webrtc);
        (*static_cast<TransportRef*>(data))->SetConnected(connected);
    }

    /**
     * A packet that reaches an empty receive queue once the transport passes data goes on to the
     * decrypter on the thread that read it from the socket: the queue's thread would otherwise
     * wake for every packet. While the transport blocks (ICE not or no longer connected), or the
     * queue still holds packets, the queue takes it as before.
     */
    static GstPadProbeReturn OnReceiveQueueInput(GstPad*, GstPadProbeInfo* info, gpointer data)
    {
        auto* queue = static_cast<GstElement*>(data);
        // The starting values are ones that refuse the bypass, so a property that could not be
        // read leaves the packet to the queue. Leaky 0 is a queue that does not drop; an empty one
        // has no earlier packet to overtake.
        gint leaky = -1;
        guint queued = 1;
        g_object_get(queue, "leaky", &leaky, "current-level-buffers", &queued, nullptr);
        if (leaky != 0 || queued != 0)
            return GST_PAD_PROBE_OK;
        GstPad* output = gst_element_get_static_pad(queue, "src");
        GstPad* next = output && !GST_PAD_IS_BLOCKED(output) ? gst_pad_get_peer(output) : nullptr;
        if (output)
            gst_object_unref(output);
        GstEvent* segment = next ? gst_pad_get_sticky_event(next, GST_EVENT_SEGMENT, 0) : nullptr;
        if (!segment) {
            // The queue has not yet passed on the stream's events: the packet follows them through it.
            if (next)
                gst_object_unref(next);
            return GST_PAD_PROBE_OK;
        }
        gst_event_unref(segment);
        GstFlowReturn flow = GST_FLOW_OK;
        if (info->type & GST_PAD_PROBE_TYPE_BUFFER)
            flow = gst_pad_chain(next, GST_PAD_PROBE_INFO_BUFFER(info));
        else
            flow = gst_pad_chain_list(next, GST_PAD_PROBE_INFO_BUFFER_LIST(info));
        gst_object_unref(next);
        // gst_pad_chain has taken over the buffer, so the pointer is cleared and the answer is
        // HANDLED: GStreamer must neither forward nor free it again.
        info->data = nullptr;
        // Only a stop is the reader's business; a packet the decrypter refused costs the stream nothing more.
        GST_PAD_PROBE_INFO_FLOW_RETURN(info) = flow == GST_FLOW_FLUSHING ? flow : GST_FLOW_OK;
        return GST_PAD_PROBE_HANDLED;
    }

    /** Sets the bypass on each receive queue of the webrtcbin's transports, once. */
    static void BypassReceiveQueues(GstElement* webrtc)
    {
        // The mark stays on the queue, so neither a return to the connected state nor an iterator
        // that starts over after a resync gives it a second probe.
        static const GQuark kBypassed = g_quark_from_static_string("hallisto-receive-bypass");
        GstIterator* elements = gst_bin_iterate_recurse(GST_BIN(webrtc));
        GValue item = G_VALUE_INIT;
        bool done = false;
        while (!done) {
            switch (gst_iterator_next(elements, &item)) {
            case GST_ITERATOR_OK: {
                auto* element = GST_ELEMENT(g_value_get_object(&item));
                GstElementFactory* factory = gst_element_get_factory(element);
                GstObject* parent = gst_object_get_parent(GST_OBJECT(element));
                // The queues are told by their factory name and the type name of the bin around
                // them, which is internal to GStreamer. If either differs, no probe is set and
                // packets keep going through the queue.
                const bool receiveQueue = factory && std::strcmp(GST_OBJECT_NAME(factory), "queue") == 0 && parent &&
                                          std::strcmp(G_OBJECT_TYPE_NAME(parent), "TransportReceiveBin") == 0;
                if (parent)
                    gst_object_unref(parent);
                if (receiveQueue && !g_object_get_qdata(G_OBJECT(element), kBypassed)) {
                    g_object_set_qdata(G_OBJECT(element), kBypassed, GINT_TO_POINTER(1));
                    if (GstPad* input = gst_element_get_static_pad(element, "sink")) {
                        // The probe lives on the queue's own pad: the queue outlives it.
                        gst_pad_add_probe(input, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
                                          OnReceiveQueueInput, element, nullptr);
                        gst_object_unref(input);
                    }
                }
                g_value_reset(&item);
                break;
            }
            case GST_ITERATOR_RESYNC:
                gst_iterator_resync(elements);
                break;
            default:
                done = true;
                break;
            }
        }
        g_value_unset(&item);
        gst_iterator_free(elements);
    }
};

// Sizes the buffers for the longest Opus packet at the coded rate, with 8 spare output samples for
// a converter block that runs long. At a rate of 44100 the codec runs at 48000, and the
// concealment length starts at 48000 / 50 = 960 samples, or 20 ms. SSRC, sequence number and
// timestamp start at random values, as RTP asks.
CRtpAudioTransport::CRtpAudioTransport(int16_t client, uint32_t rate)
    : m_client(client), m_rate(rate), m_codecRate(OpusTakesRate(rate) ? rate : 48000), m_decoder(m_codecRate),
      m_packet(CRtpReorderBuffer::kMaxPayloadBytes),
      m_decodeBuffer(size_t(CWebrtcOpusDecoder::kMaxPacketSamples) * m_codecRate / 48000),
      m_decoded(m_decodeBuffer.size() * rate / m_codecRate + 8), m_lastPacketSamples(int(m_codecRate / 50)),
      m_encoder(m_codecRate), m_ssrc(g_random_int()), m_sequence(uint16_t(g_random_int())), m_timestamp(g_random_int())
{
    if (m_codecRate != rate) {
        m_fromCodecRate = std::make_unique<CSampleRateConverter>(CSampleRateConverter::MODE_16BIT,
                                                                 double(rate) / m_codecRate, int(m_decodeBuffer.size()));
        m_toCodecRate = std::make_unique<CSampleRateConverter>(CSampleRateConverter::MODE_16BIT,
                                                               double(m_codecRate) / rate, int(rate / 50));
    }
    m_pending.reserve(rate / 50);
}

// The pad belongs to no element, so the transport unlinks and stops it itself before giving up its
// reference.
CRtpAudioTransport::~CRtpAudioTransport()
{
    if (!m_pad)
        return;
    if (GstPad* peer = gst_pad_get_peer(m_pad)) {
        gst_pad_unlink(m_pad, peer);
        gst_object_unref(peer);
    }
    gst_pad_set_active(m_pad, FALSE);
    gst_object_unref(m_pad);
}

// Each connection holds its own reference, so the transport lives at least as long as they do. The
// new-jitterbuffer signal fires only for buffers made later, so this has to run before the
// browser's RTP arrives.
void CRtpAudioTransport::TakeReceivedRtp(const std::shared_ptr<CRtpAudioTransport>& transport, GstElement* webrtc)
{
    g_signal_connect_data(webrtc, "notify::connection-state", G_CALLBACK(RtpAudioTransportCallbacks::OnConnectionState),
                          new TransportRef(transport), DeleteTransportClosure, GConnectFlags(0));
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc), "rtpbin");
    if (!rtpbin) {
        WebrtcLog::Error("[WebRTC - %d] ***ERROR*** The media library has no RTP bin: the browser is not heard", transport->m_client);
        return;
    }
    g_signal_connect_data(rtpbin, "new-jitterbuffer", G_CALLBACK(RtpAudioTransportCallbacks::OnNewJitterBuffer),
                          new TransportRef(transport), DeleteTransportClosure, GConnectFlags(0));
    gst_object_unref(rtpbin);
}

// Requests a sink pad on the webrtcbin, links a bare source pad to it and sends the stream's
// opening events. On false m_pad stays as it was, and while it is null RecordedDataIsAvailable
// discards the audio. The payload type is stored first because OnReceivedRtp picks the browser's
// Opus by the same number.
bool CRtpAudioTransport::StartSending(GstElement* webrtc, int payloadType)
{
    m_payloadType.store(payloadType, std::memory_order_release);
    GstPad* sink = gst_element_request_pad_simple(webrtc, "sink_%u");
    if (!sink)
        return false;
    GstPad* pad = gst_pad_new("rtp_src", GST_PAD_SRC);
    gst_object_ref_sink(pad);
    const bool linked = gst_pad_set_active(pad, TRUE) && gst_pad_link(pad, sink) == GST_PAD_LINK_OK;
    gst_object_unref(sink);
    if (!linked) {
        gst_pad_set_active(pad, FALSE);
        gst_object_unref(pad);
        return false;
    }
    // The stream's events ahead of its packets; the webrtcbin answers with the SSRC of these caps.
    gchar* streamId = g_strdup_printf("hallisto-audio-%d-%08x", m_client, m_ssrc);
    GstEvent* start = gst_event_new_stream_start(streamId);
    g_free(streamId);
    gst_event_set_group_id(start, gst_util_group_id_next());
    gst_pad_push_event(pad, start);
    GstCaps* caps = gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                                        G_TYPE_STRING, "OPUS", "payload", G_TYPE_INT, payloadType, "clock-rate",
                                        G_TYPE_INT, int(kRtpClockRate), "ssrc", G_TYPE_UINT, m_ssrc, nullptr);
    gst_pad_push_event(pad, gst_event_new_caps(caps));
    gst_caps_unref(caps);
    GstSegment segment;
    gst_segment_init(&segment, GST_FORMAT_TIME);
    gst_pad_push_event(pad, gst_event_new_segment(&segment));
    // The pad is published only after its events have gone, so no recorded frame can be pushed
    // ahead of them.
    std::lock_guard lock(m_sendLock);
    if (m_pad)
        gst_object_unref(m_pad);
    m_pad = pad;
    return true;
}

// Stores a packet that has the negotiated Opus payload type and says whether it was taken. A null
// buffer, or one that cannot be mapped as RTP, is not taken, so the probe lets it pass.
bool CRtpAudioTransport::OnReceivedRtp(GstBuffer* buffer)
{
    GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
    if (!buffer || !gst_rtp_buffer_map(buffer, GST_MAP_READ, &rtp))
        return false;
    const bool opus = int(gst_rtp_buffer_get_payload_type(&rtp)) == m_payloadType.load(std::memory_order_acquire);
    if (opus) {
        const auto* payload = static_cast<const uint8_t*>(gst_rtp_buffer_get_payload(&rtp));
        const size_t length = gst_rtp_buffer_get_payload_len(&rtp);
        std::lock_guard lock(m_receiveLock);
        m_reorder.Insert(gst_rtp_buffer_get_ssrc(&rtp), gst_rtp_buffer_get_seq(&rtp), payload, length);
    }
    gst_rtp_buffer_unmap(&rtp);
    if (opus)
        m_flowing.store(true, std::memory_order_release);
    return opus;
}

// Refills m_decoded with the next packet's samples at the transport's rate. False means the
// reorder buffer has nothing to give; true may still come with no samples, and the caller then
// asks again.
bool CRtpAudioTransport::DecodeNext()
{
    size_t length = 0;
    CRtpReorderBuffer::Result result;
    {
        // Held only to fetch the packet, so decoding does not keep the thread that delivers RTP
        // waiting.
        std::lock_guard lock(m_receiveLock);
        result = m_reorder.Next(m_packet.data(), length);
    }
    if (result == CRtpReorderBuffer::Result::NONE)
        return false;
    const int room = int(m_decodeBuffer.size());
    int16_t* target = m_fromCodecRate ? m_decodeBuffer.data() : m_decoded.data();
    // A result that is neither NONE nor PACKET, and a packet that fails to decode, both end in
    // concealment as long as the last good packet, which keeps the play time in step.
    int decoded = result == CRtpReorderBuffer::Result::PACKET ? m_decoder.Decode(m_packet.data(), length, target, room) : -1;
    if (decoded > 0)
        m_lastPacketSamples = decoded;
    else
        decoded = m_decoder.Conceal(target, m_lastPacketSamples);
    m_decodedRead = 0;
    m_decodedFill = 0;
    if (decoded <= 0)
        return true;
    if (!m_fromCodecRate) {
        m_decodedFill = size_t(decoded);
        return true;
    }
    int bytes = 0;
    m_fromCodecRate->Process(target, decoded, m_decoded.data(), bytes);
    // Two bytes make a sample. 960 samples decoded at 48000 become exactly 960 * 44100 / 48000 =
    // 882 at 44100, so the converter's odd sample does not add up to drift.
    m_decodedFill = FitLength(m_decoded, size_t(bytes / 2), size_t(decoded) * m_rate / m_codecRate);
    return true;
}

// Fills the caller's frame from what is left of the last packet, decoding more as needed. At 48000
// a 20 ms packet gives 960 samples: a call for 480 takes half, and the next takes the rest without
// decoding.
int32_t CRtpAudioTransport::NeedMorePlayData(size_t samples, size_t, size_t, uint32_t, void* audio, size_t& samplesOut,
                                             int64_t& elapsedTimeMs, int64_t& ntpTimeMs)
{
    auto* out = static_cast<int16_t*>(audio);
    size_t taken = 0;
    while (taken < samples) {
        if (m_decodedRead < m_decodedFill) {
            const size_t count = std::min(samples - taken, m_decodedFill - m_decodedRead);
            std::copy_n(m_decoded.begin() + std::ptrdiff_t(m_decodedRead), count, out + taken);
            m_decodedRead += count;
            taken += count;
        } else if (!DecodeNext()) {
            break;
        }
    }
    // Always exactly one frame: what is missing is silence.
    std::fill(out + taken, out + samples, int16_t(0));
    // Until the first Opus packet has come, silence is expected and not counted.
    if (taken < samples && m_flowing.load(std::memory_order_acquire))
        NoteShortFrame();
    samplesOut = samples;
    elapsedTimeMs = -1;
    ntpTimeMs = -1;
    return 0;
}

// Logs at most once in 5 seconds, with the count since the last notice. After a notice at 20000
// ms, a short frame at 23000 is only counted; one at 25000 is logged, since 5000 is not below the
// interval.
void CRtpAudioTransport::NoteShortFrame()
{
    ++m_shortFrames;
    const uint64_t now = MonotonicMs64();
    if (m_lastNoticeMs != 0 && now - m_lastNoticeMs < kShortNoticeIntervalMs)
        return;
    WebrtcLog::Warning("[WebRTC - %d] ***WARNING*** Browser audio ran short in %u frames", m_client, m_shortFrames);
    m_shortFrames = 0;
    m_lastNoticeMs = now;
}

// Gathers recorded samples, taken as mono, until 20 ms are there. At 48000 that is 48000 * 20 /
// 1000 = 960, so two frames of 480 make a packet. The microphone level goes back unchanged.
int32_t CRtpAudioTransport::RecordedDataIsAvailable(const void* audio, size_t samples, size_t, size_t, uint32_t, uint32_t,
                                                    int32_t, uint32_t currentMicLevel, bool, uint32_t& newMicLevel)
{
    newMicLevel = currentMicLevel;
    std::lock_guard lock(m_sendLock);
    if (!m_pad)
        return 0;
    if (m_baseNs == UINT64_MAX) {
        // Packets carry the running time of their first sample, from the first frame on.
        m_baseNs = 0;
        // If no clock is found the base stays 0 and is not looked up again, as it is no longer
        // UINT64_MAX.
        GstPad* peer = gst_pad_get_peer(m_pad);
        GstElement* element = peer ? gst_pad_get_parent_element(peer) : nullptr;
        if (GstClock* clock = element ? gst_element_get_clock(element) : nullptr) {
            const GstClockTime now = gst_clock_get_time(clock);
            const GstClockTime base = gst_element_get_base_time(element);
            m_baseNs = now > base ? now - base : 0;
            gst_object_unref(clock);
        }
        if (element)
            gst_object_unref(element);
        if (peer)
            gst_object_unref(peer);
    }
    const auto* pcm = static_cast<const int16_t*>(audio);
    m_pending.insert(m_pending.end(), pcm, pcm + samples);
    if (m_pending.size() >= m_rate * kPacketMs / 1000)
        SendPending();
    return 0;
}

// Encodes and pushes what is pending, then moves the timestamp and frame count on and empties the
// buffer, whether or not a packet went out. The sequence number moves only for a packet that is
// built, so skipped audio looks like a pause to the browser and not like lost packets.
void CRtpAudioTransport::SendPending()
{
    // Counted in 10 ms frames: 882 samples at 44100 are 882 / 441 = 2.
    const size_t frames = m_pending.size() / (m_rate / 100);
    const int packetSamples = int(m_codecRate * kPacketMs / 1000);
    // Until ICE and DTLS are up a push would wait in the webrtcbin: the packet is skipped, its time passes.
    if (m_connected.load(std::memory_order_acquire) && m_encoder.IsValid()) {
        const int16_t* input = m_pending.data();
        if (m_toCodecRate) {
            int bytes = 0;
            m_encodeInput.resize(size_t(packetSamples) + 8);
            m_toCodecRate->Process(m_pending.data(), int(m_pending.size()), m_encodeInput.data(), bytes);
            FitLength(m_encodeInput, size_t(bytes / 2), size_t(packetSamples));
            input = m_encodeInput.data();
        }
        std::array<uint8_t, CRtpReorderBuffer::kMaxPayloadBytes> packet;
        const int bytes = m_encoder.Encode(input, packetSamples, packet.data(), packet.size());
        if (bytes > 0) {
            GstBuffer* buffer = gst_rtp_buffer_new_allocate(guint(bytes), 0, 0);
            GstRTPBuffer rtp = GST_RTP_BUFFER_INIT;
            if (gst_rtp_buffer_map(buffer, GST_MAP_WRITE, &rtp)) {
                gst_rtp_buffer_set_payload_type(&rtp, guint8(m_payloadType.load(std::memory_order_acquire)));
                gst_rtp_buffer_set_seq(&rtp, m_sequence++);
                gst_rtp_buffer_set_timestamp(&rtp, m_timestamp);
                gst_rtp_buffer_set_ssrc(&rtp, m_ssrc);
                gst_rtp_buffer_set_marker(&rtp, m_marker);
                std::memcpy(gst_rtp_buffer_get_payload(&rtp), packet.data(), size_t(bytes));
                gst_rtp_buffer_unmap(&rtp);
                m_marker = false;
                // Frames skipped before the connection count too: with 4 frames gone by, the
                // packet is stamped 40 ms after the base.
                GST_BUFFER_PTS(buffer) = m_baseNs + m_sentFrames * kFrameDuration;
                GST_BUFFER_DURATION(buffer) = frames * kFrameDuration;
                gst_pad_push(m_pad, buffer);
            } else {
                // Only gst_pad_push takes the buffer over; one that is not pushed has to be freed
                // here.
                gst_buffer_unref(buffer);
            }
        }
    }
    // Counts in the 48000 clock at any coded rate: 960 for each packet, even at 8000, where a
    // packet holds 160 samples.
    m_timestamp += kRtpClockRate * kPacketMs / 1000;
    m_sentFrames += frames;
    m_pending.clear();
}
