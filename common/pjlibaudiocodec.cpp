/*
 * Runs a codec chosen by name inside the inherited frame handling. One instance serves both
 * directions: whichever initializer comes first creates it and the other finds it there. Decode
 * parses a packet into frames, joins their samples in the decode buffer and delivers at most one
 * codec frame. When creation fails, Encode and Decode return false and give no output.
 */
#include "common/pjlibaudiocodec.h"

#include "common/debuglog.h"

#include <algorithm>

// codecName must not be null; only its first 20 characters are kept.
CPjlibAudioCodec::CPjlibAudioCodec(uint16_t frameMilliseconds, const char* codecName)
    : CSpeexAudioCodec(frameMilliseconds)
    , m_codecName(std::string(codecName).substr(0, 20))
{
}

void CPjlibAudioCodec::InitializeEncoder()
{
    m_encoderUsed.store(false, std::memory_order_release);
    Reset();
    InitializeEncodeProcessing();
    CreateInstance();
}

void CPjlibAudioCodec::InitializeDecoder()
{
    InitializeDecodeProcessing();
    CreateInstance();
}

void CPjlibAudioCodec::CreateInstance()
{
    // The lock stops the two initializers from each creating an instance when they run on
    // different threads. An existing instance is kept, at the rate it was made with.
    std::lock_guard lock(m_instanceLock);
    if (m_instance)
        return;
    std::string error;
    m_instance = CreateCodecInstance(m_codecName, m_codec.sampleRate, error);
    // Each later initializer call tries again, but the failure is logged once per object.
    if (!m_instance && !m_creationFailureLogged) {
        DebugPrint("ERROR: Cannot create the %s codec at %d Hz: %s; the stream carries no audio.", m_codecName, m_codec.sampleRate, error);
        m_creationFailureLogged = true;
    }
}

bool CPjlibAudioCodec::Encode(const int16_t* pcm, int sampleCount, uint8_t* output, int& length)
{
    const int room = length;
    length = 0;
    int16_t* frame = PrepareEncodeFrame(pcm, sampleCount);
    if (!frame || !m_instance)
        return false;
    const bool voice = ProcessForEncoding(frame);
    // written goes in as the room and comes back as the bytes produced; length takes it over only
    // on success, so a failed call reports 0.
    int written = room;
    const int status = m_instance->Encode(frame, m_codec.samplesPerFrame, output, written);
    if (status != CODEC_OK) {
        DebugPrint("%s error: %s", "m_pPjMediaCodec->op->encode()", CodecStatusText(status));
        return false;
    }
    length = written;
    return voice;
}

bool CPjlibAudioCodec::Decode(const uint8_t* data, int length, int16_t* pcm, int& outCount)
{
    outCount = 0;
    if (!data || length <= 0 || !m_instance)
        return false;
    CCodecInstance::Frame frames[CCodecInstance::kMaxFramesPerPacket];
    int count = 0;
    const int status = m_instance->Parse(data, length, frames, count);
    if (status != CODEC_OK) {
        LogDecodeError("%s error: %s", "m_pPjMediaCodec->op->parse()", CodecStatusText(status));
        return false;
    }
    int16_t* frame = DecodeBuffer();
    int decoded = 0;
    if (!DecodeFrames(frames, count, frame, decoded))
        return false;
    const int samples = m_codec.samplesPerFrame;
    // The rest is zeroed because the echo reference and the processing below take a full frame,
    // while only the decoded samples are delivered. With 320 expected and 160 decoded, 160 zeros
    // are processed but not handed out.
    std::fill(frame + std::min(decoded, samples), frame + samples, 0);
    FeedEchoReference(frame, samples);
    const bool voice = ProcessAfterDecoding(frame);
    DeliverDecodedFrame(frame, std::min(decoded, samples), pcm, outCount);
    return voice;
}

// Each frame lands where the previous one ended, whatever the rate; frames beyond one codec
// frame are dropped.
bool CPjlibAudioCodec::DecodeFrames(const CCodecInstance::Frame* frames, int count, int16_t* frame, int& decoded)
{
    const int samples = m_codec.samplesPerFrame;
    for (int i = 0; i < count && decoded < samples; ++i) {
        // written goes in as the space left and comes back as the samples decoded, so two
        // 80-sample frames land at 0 and 80.
        int written = DecodeBufferSamples() - decoded;
        const int status = m_instance->Decode(frames[i], frame + decoded, written);
        if (status != CODEC_OK) {
            LogDecodeError("%s error: %s", "m_pPjMediaCodec->op->decode()", CodecStatusText(status));
            // A failure here makes Decode give up the whole packet, including the frames already
            // decoded.
            return false;
        }
        decoded += written;
    }
    return true;
}
