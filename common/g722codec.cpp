#include "common/g722codec.h"

#include <cstdint>

// spandsp's telephony header redefines math functions: it comes after every other header, and the
// file compiles on its own in a unity build.
#include <spandsp/telephony.h>
#include <spandsp/g722.h>

namespace {

constexpr int kBitRate = 64000;

} // namespace

CG722Codec::CG722Codec()
    : m_encoder(g722_encode_init(nullptr, kBitRate, 0))
    , m_decoder(g722_decode_init(nullptr, kBitRate, 0))
{
}

CG722Codec::~CG722Codec()
{
    if (m_encoder)
        g722_encode_free(m_encoder);
    if (m_decoder)
        g722_decode_free(m_decoder);
}

int CG722Codec::Encode(const int16_t* pcm, int samples, uint8_t* output, int& length)
{
    // Two samples make one byte at 64 kbit/s.
    if (samples % 2 != 0 || !m_encoder) {
        length = 0;
        return CODEC_BAD_FRAME_LENGTH;
    }
    if (length < samples / 2) {
        length = 0;
        return CODEC_OUTPUT_TOO_SMALL;
    }
    length = g722_encode(m_encoder, output, pcm, samples);
    return CODEC_OK;
}

int CG722Codec::Decode(const Frame& frame, int16_t* pcm, int& samples)
{
    if (!m_decoder) {
        samples = 0;
        return CODEC_BAD_FRAME_LENGTH;
    }
    if (samples < frame.length * 2) {
        samples = 0;
        return CODEC_OUTPUT_TOO_SMALL;
    }
    samples = g722_decode(m_decoder, pcm, frame.data, frame.length);
    return CODEC_OK;
}
