#pragma once
// Plain 16-bit PCM (types 0, 9 and 12, and any unknown type): frames of 20, 5 or 10 ms sent as
// little-endian samples at the codec rate.

#include "common/speexaudiocodec.h"

class CNoAudioCodec : public CSpeexAudioCodec {
public:
    /** The device format starts at 16,000 Hz until SetDeviceFormat sets it. */
    explicit CNoAudioCodec(uint16_t frameMilliseconds);

    bool Encode(const int16_t* pcm, int sampleCount, uint8_t* output, int& length) override;
    /** No data resets the decode converter and gives no output. */
    bool Decode(const uint8_t* data, int length, int16_t* pcm, int& outCount) override;
    /** Sets up gain control only (when enabled, on either side). */
    void InitializeEncoder() override;
    void InitializeDecoder() override {}
};
