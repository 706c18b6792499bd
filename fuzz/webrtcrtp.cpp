// Feeds arbitrary bytes as a browser's RTP packets to a browser peer's audio transport, as the
// webrtcbin hands them over after SRTP: the packet's header is read, Opus packets go into the
// reorder buffer, and every packet is followed by a 10 ms tick that decodes what is due. The first
// byte chooses the mix rate (Opus's own rates and one beside a converter). Each packet is
// [control][length][bytes]: with bit 0 of the control set, a valid RTP header of the Opus payload
// type is built from the next bytes (sequence number and SSRC), so the reordering and the decoder
// are reached; otherwise the bytes are the whole packet. A crash or a sanitizer report is a finding.

#include "hallisto/media/webrtc/rtpaudiotransport.h"

#include <gst/gst.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <vector>

namespace {

constexpr int kPayloadType = 111;
constexpr uint32_t kRates[] = {8000, 16000, 32000, 48000};

void Receive(CRtpAudioTransport& transport, const std::vector<uint8_t>& packet)
{
    GstBuffer* buffer = gst_buffer_new_memdup(packet.data(), packet.size());
    transport.OnReceivedRtp(buffer);
    gst_buffer_unref(buffer);
}

void Tick(CRtpAudioTransport& transport, uint32_t rate)
{
    std::vector<int16_t> audio(rate / 100);
    size_t samplesOut = 0;
    int64_t elapsed = 0;
    int64_t ntp = 0;
    transport.NeedMorePlayData(audio.size(), 2, 1, rate, audio.data(), samplesOut, elapsed, ntp);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool initialised = (gst_init(nullptr, nullptr), true);
    (void)initialised;
    if (size < 1)
        return 0;
    const uint32_t rate = kRates[data[0] % std::size(kRates)];
    CRtpAudioTransport transport(1, rate);
    // No pad to send on; this only sets the payload type taken from the browser.
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    gst_object_ref_sink(sink);
    transport.StartSending(sink, kPayloadType);
    size_t at = 1;
    while (at + 2 <= size) {
        const uint8_t control = data[at];
        const size_t length = std::min<size_t>(data[at + 1], size - at - 2);
        const uint8_t* bytes = data + at + 2;
        at += 2 + length;
        std::vector<uint8_t> packet;
        if ((control & 1) && length >= 3) {
            // Version 2, the Opus payload type, sequence and SSRC from the input, then the payload.
            packet = {0x80, uint8_t(kPayloadType), bytes[0], bytes[1], 0, 0, 0, 0, 0, 0, 0, uint8_t(bytes[2] & 3)};
            packet.insert(packet.end(), bytes + 3, bytes + length);
        } else {
            packet.assign(bytes, bytes + length);
        }
        Receive(transport, packet);
        for (int i = 0; i < (control >> 1 & 3); ++i)
            Tick(transport, rate);
    }
    for (int i = 0; i < 4; ++i)
        Tick(transport, rate);
    gst_object_unref(sink);
    return 0;
}
