/*
 * Wraps one mono libopus encoder and one mono decoder in the frame handling of the base class. The
 * Initialize methods create them from the settings in force at that moment, so the codec format
 * and VBR have to be chosen first. A failed creation leaves the pointer null, which Encode and
 * Decode check before calling libopus. Both directions work on one codec frame per call.
 */
#include "common/opuscodec.h"

#include "common/debuglog.h"

#include <opus/opus.h>

#include <algorithm>

COpusCodec::COpusCodec(uint16_t frameMilliseconds)
    : CAudioCodecBase(frameMilliseconds)
{
}

COpusCodec::~COpusCodec()
{
    if (m_encoder)
        opus_encoder_destroy(m_encoder);
    if (m_decoder)
        opus_decoder_destroy(m_decoder);
}

void COpusCodec::SetCodecFormat(int channels, int bytesPerSample, int sampleRate)
{
    // Any rate but 32000 passes unchanged; one that libopus does not support makes the create
    // calls fail later.
    CAudioCodecBase::SetCodecFormat(channels, bytesPerSample, sampleRate == 32000 ? 48000 : sampleRate);
}

void COpusCodec::InitializeEncoder()
{
    m_encoderUsed.store(false, std::memory_order_release);
    // Destroying the old encoder first lets this run again, for instance after a format change,
    // without leaking it. Nothing here locks m_encoder, so the call must not overlap Encode.
    if (m_encoder) {
        opus_encoder_destroy(m_encoder);
        m_encoder = nullptr;
    }
    int error = OPUS_OK;
    m_encoder = opus_encoder_create(m_codec.sampleRate, 1, OPUS_APPLICATION_VOIP, &error);
    if (error != OPUS_OK || !m_encoder) {
        DebugPrint("Cannot create encoder: %s\n", opus_strerror(error));
        m_encoder = nullptr;
        return;
    }
    opus_encoder_ctl(m_encoder, OPUS_SET_BITRATE(OPUS_AUTO));
    opus_encoder_ctl(m_encoder, OPUS_SET_BANDWIDTH(OPUS_AUTO));
    // m_vbr is read only here, so EnableVbr takes effect at the next InitializeEncoder.
    opus_encoder_ctl(m_encoder, OPUS_SET_VBR(m_vbr ? 1 : 0));
    opus_encoder_ctl(m_encoder, OPUS_SET_VBR_CONSTRAINT(0));
    opus_encoder_ctl(m_encoder, OPUS_SET_COMPLEXITY(10));
    opus_encoder_ctl(m_encoder, OPUS_SET_INBAND_FEC(0));
    opus_encoder_ctl(m_encoder, OPUS_SET_FORCE_CHANNELS(OPUS_AUTO));
    opus_encoder_ctl(m_encoder, OPUS_SET_DTX(0));
    opus_encoder_ctl(m_encoder, OPUS_SET_PACKET_LOSS_PERC(0));
    opus_encoder_ctl(m_encoder, OPUS_SET_LSB_DEPTH(16));
    opus_encoder_ctl(m_encoder, OPUS_SET_EXPERT_FRAME_DURATION(OPUS_FRAMESIZE_ARG));
    opus_encoder_ctl(m_encoder, OPUS_GET_LOOKAHEAD(&m_lookahead));
    // m_decodeSide picks which of the two initializers sets up gain control, so it is done for one
    // direction only.
    if (!m_decodeSide)
        SetUpGainControl();
}

void COpusCodec::InitializeDecoder()
{
    if (m_decoder) {
        opus_decoder_destroy(m_decoder);
        m_decoder = nullptr;
    }
    int error = OPUS_OK;
    m_decoder = opus_decoder_create(m_codec.sampleRate, 1, &error);
    if (error != OPUS_OK || !m_decoder) {
        DebugPrint("Cannot create decoder: %s\n", opus_strerror(error));
        m_decoder = nullptr;
        return;
    }
    if (m_decodeSide)
        SetUpGainControl();
}

bool COpusCodec::Encode(const int16_t* pcm, int sampleCount, uint8_t* output, int& length)
{
    // The room passed to libopus is its upper limit for the packet: a 4000-byte buffer still gives
    // at most 1500 bytes.
    const int room = std::min(length, kMaxPacketBytes);
    length = 0;
    int16_t* frame = PrepareEncodeFrame(pcm, sampleCount);
    if (!frame)
        return false;
    const bool voice = ProcessBeforeEncoding(frame);
    // Without an encoder the voice result is still returned while length stays 0, so a true result
    // does not promise a packet.
    if (!m_encoder)
        return voice;
    const opus_int32 bytes = opus_encode(m_encoder, frame, m_codec.samplesPerFrame, output, room);
    if (bytes < 0) {
        DebugPrint("ERROR: OPUS failed to encode packet!!!");
        return voice;
    }
    length = bytes;
    return voice;
}

bool COpusCodec::Decode(const uint8_t* data, int length, int16_t* pcm, int& outCount)
{
    outCount = 0;
    if (!m_decoder)
        return false;
    const int samples = m_codec.samplesPerFrame;
    int16_t* frame = DecodeBuffer();
    // Up to two frames of room let a packet longer than one frame decode instead of failing for
    // lack of space. For concealment libopus fills exactly the size it is given, so that is one
    // frame.
    const int decoded = data && length > 0
        ? opus_decode(m_decoder, data, length, frame, std::min(2 * samples, DecodeBufferSamples()), 0)
        : opus_decode(m_decoder, nullptr, 0, frame, samples, 0);
    if (decoded < 0) {
        LogDecodeError("ERROR: OPUS failed to decode packet!!!");
        return false;
    }
    // A mismatch does not reject the packet: with 960 samples expected, 240 decoded ones are
    // followed by 720 zeros.
    if (decoded != samples && HasDecodeConverter())
        LogDecodeError("***ERROR***: Sample Rate decoded %d samples instead of  %d samples", decoded, samples);
    // One frame goes on: a shorter packet is padded with silence, a longer one cut.
    if (decoded < samples)
        std::fill(frame + decoded, frame + samples, 0);
    const bool voice = ProcessAfterDecoding(frame);
    DeliverDecodedFrame(frame, samples, pcm, outCount);
    return voice;
}
