#pragma once
// Opus for the browser peers' RTP: a mono encoder and decoder at one of Opus's own rates (8, 12,
// 16, 24 or 48 kHz), run on the audio device's tick thread. libopus stays behind this pair.

#include <cstddef>
#include <cstdint>

struct OpusEncoder;
struct OpusDecoder;

/** Audio for a browser: general-audio mode (CELT), complexity 4, 64 kbit/s constrained VBR. */
class CWebrtcOpusEncoder {
public:
    explicit CWebrtcOpusEncoder(uint32_t rate);
    ~CWebrtcOpusEncoder();
    CWebrtcOpusEncoder(const CWebrtcOpusEncoder&) = delete;
    CWebrtcOpusEncoder& operator=(const CWebrtcOpusEncoder&) = delete;

    bool IsValid() const { return m_encoder != nullptr; }
    /** One packet of `samples` samples (2.5 to 60 ms at the rate) into `out`; its length, or -1. */
    int Encode(const int16_t* pcm, int samples, uint8_t* out, size_t room);

private:
    OpusEncoder* m_encoder = nullptr;
};

class CWebrtcOpusDecoder {
public:
    /** The longest packet Opus carries, 120 ms, in samples at 48 kHz. */
    static constexpr int kMaxPacketSamples = 5760;

    explicit CWebrtcOpusDecoder(uint32_t rate);
    ~CWebrtcOpusDecoder();
    CWebrtcOpusDecoder(const CWebrtcOpusDecoder&) = delete;
    CWebrtcOpusDecoder& operator=(const CWebrtcOpusDecoder&) = delete;

    bool IsValid() const { return m_decoder != nullptr; }
    /** One packet (stereo packets are mixed down) into at most `room` samples; how many, or -1. */
    int Decode(const uint8_t* packet, size_t length, int16_t* pcm, int room);
    /** Concealment of a lost packet of `samples` samples (a multiple of 2.5 ms); how many, or -1. */
    int Conceal(int16_t* pcm, int samples);

private:
    OpusDecoder* m_decoder = nullptr;
};
