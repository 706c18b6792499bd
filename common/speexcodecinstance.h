#pragma once
// Speex as a telephony codec (type 7, "Speex #2"): one 20 ms frame per packet at 8, 16 or
// 32 kHz, quality 8 and complexity 2, without the codec's own silence detection.

#include "common/codecinstance.h"

#include <speex/speex_bits.h>

class CSpeexCodecInstance : public CCodecInstance {
public:
    explicit CSpeexCodecInstance(int clockRate);
    ~CSpeexCodecInstance() override;

    CSpeexCodecInstance(const CSpeexCodecInstance&) = delete;
    CSpeexCodecInstance& operator=(const CSpeexCodecInstance&) = delete;

    int GetFrameSamples() const override { return m_frameSamples; }
    int Encode(const int16_t* pcm, int samples, uint8_t* output, int& length) override;
    int Decode(const Frame& frame, int16_t* pcm, int& samples) override;

protected:
    int GetFrameBytes() const override { return 0; }

private:
    void* m_encoder;
    SpeexBits m_encodeBits{};
    void* m_decoder;
    SpeexBits m_decodeBits{};
    int m_frameSamples = 0;
};
