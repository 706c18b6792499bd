/*
 * Turns codec frames into little-endian 16-bit bytes and back, without compression. Encode and
 * Decode do the byte conversion and the length checks themselves, and leave the frame buffers, the
 * processing and the delivery to inherited methods.
 */
#include "common/noaudiocodec.h"

#include "common/debuglog.h"

#include <algorithm>

CNoAudioCodec::CNoAudioCodec(uint16_t frameMilliseconds)
    : CSpeexAudioCodec(frameMilliseconds)
{
    m_device.sampleRate = 16000;
    // 20 ms gives 16000 / 50 = 320 samples, 5 ms gives 80. The argument must lie between 1 and
    // 1000, or one of the divisions is by zero.
    m_device.samplesPerFrame = 16000 / (1000 / frameMilliseconds);
}

void CNoAudioCodec::InitializeEncoder()
{
    m_encoderUsed.store(false, std::memory_order_release);
    if (m_gainControl)
        SetUpGainControl();
}

bool CNoAudioCodec::Encode(const int16_t* pcm, int sampleCount, uint8_t* output, int& length)
{
    // length carries the room in and the byte count out; clearing it first makes every early
    // return report no bytes.
    const int room = length;
    length = 0;
    int16_t* frame = PrepareEncodeFrame(pcm, sampleCount);
    if (!frame)
        return false;
    const bool voice = ProcessBeforeEncoding(frame);
    const int samples = m_codec.samplesPerFrame;
    if (room < samples * 2) {
        DebugPrint("ERROR: CNoAudioCodec::Encode: %d bytes of room for a frame of %d bytes", room, samples * 2);
        return false;
    }
    for (int i = 0; i < samples; ++i) {
        // Going through the unsigned type splits negative samples bit for bit: -2 is 0xFFFE and is
        // sent as FE FF.
        const auto value = static_cast<uint16_t>(frame[i]);
        output[2 * i] = static_cast<uint8_t>(value & 0xFF);
        output[2 * i + 1] = static_cast<uint8_t>(value >> 8);
    }
    length = samples * 2;
    return voice;
}

bool CNoAudioCodec::Decode(const uint8_t* data, int length, int16_t* pcm, int& outCount)
{
    outCount = 0;
    if (!data) {
        ResetDecodeConverter();
        return false;
    }
    // A 7-byte packet gives three samples, as the halving drops the odd byte.
    const int samples = m_codec.samplesPerFrame;
    // A short packet is padded with silence; a long one gives only its first frame.
    const int received = std::clamp(length / 2, 0, samples);
    int16_t* frame = DecodeBuffer();
    for (int i = 0; i < received; ++i)
        frame[i] = static_cast<int16_t>(data[2 * i] | (data[2 * i + 1] << 8));
    std::fill(frame + received, frame + samples, 0);
    const bool voice = ProcessAfterDecoding(frame);
    DeliverDecodedFrame(frame, samples, pcm, outCount);
    return voice;
}
