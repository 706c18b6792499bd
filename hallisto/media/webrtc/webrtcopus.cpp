/*
 * Wraps one libopus encoder and one decoder, both mono, behind a plain interface. Each constructor
 * creates its codec state and each destructor frees it. A failed creation leaves the pointer null,
 * so IsValid is false and calls return -1. Codec state carries over between calls, so packets must
 * be passed in stream order, with Conceal standing in for a lost one.
 */
#include "hallisto/media/webrtc/webrtcopus.h"

#include <opus/opus.h>

#include <climits>

namespace {

constexpr int kComplexity = 4;
// At 20 ms a packet this averages 1280 bits, or 160 bytes.
constexpr opus_int32 kBitrate = 64000;
// The general-audio mode codes a 64 kbit/s mono stream with CELT alone, for about a third of the
// CPU of the voice mode, which codes it as hybrid (SILK beneath CELT); SILK's gain is at low rates.
constexpr int kApplication = OPUS_APPLICATION_AUDIO;

} // namespace

CWebrtcOpusEncoder::CWebrtcOpusEncoder(uint32_t rate)
{
    int error = OPUS_OK;
    m_encoder = opus_encoder_create(opus_int32(rate), 1, kApplication, &error);
    if (error != OPUS_OK || !m_encoder) {
        m_encoder = nullptr;
        return;
    }
    opus_encoder_ctl(m_encoder, OPUS_SET_COMPLEXITY(kComplexity));
    opus_encoder_ctl(m_encoder, OPUS_SET_BITRATE(kBitrate));
    opus_encoder_ctl(m_encoder, OPUS_SET_VBR(1));
    opus_encoder_ctl(m_encoder, OPUS_SET_VBR_CONSTRAINT(1));
}

CWebrtcOpusEncoder::~CWebrtcOpusEncoder()
{
    if (m_encoder)
        opus_encoder_destroy(m_encoder);
}

int CWebrtcOpusEncoder::Encode(const int16_t* pcm, int samples, uint8_t* out, size_t room)
{
    if (!m_encoder)
        return -1;
    // The room is clamped because libopus takes a signed 32-bit size; its negative error codes all
    // become -1.
    const opus_int32 bytes = opus_encode(m_encoder, pcm, samples, out, opus_int32(room > INT_MAX ? INT_MAX : room));
    return bytes < 0 ? -1 : int(bytes);
}

CWebrtcOpusDecoder::CWebrtcOpusDecoder(uint32_t rate)
{
    int error = OPUS_OK;
    m_decoder = opus_decoder_create(opus_int32(rate), 1, &error);
    if (error != OPUS_OK || !m_decoder)
        m_decoder = nullptr;
}

CWebrtcOpusDecoder::~CWebrtcOpusDecoder()
{
    if (m_decoder)
        opus_decoder_destroy(m_decoder);
}

int CWebrtcOpusDecoder::Decode(const uint8_t* packet, size_t length, int16_t* pcm, int room)
{
    // libopus takes a null packet as a loss, so it is refused here and concealment happens only
    // through Conceal.
    if (!m_decoder || !packet || length == 0 || length > INT_MAX)
        return -1;
    const int decoded = opus_decode(m_decoder, packet, opus_int32(length), pcm, room, 0);
    return decoded < 0 ? -1 : decoded;
}

int CWebrtcOpusDecoder::Conceal(int16_t* pcm, int samples)
{
    if (!m_decoder)
        return -1;
    // With no packet, libopus fills the requested length from its past state; 20 ms at 48 kHz is
    // 960 samples.
    const int decoded = opus_decode(m_decoder, nullptr, 0, pcm, samples, 0);
    return decoded < 0 ? -1 : decoded;
}
