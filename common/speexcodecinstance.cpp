/*
 * Wraps one Speex encoder and one decoder of the same mode, which live as long as the object and
 * carry their state from packet to packet. Encode may join several frames into one packet, while
 * Decode takes a single frame from each. In both, the last argument brings the available room in
 * and takes the produced size out, 0 on failure.
 */
#include "common/speexcodecinstance.h"

#include "common/speexaudiocodec.h"

#include <speex/speex.h>

CSpeexCodecInstance::CSpeexCodecInstance(int clockRate)
{
    const SpeexMode* mode = speex_lib_get_mode(SpeexModeIdForRate(clockRate));
    m_encoder = speex_encoder_init(mode);
    m_decoder = speex_decoder_init(mode);
    speex_bits_init(&m_encodeBits);
    speex_bits_init(&m_decodeBits);
    int quality = 8;
    int complexity = 2;
    int off = 0;
    speex_encoder_ctl(m_encoder, SPEEX_SET_QUALITY, &quality);
    speex_encoder_ctl(m_encoder, SPEEX_SET_COMPLEXITY, &complexity);
    speex_encoder_ctl(m_encoder, SPEEX_SET_VAD, &off);
    speex_encoder_ctl(m_encoder, SPEEX_SET_SAMPLING_RATE, &clockRate);
    speex_decoder_ctl(m_decoder, SPEEX_SET_SAMPLING_RATE, &clockRate);
    // The mode fixes this size: 160 samples at 8 kHz, 320 at 16 kHz.
    speex_encoder_ctl(m_encoder, SPEEX_GET_FRAME_SIZE, &m_frameSamples);
}

CSpeexCodecInstance::~CSpeexCodecInstance()
{
    speex_encoder_destroy(m_encoder);
    speex_decoder_destroy(m_decoder);
    speex_bits_destroy(&m_encodeBits);
    speex_bits_destroy(&m_decodeBits);
}

int CSpeexCodecInstance::Encode(const int16_t* pcm, int samples, uint8_t* output, int& length)
{
    // The first test also guards the remainder against division by zero. With 160-sample frames,
    // 480 samples make three frames and 200 are refused.
    if (m_frameSamples <= 0 || samples % m_frameSamples != 0) {
        length = 0;
        return CODEC_BAD_FRAME_LENGTH;
    }
    speex_bits_reset(&m_encodeBits);
    for (int offset = 0; offset < samples; offset += m_frameSamples)
        speex_encode_int(m_encoder, const_cast<int16_t*>(pcm + offset), &m_encodeBits); // reads only
    // Checked before writing, since speex_bits_write would cut the packet to the room without an
    // error.
    if (speex_bits_nbytes(&m_encodeBits) > length) {
        length = 0;
        return CODEC_OUTPUT_TOO_SMALL;
    }
    length = speex_bits_write(&m_encodeBits, reinterpret_cast<char*>(output), length);
    return CODEC_OK;
}

int CSpeexCodecInstance::Decode(const Frame& frame, int16_t* pcm, int& samples)
{
    if (samples < m_frameSamples) {
        samples = 0;
        return CODEC_OUTPUT_TOO_SMALL;
    }
    speex_bits_read_from(&m_decodeBits, reinterpret_cast<const char*>(frame.data), frame.length);
    if (speex_decode_int(m_decoder, &m_decodeBits, pcm) != 0) {
        samples = 0;
        return CODEC_BAD_PACKET;
    }
    samples = m_frameSamples;
    return CODEC_OK;
}
