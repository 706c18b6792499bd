/*
 * Holds the two libgsm states of one stream and fixes the sizes that Encode and Decode check
 * against.
 */
#pragma once
// GSM 06.10 full rate through libgsm: 20 ms of 8 kHz PCM in frames of 33 bytes.

#include "common/codecinstance.h"

// Spares includers the libgsm header.
struct gsm_state;

class CGsmCodec : public CCodecInstance {
public:
    static constexpr int kFrameSamples = 160;
    static constexpr int kFrameBytes = 33;

    CGsmCodec();
    ~CGsmCodec() override;

    // A copy would destroy the same states a second time.
    CGsmCodec(const CGsmCodec&) = delete;
    CGsmCodec& operator=(const CGsmCodec&) = delete;

    int GetFrameSamples() const override { return kFrameSamples; }
    int Encode(const int16_t* pcm, int samples, uint8_t* output, int& length) override;
    int Decode(const Frame& frame, int16_t* pcm, int& samples) override;

protected:
    int GetFrameBytes() const override { return kFrameBytes; }

private:
    // Null when gsm_create failed; the calls that need the state then return an error.
    gsm_state* m_encoder;
    gsm_state* m_decoder;
};
