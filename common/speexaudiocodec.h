#pragma once
// The Speex codec (type 1), and the echo cancellation and preprocessing steps that the PCM and
// telephony codecs derived from it share.

#include "common/audiocodecbase.h"
#include "common/lograte.h"

#include <speex/speex_bits.h>

#include <cstdint>
#include <mutex>
#include <vector>

struct SpeexEchoState_;

/** Narrowband below 16 kHz, wideband below 32 kHz, ultra-wideband above. */
int SpeexModeIdForRate(int sampleRate);

class CSpeexAudioCodec : public CAudioCodecBase {
public:
    explicit CSpeexAudioCodec(uint16_t frameMilliseconds);
    ~CSpeexAudioCodec() override;

    bool Encode(const int16_t* pcm, int sampleCount, uint8_t* output, int& length) override;
    /**
     * Decodes every frame of the packet (frames of any mode, one after another bit by bit,
     * ending in a terminator or the last byte) and delivers the first. A packet that holds no
     * whole number of frames, or more than kMaxPacketFrames, is dropped whole, with a log line.
     */
    bool Decode(const uint8_t* data, int length, int16_t* pcm, int& outCount) override;
    bool DecodeNextFrame(int16_t* pcm, int& outCount, bool& voice) override;
    /** Queues decoded audio as the echo reference (echo cancellation on, encoder running). */
    void FeedEchoReference(const int16_t* pcm, int samples) override;
    /** Clears the echo reference history. */
    void Reset() override;
    void InitializeEncoder() override;
    void InitializeDecoder() override;
    void EnableVbr() override { m_vbr = true; }
    void SetComplexityOffset(int8_t offset) override { m_complexityOffset = offset; }
    void SetQualityOffset(int8_t offset) override { m_qualityOffset = offset; }
    bool Preprocess(int16_t* frame) override;

    /** 200 ms: about what a full-size G.711 packet carries. */
    static constexpr int kMaxPacketFrames = 10;

    /** What a silent frame after a silent frame is sent as. */
    static constexpr uint8_t kSilenceFrame[6] = {0x0E, 0x9D, 0x66, 0x00, 0x01, 0xEF};

protected:
    /** The encoder-independent part of InitializeEncoder: echo canceller and preprocessor. */
    void InitializeEncodeProcessing();
    /** The decoder-independent part of InitializeDecoder: decode-side gain control. */
    void InitializeDecodeProcessing();
    /** Echo cancellation against the oldest queued reference, then encode-side preprocessing. */
    bool ProcessForEncoding(int16_t*& frame);
    /** Echo reference, decode-side preprocessing and conversion of a decoded frame. */
    bool FinishDecoding(int16_t* frame, int samples, int16_t* output, int& outCount);

    bool m_vbr = false;
    int8_t m_complexityOffset = 0;
    int8_t m_qualityOffset = 0;

private:
    static constexpr int kEchoHistoryFrames = 20;
    static constexpr int kEchoFrameSamples = 1920;

    void ClearEchoHistory();
    /** Decodes the packet's frames into m_packetFrames; their number, or -1 for a broken packet. */
    int DecodePacketFrames(const uint8_t* data, int length);
    void ApplyEncoderSettings();
    void DestroyEncoder();
    void DestroyDecoder();

    void* m_encoder = nullptr;
    SpeexBits m_encodeBits{};
    void* m_decoder = nullptr;
    SpeexBits m_decodeBits{};
    int m_decoderFrameSamples = 0;
    // The decoded frames of the last packet, one slot each, and the next to deliver.
    std::vector<int16_t> m_packetFrames;
    int m_packetSlotSamples = 0;
    int m_packetFrameCount = 0;
    int m_nextPacketFrame = 0;
    CLogRate m_brokenPacketLog;
    SpeexEchoState_* m_echo = nullptr;
    bool m_previousFrameSilent = false;
    // The receive thread queues references that the send thread consumes.
    std::mutex m_echoLock;
    std::vector<int16_t> m_echoHistory;
    int m_queuedFrames = 0;
    int m_readIndex = 0;
    int m_writeIndex = 0;
    std::vector<int16_t> m_echoOutput;
};
