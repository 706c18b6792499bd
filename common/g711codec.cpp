/*
 * Converts 16-bit PCM to and from bytes holding a sign, a 3-bit segment and a 4-bit mantissa, so
 * the step size grows with the level. Encode and Decode run a stateless converter on each sample,
 * picked by m_aLaw. Their last argument carries the output's capacity in and the count written
 * out, 0 when the output is too small.
 */
#include "common/g711codec.h"

#include <algorithm>
#include <bit>

namespace {

constexpr int kUlawBias = 0x84;
constexpr int kUlawClip = 32635;

} // namespace

uint8_t LinearToUlaw(int16_t sample)
{
    int magnitude = sample;
    const int sign = magnitude < 0 ? 0x80 : 0;
    if (sign)
        magnitude = -magnitude;
    // The clip keeps the sum within 32767 and so the segment within 7; an unclipped 32768 would
    // give segment 8 and spill into the sign bit. The bias guarantees a set bit at position 7 or
    // above, so the segment is never negative.
    magnitude = std::min(magnitude, kUlawClip) + kUlawBias;
    // The segment is the position of the highest set bit above the 7 bits of the first one.
    const int segment = std::bit_width(static_cast<unsigned>(magnitude >> 7)) - 1;
    const int mantissa = (magnitude >> (segment + 3)) & 0x0F;
    // A sample of 1000 becomes 1132, which is segment 3 and mantissa 1: code 0xCE, decoded as 988.
    return static_cast<uint8_t>(~(sign | (segment << 4) | mantissa));
}

int16_t UlawToLinear(uint8_t code)
{
    code = static_cast<uint8_t>(~code);
    const int segment = (code >> 4) & 0x07;
    const int magnitude = ((((code & 0x0F) << 3) + kUlawBias) << segment) - kUlawBias;
    return static_cast<int16_t>((code & 0x80) ? -magnitude : magnitude);
}

uint8_t LinearToAlaw(int16_t sample)
{
    // A-law works on 13 bits; negative values are coded by their ones' complement.
    int value = sample >> 3;
    int mask = 0xD5;
    if (value < 0) {
        mask = 0x55;
        // Maps -1 to 0 and -4096 to 4095, so both signs share the range 0 to 4095.
        value = -value - 1;
    }
    const int segment = std::bit_width(static_cast<unsigned>(value >> 5));
    if (segment >= 8)
        return static_cast<uint8_t>(0x7F ^ mask);
    // Segments 0 and 1 have the same step size, hence the same shift. A sample of 1000 gives value
    // 125, segment 2, mantissa 15 and code 0xFA.
    const int mantissa = segment < 2 ? (value >> 1) & 0x0F : (value >> segment) & 0x0F;
    return static_cast<uint8_t>(((segment << 4) | mantissa) ^ mask);
}

int16_t AlawToLinear(uint8_t code)
{
    code ^= 0x55;
    const int segment = (code & 0x70) >> 4;
    int magnitude = (code & 0x0F) << 4;
    // The 8 puts the result in the middle of its step. Higher segments also add the leading bit
    // the code leaves out: 0xFA gives (240 + 264) << 1 = 1008.
    if (segment == 0)
        magnitude += 8;
    else
        magnitude = (magnitude + 0x108) << (segment - 1);
    return static_cast<int16_t>((code & 0x80) ? magnitude : -magnitude);
}

int CG711Codec::Encode(const int16_t* pcm, int samples, uint8_t* output, int& length)
{
    if (length < samples) {
        length = 0;
        return CODEC_OUTPUT_TOO_SMALL;
    }
    for (int i = 0; i < samples; ++i)
        output[i] = m_aLaw ? LinearToAlaw(pcm[i]) : LinearToUlaw(pcm[i]);
    length = samples;
    return CODEC_OK;
}

int CG711Codec::Decode(const Frame& frame, int16_t* pcm, int& samples)
{
    if (samples < frame.length) {
        samples = 0;
        return CODEC_OUTPUT_TOO_SMALL;
    }
    for (int i = 0; i < frame.length; ++i)
        pcm[i] = m_aLaw ? AlawToLinear(frame.data[i]) : UlawToLinear(frame.data[i]);
    samples = frame.length;
    return CODEC_OK;
}
