/*
 * Pairs one spandsp encoder state with one decoder state, so each direction of a stream keeps its
 * own history between calls.
 */
#pragma once
// G.722 sub-band ADPCM at 64 kbit/s through spandsp: 16 kHz PCM in 10 ms frames of 80 bytes.

#include "common/codecinstance.h"

// Declared here so that includers do not need spandsp's headers.
struct g722_encode_state_s;
struct g722_decode_state_s;

class CG722Codec : public CCodecInstance {
public:
    static constexpr int kFrameSamples = 160;
    static constexpr int kFrameBytes = 80;

    CG722Codec();
    ~CG722Codec() override;

    // The destructor frees both states; a copy would free them again.
    CG722Codec(const CG722Codec&) = delete;
    CG722Codec& operator=(const CG722Codec&) = delete;

    int GetFrameSamples() const override { return kFrameSamples; }
    int Encode(const int16_t* pcm, int samples, uint8_t* output, int& length) override;
    int Decode(const Frame& frame, int16_t* pcm, int& samples) override;

protected:
    int GetFrameBytes() const override { return kFrameBytes; }

private:
    // Either state may be null; Encode and Decode then fail with CODEC_BAD_FRAME_LENGTH.
    g722_encode_state_s* m_encoder;
    g722_decode_state_s* m_decoder;
};
