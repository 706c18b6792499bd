#pragma once
// The Opus codec (types 10 and 11): 20 or 5 ms frames at 8, 12, 16, 24 or 48 kHz.

#include "common/audiocodecbase.h"

struct OpusEncoder;
struct OpusDecoder;

class COpusCodec : public CAudioCodecBase {
public:
    explicit COpusCodec(uint16_t frameMilliseconds);
    ~COpusCodec() override;

    /** Opus has no 32 kHz mode: that rate runs at 48 kHz. */
    void SetCodecFormat(int channels, int bytesPerSample, int sampleRate) override;
    bool Encode(const int16_t* pcm, int sampleCount, uint8_t* output, int& length) override;
    /** No data: packet-loss concealment for one frame. */
    bool Decode(const uint8_t* data, int length, int16_t* pcm, int& outCount) override;
    void InitializeEncoder() override;
    void InitializeDecoder() override;
    void EnableVbr() override { m_vbr = true; }
    /** Kept for the settings dialog's sake; Opus runs at its highest complexity. */
    void SetComplexityOffset(int8_t offset) override { m_complexityOffset = offset; }
    void SetQualityOffset(int8_t offset) override { m_qualityOffset = offset; }

private:
    static constexpr int kMaxPacketBytes = 1500;

    OpusEncoder* m_encoder = nullptr;
    OpusDecoder* m_decoder = nullptr;
    bool m_vbr = false;
    int8_t m_complexityOffset = 0;
    int8_t m_qualityOffset = 0;
    int m_lookahead = 0;
};
