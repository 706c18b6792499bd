/*
 * Converts blocks of mono samples by a fixed ratio through a libsamplerate sinc filter, or by
 * plain arithmetic where the ratio is simple enough to need none. Process picks a routine by mode;
 * on the filtered path each routine checks the buffer sizes, copies samples into m_input, runs
 * Filter and converts m_output to the output format. The filter keeps history between calls, so
 * blocks must arrive in stream order and one converter serves one stream.
 */
#include "common/samplerateconverter.h"

#include "common/debuglog.h"

#include <samplerate.h>

#include <algorithm>
#include <cmath>

namespace {

// Room of the work buffers for converters made for blocks of up to 2048 samples.
constexpr size_t kSmallBufferFloats = 2050;
// Longer 16-bit blocks skip the length check, and Filter's padding makes up whatever they lack.
constexpr int kCheckedInputLimit = 2048;

int16_t SaturateToSample(float value)
{
    // Filtering overshoots near full scale; the excess is clipped, never wrapped.
    return static_cast<int16_t>(std::clamp(std::trunc(value), -32768.0f, 32767.0f));
}

// 257 is 65535 / 255, so both ends map exactly: -32768 gives 0, 32767 gives 255, and 0 gives 127.
uint8_t SampleToUnsignedByte(int sample)
{
    return static_cast<uint8_t>((sample + 32768) / 257);
}

int16_t UnsignedByteToSample(float value)
{
    return SaturateToSample(value * 257.0f - 32768.0f);
}

} // namespace

CSampleRateConverter::CSampleRateConverter(int32_t mode, double ratio, int frameSamples)
    : m_ratio(ratio)
    , m_mode(mode)
{
    // The buffers never grow later; FitsBuffers turns away blocks too long for them.
    const size_t inputFloats = std::max<size_t>(kSmallBufferFloats, std::max(frameSamples, 0));
    const size_t outputFloats = std::max<size_t>(kSmallBufferFloats, static_cast<size_t>(std::max(frameSamples, 0) * ratio) + 1);
    m_input.assign(inputFloats, 0.0f);
    m_output.assign(outputFloats, 0.0f);

    // Must match the unfiltered branches of the three routines: the 8-bit modes bypass the filter
    // only at 1.0, the 16-bit mode also at 2.0 and 0.5.
    const bool shortcut = ratio == 1.0 || (mode == MODE_16BIT && (ratio == 2.0 || ratio == 0.5));
    if (!shortcut) {
        int error = 0;
        // If this fails, m_state stays null, src_process reports an error and filtered blocks
        // yield 0 bytes.
        m_state = src_new(SRC_SINC_FASTEST, 1, &error);
        PrimeFilter();
    }
}

CSampleRateConverter::~CSampleRateConverter()
{
    if (m_state)
        src_delete(m_state);
}

void CSampleRateConverter::Reset()
{
    if (!m_state)
        return;
    src_reset(m_state);
    PrimeFilter();
}

// A fresh filter holds back its first output samples, so the first block would come out short
// and fail the length check. Silence fed in advance fills that delay once.
void CSampleRateConverter::PrimeFilter()
{
    if (!m_state)
        return;
    // Lower ratios stretch the filter over more input, so the silence grows: 64 samples at 1.0 and
    // above, 256 at 0.25. The output is discarded.
    const size_t zeros = std::min(m_input.size(), static_cast<size_t>(std::ceil(64.0 / std::min(m_ratio, 1.0))));
    std::fill_n(m_input.begin(), zeros, 0.0f);
    SRC_DATA data{};
    data.data_in = m_input.data();
    data.data_out = m_output.data();
    data.input_frames = static_cast<long>(zeros);
    data.output_frames = static_cast<long>(m_output.size());
    data.src_ratio = m_ratio;
    src_process(m_state, &data);
}

// Runs the filter over the first inputCount floats of the input buffer. On success the first
// floor(inputCount x ratio) floats of the output buffer hold the result.
bool CSampleRateConverter::Filter(int inputCount, int sourceLine, long& generated)
{
    const long wanted = static_cast<long>(inputCount * m_ratio);
    SRC_DATA data{};
    data.data_in = m_input.data();
    data.data_out = m_output.data();
    data.input_frames = inputCount;
    // Capping the room at the wanted count means generated cannot exceed it, which keeps the fill
    // below within range.
    data.output_frames = wanted;
    // The stream goes on, so the filter keeps its tail for the next block.
    data.end_of_input = 0;
    data.src_ratio = m_ratio;
    const int error = src_process(m_state, &data);
    if (error != 0) {
        DebugPrint("Line %d : %s", sourceLine, src_strerror(error));
        return false;
    }
    generated = data.output_frames_gen;
    // Within the tolerance a block may come out a few samples short: hold the last value.
    const float last = generated > 0 ? m_output[generated - 1] : 0.0f;
    std::fill(m_output.begin() + generated, m_output.begin() + wanted, last);
    return true;
}

bool CSampleRateConverter::FitsBuffers(int inputCount, int sourceLine) const
{
    if (static_cast<size_t>(inputCount) <= m_input.size() && static_cast<size_t>(inputCount * m_ratio) <= m_output.size())
        return true;
    DebugPrint("Line %d : Block of %d samples exceeds the converter's buffers", sourceLine, inputCount);
    return false;
}

// Allows two samples per whole step of the larger of the ratio and its inverse: at 1.5 that is 4,
// so 160 samples in must give at least 236 of the 240 wanted.
bool CSampleRateConverter::LengthWithinTolerance(long generated, int inputCount) const
{
    const long wanted = static_cast<long>(inputCount * m_ratio);
    return std::labs(generated - wanted) <= 2 * static_cast<long>(std::ceil(std::max(m_ratio, 1.0 / m_ratio)));
}

void CSampleRateConverter::Process(const void* input, int inputCount, void* output, int& outBytes)
{
    // Set first, so empty input reports 0 bytes.
    outBytes = 0;
    if (inputCount <= 0)
        return;
    if (m_mode == MODE_16BIT)
        outBytes = Process16Bit(static_cast<const int16_t*>(input), inputCount, static_cast<int16_t*>(output));
    else if (m_mode == MODE_8BIT_TO_16BIT)
        outBytes = ProcessFromBytes(static_cast<const uint8_t*>(input), inputCount, static_cast<int16_t*>(output));
    else
        outBytes = ProcessToBytes(static_cast<const int16_t*>(input), inputCount, static_cast<uint8_t*>(output));
}

int CSampleRateConverter::Process16Bit(const int16_t* in, int inputCount, int16_t* out)
{
    // Each sample is doubled: 160 in, 320 out, 640 bytes.
    if (!m_state && m_ratio == 2.0) {
        for (int i = 0; i < inputCount; ++i)
            out[2 * i] = out[2 * i + 1] = in[i];
        return inputCount * 4;
    }
    // Every second sample is kept; 5 in give 2 out, and the fifth is dropped.
    if (!m_state && m_ratio == 0.5) {
        for (int i = 0; i < inputCount / 2; ++i)
            out[i] = in[2 * i];
        return (inputCount / 2) * 2;
    }
    if (!m_state && m_ratio == 1.0) {
        std::copy(in, in + inputCount, out);
        return inputCount * 2;
    }
    if (!FitsBuffers(inputCount, 193))
        return 0;
    // Samples keep their integer scale as floats, so the results need clipping but no rescaling.
    std::copy(in, in + inputCount, m_input.begin());
    long generated = 0;
    if (!Filter(inputCount, 193, generated))
        return 0;
    const int wanted = static_cast<int>(inputCount * m_ratio);
    if (inputCount <= kCheckedInputLimit && !LengthWithinTolerance(generated, inputCount)) {
        DebugPrint("Line %d : Bad output data length %ld should be %d ... src_ratio (x1000): %d, input_len: %d, output_len: %d",
            207, generated, wanted, static_cast<int>(m_ratio * 1000), inputCount, wanted);
        return 0;
    }
    // Covers wanted, not generated, samples because Filter has padded the rest.
    for (int i = 0; i < wanted; ++i)
        out[i] = SaturateToSample(m_output[i]);
    return wanted * 2;
}

int CSampleRateConverter::ProcessFromBytes(const uint8_t* in, int inputCount, int16_t* out)
{
    if (m_ratio == 1.0) {
        // The inverse of the division by 257: 0 becomes -32768, 128 becomes 128 and 255 becomes
        // 32767.
        for (int i = 0; i < inputCount; ++i)
            out[i] = static_cast<int16_t>(in[i] * 257 - 32768);
        return inputCount * 2;
    }
    if (!FitsBuffers(inputCount, 277))
        return 0;
    std::copy(in, in + inputCount, m_input.begin());
    long generated = 0;
    // Byte modes check the length for every block size, unlike the 16-bit one.
    if (!Filter(inputCount, 277, generated) || !CheckByteModeLength(generated, inputCount, 286))
        return 0;
    const int wanted = static_cast<int>(inputCount * m_ratio);
    for (int i = 0; i < wanted; ++i)
        out[i] = UnsignedByteToSample(m_output[i]);
    return wanted * 2;
}

int CSampleRateConverter::ProcessToBytes(const int16_t* in, int inputCount, uint8_t* out)
{
    if (m_ratio == 1.0) {
        for (int i = 0; i < inputCount; ++i)
            out[i] = SampleToUnsignedByte(in[i]);
        return inputCount;
    }
    if (!FitsBuffers(inputCount, 354))
        return 0;
    std::copy(in, in + inputCount, m_input.begin());
    long generated = 0;
    if (!Filter(inputCount, 354, generated) || !CheckByteModeLength(generated, inputCount, 363))
        return 0;
    const int wanted = static_cast<int>(inputCount * m_ratio);
    // Clip before narrowing: an overshoot of 40000 would otherwise divide to 283 and wrap to 27.
    for (int i = 0; i < wanted; ++i)
        out[i] = SampleToUnsignedByte(SaturateToSample(m_output[i]));
    return wanted;
}

bool CSampleRateConverter::CheckByteModeLength(long generated, int inputCount, int sourceLine) const
{
    if (LengthWithinTolerance(generated, inputCount))
        return true;
    DebugPrint("Line %d : bad output data length %ld should be %d.", sourceLine, generated, static_cast<int>(inputCount * m_ratio));
    DebugPrint("\tsrc_ratio  : %.4f", m_ratio);
    DebugPrint("\tinput_len  : %d\toutput_len : %d", inputCount, static_cast<int>(inputCount * m_ratio));
    return false;
}
