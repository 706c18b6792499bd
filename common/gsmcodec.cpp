/*
 * Runs libgsm over whole frames, with separate states for the two directions because each carries
 * history from frame to frame. Encode takes any number of whole frames, Decode exactly one; a
 * failure sets the output count to 0.
 */
#include "common/gsmcodec.h"

#include <gsm.h>

#include <algorithm>

CGsmCodec::CGsmCodec()
    : m_encoder(gsm_create())
    , m_decoder(gsm_create())
{
}

CGsmCodec::~CGsmCodec()
{
    if (m_encoder)
        gsm_destroy(m_encoder);
    if (m_decoder)
        gsm_destroy(m_decoder);
}

int CGsmCodec::Encode(const int16_t* pcm, int samples, uint8_t* output, int& length)
{
    // 320 samples make 2 frames and 66 bytes; 200 samples are refused, as no remainder is kept for
    // the next call.
    const int frames = samples / kFrameSamples;
    if (samples % kFrameSamples != 0 || !m_encoder) {
        length = 0;
        return CODEC_BAD_FRAME_LENGTH;
    }
    if (length < frames * kFrameBytes) {
        length = 0;
        return CODEC_OUTPUT_TOO_SMALL;
    }
    // libgsm takes a mutable block it never writes.
    gsm_signal block[kFrameSamples];
    for (int i = 0; i < frames; ++i) {
        std::copy(pcm + i * kFrameSamples, pcm + (i + 1) * kFrameSamples, block);
        gsm_encode(m_encoder, block, output + i * kFrameBytes);
    }
    length = frames * kFrameBytes;
    return CODEC_OK;
}

int CGsmCodec::Decode(const Frame& frame, int16_t* pcm, int& samples)
{
    if (frame.length != kFrameBytes || !m_decoder) {
        samples = 0;
        return CODEC_BAD_FRAME_LENGTH;
    }
    if (samples < kFrameSamples) {
        samples = 0;
        return CODEC_OUTPUT_TOO_SMALL;
    }
    // gsm_decode takes a mutable block, while the frame's data is only read here.
    gsm_byte bytes[kFrameBytes];
    std::copy(frame.data, frame.data + kFrameBytes, bytes);
    // Nonzero means that libgsm did not recognise the block as a GSM frame.
    if (gsm_decode(m_decoder, bytes, pcm) != 0) {
        samples = 0;
        return CODEC_BAD_PACKET;
    }
    samples = kFrameSamples;
    return CODEC_OK;
}
