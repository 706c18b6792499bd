/*
 * Adapts audio between the device format and a codec's own format, and runs gain control and voice
 * detection on one direction. On the way out, PrepareEncodeFrame converts a device frame into the
 * encode buffer and ProcessBeforeEncoding works on it in place; on the way back,
 * ProcessAfterDecoding handles the decoded frame and DeliverDecodedFrame converts it. The rate
 * converters are built from both formats, so SetDeviceFormat has to follow SetCodecFormat.
 * Gain-control settings likewise take effect when SetUpGainControl builds the preprocessor.
 */
#include "common/audiocodecbase.h"

#include "common/debuglog.h"

#include <speex/speex_preprocess.h>

#include <algorithm>

namespace {

// Encode and decode buffers hold at least two 20 ms frames at 48 kHz.
constexpr size_t kMinimumFrameBuffer = 1920;

} // namespace

// Starts with both formats at 8000 Hz, mono, 16-bit, so no converter is needed yet; a 20 ms frame
// is then 160 samples.
CAudioCodecBase::CAudioCodecBase(uint16_t frameMilliseconds)
    : m_frameMilliseconds(frameMilliseconds)
{
    m_codec.samplesPerFrame = SamplesPerFrame(m_codec.sampleRate, m_frameMilliseconds);
    m_device.samplesPerFrame = m_codec.samplesPerFrame;
    SizeFrameBuffers();
}

CAudioCodecBase::~CAudioCodecBase()
{
    ReplacePreprocessor(nullptr);
}

// Both divisions drop remainders: 8000 Hz at 20 ms gives 8000 / 50 = 160, while 11025 Hz gives 220
// instead of 220.5. The frame time must be from 1 to 1000 ms, or a divisor becomes zero.
int CAudioCodecBase::SamplesPerFrame(int sampleRate, uint16_t frameMilliseconds)
{
    return sampleRate / (1000 / frameMilliseconds);
}

void CAudioCodecBase::SizeFrameBuffers()
{
    // A negative frame length is raised to 0 before the cast, which would otherwise turn it into a
    // huge size. At 48 kHz and 20 ms this gives 960 * 2 = 1920, the same as the minimum. Resizing
    // can invalidate pointers handed out earlier.
    const size_t samples = std::max(kMinimumFrameBuffer, static_cast<size_t>(std::max(m_codec.samplesPerFrame, 0)) * 2);
    m_encodeFrame.assign(samples, 0);
    m_decodeFrame.assign(samples, 0);
}

void CAudioCodecBase::SetCodecFormat(int channels, int bytesPerSample, int sampleRate)
{
    m_codec.channels = channels;
    m_codec.bytesPerSample = bytesPerSample;
    m_codec.sampleRate = sampleRate;
    m_codec.samplesPerFrame = SamplesPerFrame(sampleRate, m_frameMilliseconds);
    SizeFrameBuffers();
    // The detector starts afresh for the new rate, and a refusal of the new format may be logged
    // once again.
    m_detector.Restart();
    m_detectorFailureLogged = false;
}

void CAudioCodecBase::SetDeviceFormat(int channels, int bytesPerSample, int sampleRate)
{
    m_device.channels = channels;
    m_device.bytesPerSample = bytesPerSample;
    m_device.sampleRate = sampleRate;
    // Old converters go first, because equal rates with 2-byte samples create none below, and a
    // missing converter is what makes the frame functions copy directly.
    m_encodeConverter.reset();
    m_decodeConverter.reset();

    m_device.samplesPerFrame = SamplesPerFrame(sampleRate, m_frameMilliseconds);
    // These rates give a fractional frame; the extra sample keeps the stream from falling behind.
    if (sampleRate == 11025 || (sampleRate == 44100 && m_frameMilliseconds == 5))
        ++m_device.samplesPerFrame;

    // Each ratio is output rate over input rate. A 48000 Hz device with an 8000 Hz codec gives 1/6
    // for encoding and 6 for decoding.
    const double encodeRatio = static_cast<double>(m_codec.sampleRate) / sampleRate;
    const double decodeRatio = static_cast<double>(sampleRate) / m_codec.sampleRate;
    constexpr int kConverterFrameSamples = 1000;
    if (bytesPerSample == 1) {
        // The frame length is now in 16-bit words, each holding two 1-byte samples: 160 samples
        // become 80 words. Converters are made even at equal rates here, since the sample width
        // still has to change.
        m_device.samplesPerFrame /= 2;
        m_encodeConverter = std::make_unique<CSampleRateConverter>(CSampleRateConverter::MODE_8BIT_TO_16BIT, encodeRatio, kConverterFrameSamples);
        m_decodeConverter = std::make_unique<CSampleRateConverter>(CSampleRateConverter::MODE_16BIT_TO_8BIT, decodeRatio, kConverterFrameSamples);
        return;
    }
    if (encodeRatio != 1.0)
        m_encodeConverter = std::make_unique<CSampleRateConverter>(CSampleRateConverter::MODE_16BIT, encodeRatio, kConverterFrameSamples);
    if (decodeRatio != 1.0)
        m_decodeConverter = std::make_unique<CSampleRateConverter>(CSampleRateConverter::MODE_16BIT, decodeRatio, kConverterFrameSamples);
}

// Stores the settings only; an existing preprocessor keeps its old ones until SetUpGainControl
// replaces it.
void CAudioCodecBase::SetAutomaticGainControl(bool enabled, int16_t threshold)
{
    m_gainControl = enabled;
    m_gainThreshold = threshold;
}

void CAudioCodecBase::SetEchoCancellation(bool enabled, uint16_t tailMilliseconds)
{
    m_echoCancellation = enabled;
    m_echoTailMilliseconds = tailMilliseconds;
}

// Decode counts samples for 2-byte audio, so 160 becomes 320 here; for 1-byte audio its count is
// already in bytes.
bool CAudioCodecBase::DecodeToBytes(const uint8_t* data, int length, int16_t* pcm, int& outBytes)
{
    const bool voice = Decode(data, length, pcm, outBytes);
    if (m_device.bytesPerSample == 2)
        outBytes *= 2;
    return voice;
}

// The default suits codecs that deliver one frame per packet: a caller looping for further frames
// stops at once.
bool CAudioCodecBase::DecodeNextFrame(int16_t*, int& outCount, bool& voice)
{
    outCount = 0;
    voice = false;
    return false;
}

void CAudioCodecBase::FeedEchoReference(const int16_t*, int) {}

void CAudioCodecBase::Reset() {}

void CAudioCodecBase::EnableVbr() {}

void CAudioCodecBase::SetSpareSetting(uint16_t value)
{
    m_spareSetting = value;
}

void CAudioCodecBase::SetComplexityOffset(int8_t) {}

void CAudioCodecBase::SetQualityOffset(int8_t) {}

bool CAudioCodecBase::Preprocess(int16_t* frame)
{
    return RunPreprocessing(frame, "ERROR: CAudioCodecBase::Preprocess: WebRtcVad_Process failed: Sample Rate: %d, Sample Length: %d");
}

// The frame must hold one full codec frame, the length the preprocessor was created for. Gain
// control runs first, so the detector judges the adjusted audio.
bool CAudioCodecBase::RunPreprocessing(int16_t* frame, const char* detectorFailureFormat)
{
    if (m_preprocessor)
        speex_preprocess_run(m_preprocessor, frame);
    // Without a detector decision the frame counts as voice, here and after a refusal below, so
    // that missing detection does not make speech look like silence.
    if (!m_voiceActivity || !m_detector.IsAvailable())
        return true;
    const int decision = m_detector.Process(m_codec.sampleRate, frame, m_codec.samplesPerFrame);
    if (decision >= 0)
        return decision == 1;
    // A refused format is refused on every frame: one line per format says it.
    if (!m_detectorFailureLogged) {
        DebugPrint(detectorFailureFormat, m_codec.sampleRate, m_codec.samplesPerFrame);
        m_detectorFailureLogged = true;
    }
    return true;
}

// This and ProcessAfterDecoding are complementary: for a given m_decodeSide just one of them runs
// Preprocess. The preprocessor and the detector carry history from frame to frame, which would be
// mixed up if both directions passed through them.
bool CAudioCodecBase::ProcessBeforeEncoding(int16_t* frame)
{
    return m_decodeSide ? true : Preprocess(frame);
}

bool CAudioCodecBase::ProcessAfterDecoding(int16_t* frame)
{
    return m_decodeSide ? Preprocess(frame) : true;
}

// The caller owns the result and normally hands it to ReplacePreprocessor. Null means the library
// could not create the state.
SpeexPreprocessState_* CAudioCodecBase::CreateGainControlPreprocessor() const
{
    SpeexPreprocessState* preprocessor = speex_preprocess_state_init(m_codec.samplesPerFrame, m_codec.sampleRate);
    if (!preprocessor)
        return nullptr;
    int on = m_gainControl ? 1 : 0;
    speex_preprocess_ctl(preprocessor, SPEEX_PREPROCESS_SET_AGC, &on);
    // Threshold 0 keeps the library's own level. Otherwise 5 gives 5 * 1000 + 8000 = 13000, 30
    // gives 38000 and is cut to 32768, and -10 gives -2000 and is raised to 1.
    if (m_gainThreshold != 0) {
        float level = std::clamp(m_gainThreshold * 1000.0f + 8000.0f, 1.0f, 32768.0f);
        speex_preprocess_ctl(preprocessor, SPEEX_PREPROCESS_SET_AGC_LEVEL, &level);
    }
    return preprocessor;
}

// Takes ownership and frees the previous state; null just frees it. Passing the state already held
// would leave a destroyed one in use.
void CAudioCodecBase::ReplacePreprocessor(SpeexPreprocessState_* preprocessor)
{
    if (m_preprocessor)
        speex_preprocess_state_destroy(m_preprocessor);
    m_preprocessor = preprocessor;
}

void CAudioCodecBase::ResetDecodeConverter()
{
    if (m_decodeConverter)
        m_decodeConverter->Reset();
}

// Builds a new state even if one exists, so the gain adapted so far is lost. If creation fails,
// audio simply passes without gain control.
void CAudioCodecBase::SetUpGainControl()
{
    ReplacePreprocessor(m_gainControl ? CreateGainControlPreprocessor() : nullptr);
}

// The result points into the encode buffer and is overwritten by the next call, so the codec must
// use it up before then.
int16_t* CAudioCodecBase::PrepareEncodeFrame(const int16_t* pcm, int sampleCount)
{
    m_encoderUsed.store(true, std::memory_order_release);
    const int codecSamples = m_codec.samplesPerFrame;
    if (m_encodeConverter) {
        // 1-byte device samples arrive two to an int16_t.
        const int count = m_device.bytesPerSample == 1 ? sampleCount * 2 : sampleCount;
        const int inputBytes = count * m_device.bytesPerSample;
        int outBytes = 0;
        // Conversion is skipped when the result would not fit the buffer; outBytes then stays 0
        // and the length check below rejects the frame. For 960 samples at 1/6 the estimate is
        // 160, and 320 bytes are expected.
        if (count * m_encodeConverter->GetRatio() <= static_cast<double>(m_encodeFrame.size()))
            m_encodeConverter->Process(pcm, count, m_encodeFrame.data(), outBytes);
        if (outBytes != codecSamples * 2) {
            DebugPrint("ERROR: Sample Rate encode converted %d bytes to %d bytes.", inputBytes, outBytes);
            return nullptr;
        }
    } else {
        // Without a converter a short frame is padded with silence and a long one cut, so the
        // encoder gets exactly one codec frame. A negative count becomes 0.
        const int copied = std::clamp(sampleCount, 0, codecSamples);
        std::copy(pcm, pcm + copied, m_encodeFrame.begin());
        std::fill(m_encodeFrame.begin() + copied, m_encodeFrame.begin() + codecSamples, 0);
    }
    // Counted only for frames that reach the encoder. Relaxed order is enough, as the counter
    // guards no other data.
    m_encodedInputBytes.fetch_add(codecSamples * 2, std::memory_order_relaxed);
    return m_encodeFrame.data();
}

// The output must have room for a whole device frame, as no size is passed in to check against.
void CAudioCodecBase::DeliverDecodedFrame(const int16_t* frame, int samples, int16_t* output, int& outCount)
{
    m_decodedBytes.fetch_add(samples * 2, std::memory_order_relaxed);
    if (!m_decodeConverter) {
        std::copy(frame, frame + samples, output);
        outCount = samples;
        return;
    }
    int outBytes = 0;
    // Unlike on the encode side, a wrong length is only logged and the audio is still delivered.
    // For 1-byte audio at 8000 Hz and 20 ms, 80 words * 2 = 160 bytes are expected.
    m_decodeConverter->Process(frame, samples, output, outBytes);
    // Device samples per frame count 16-bit words, also for 1-byte samples.
    if (outBytes != m_device.samplesPerFrame * 2)
        LogDecodeError("***ERROR***: Sample Rate decode converted %d bytes to %d bytes.", samples * 2, outBytes);
    outCount = m_device.bytesPerSample == 2 ? outBytes / 2 : outBytes;
}
