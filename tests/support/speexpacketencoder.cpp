/*
 * Packs PCM frames into Speex packets with one encoder state for the object's life, so successive
 * packets continue one stream. The bit buffer, by contrast, is new for each packet.
 */
#include "support/speexpacketencoder.h"

#include <speex/speex.h>

#include <cstddef>

SpeexPacketEncoder::SpeexPacketEncoder(int sampleRate, bool vbr)
{
    m_encoder = speex_encoder_init(speex_lib_get_mode(sampleRate < 16000 ? SPEEX_MODEID_NB : SPEEX_MODEID_WB));
    int on = vbr ? 1 : 0;
    speex_encoder_ctl(m_encoder, SPEEX_SET_VBR, &on);
    speex_encoder_ctl(m_encoder, SPEEX_SET_SAMPLING_RATE, &sampleRate);
    // Asked of the encoder, as it depends on the mode: 160 samples narrowband, 320 wideband.
    speex_encoder_ctl(m_encoder, SPEEX_GET_FRAME_SIZE, &m_frameSamples);
}

SpeexPacketEncoder::~SpeexPacketEncoder()
{
    speex_encoder_destroy(m_encoder);
}

std::vector<uint8_t> SpeexPacketEncoder::Encode(const int16_t* pcm, int frames)
{
    SpeexBits bits;
    speex_bits_init(&bits);
    std::vector<int16_t> frame(static_cast<size_t>(m_frameSamples));
    for (int i = 0; i < frames; ++i) {
        // With 160 samples a frame, frame 1 is samples 160 to 319.
        frame.assign(pcm + i * m_frameSamples, pcm + (i + 1) * m_frameSamples); // the encoder may write its input
        speex_encode_int(m_encoder, frame.data(), &bits);
    }
    // Sized to the bits rounded up to whole bytes, then cut to what was written.
    std::vector<uint8_t> packet(static_cast<size_t>(speex_bits_nbytes(&bits)));
    packet.resize(static_cast<size_t>(speex_bits_write(&bits, reinterpret_cast<char*>(packet.data()), static_cast<int>(packet.size()))));
    speex_bits_destroy(&bits);
    return packet;
}
