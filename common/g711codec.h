#pragma once
// G.711 logarithmic PCM, µ-law (PCMU) and A-law (PCMA): one byte per sample at 8 kHz, in
// 10 ms frames of 80 bytes.

#include "common/codecinstance.h"

#include <cstdint>

uint8_t LinearToUlaw(int16_t sample);
int16_t UlawToLinear(uint8_t code);
uint8_t LinearToAlaw(int16_t sample);
int16_t AlawToLinear(uint8_t code);

class CG711Codec : public CCodecInstance {
public:
    explicit CG711Codec(bool aLaw) : m_aLaw(aLaw) {}

    int GetFrameSamples() const override { return 80; }
    int Encode(const int16_t* pcm, int samples, uint8_t* output, int& length) override;
    int Decode(const Frame& frame, int16_t* pcm, int& samples) override;

protected:
    int GetFrameBytes() const override { return 80; }

private:
    const bool m_aLaw;
};
