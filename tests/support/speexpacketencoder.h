#pragma once
// Speex packets as a far end makes them with libspeex: several frames packed bit after bit into
// one packet, padded to its last byte with the library's terminator.

#include <cstdint>
#include <vector>

class SpeexPacketEncoder {
public:
    /** Narrowband at 8 kHz, wideband at 16 kHz; vbr: each frame in the mode its audio needs. */
    explicit SpeexPacketEncoder(int sampleRate, bool vbr = false);
    ~SpeexPacketEncoder();
    SpeexPacketEncoder(const SpeexPacketEncoder&) = delete;
    SpeexPacketEncoder& operator=(const SpeexPacketEncoder&) = delete;

    /** Samples of one 20 ms frame. */
    int FrameSamples() const { return m_frameSamples; }
    /** The next `frames` frames of the stream, from frames * FrameSamples() samples at pcm, as one packet. */
    std::vector<uint8_t> Encode(const int16_t* pcm, int frames);

private:
    void* m_encoder = nullptr;
    int m_frameSamples = 0;
};
