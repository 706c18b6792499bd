#pragma once
// Base of the codec classes. A codec works at its own rate and frame length; the base adapts
// between that codec format and the device format (the server's mix rate), and runs the
// optional voice-activity detector and automatic gain control on one direction of the stream.

#include "common/debuglog.h"
#include "common/lograte.h"
#include "common/samplerateconverter.h"
#include "common/voiceactivitydetector.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

struct SpeexPreprocessState_;

class CAudioCodecBase {
public:
    /** frameMilliseconds: 5, 10 or 20, fixed for the codec's life. */
    explicit CAudioCodecBase(uint16_t frameMilliseconds);
    virtual ~CAudioCodecBase();

    CAudioCodecBase(const CAudioCodecBase&) = delete;
    CAudioCodecBase& operator=(const CAudioCodecBase&) = delete;

    /** The codec's own format; samples per frame follow from the rate and the frame time. */
    virtual void SetCodecFormat(int channels, int bytesPerSample, int sampleRate);
    /**
     * Encodes one device frame. length: in, the room at output; out, the bytes written (0 when
     * no frame can be sent). Returns whether the frame carries voice.
     */
    virtual bool Encode(const int16_t* pcm, int sampleCount, uint8_t* output, int& length) = 0;
    /**
     * Decodes one packet (data null: a missing packet) into one device frame. outCount is in
     * samples for 2-byte device samples and in bytes for 1-byte ones (which the output then
     * holds as unsigned bytes). Returns whether the frame carries voice.
     */
    virtual bool Decode(const uint8_t* data, int length, int16_t* pcm, int& outCount) = 0;
    /**
     * The next device frame of the packet the last Decode took, for codecs whose frames are
     * found only by decoding the packet (Speex packs them bit by bit). False, and outCount 0,
     * when the packet holds no further frame; voice: whether the frame carries voice.
     */
    virtual bool DecodeNextFrame(int16_t* pcm, int& outCount, bool& voice);
    /** Decode with the count in bytes. */
    virtual bool DecodeToBytes(const uint8_t* data, int length, int16_t* pcm, int& outBytes);
    /** Audio played to the far end, for codecs that cancel its echo. */
    virtual void FeedEchoReference(const int16_t* pcm, int samples);
    virtual void Reset();
    virtual void InitializeEncoder() = 0;
    virtual void InitializeDecoder() = 0;
    virtual void EnableVbr();
    virtual void SetSpareSetting(uint16_t value);
    virtual void SetComplexityOffset(int8_t offset);
    virtual void SetQualityOffset(int8_t offset);
    /** Gain control (in place) and voice detection on one codec-rate frame; true for voice. */
    virtual bool Preprocess(int16_t* frame);

    /** The format the codec's callers deliver and expect; makes the rate converters. */
    void SetDeviceFormat(int channels, int bytesPerSample, int sampleRate);
    uint16_t GetFrameMilliseconds() const { return m_frameMilliseconds; }
    int GetDeviceFrameSamples() const { return m_device.samplesPerFrame; }
    int GetDeviceFrameBytes() const { return m_device.samplesPerFrame * m_device.bytesPerSample; }
    int GetCodecSampleRate() const { return m_codec.sampleRate; }
    int GetCodecFrameSamples() const { return m_codec.samplesPerFrame; }

    /** Set: detection and gain control run on decoded audio; clear: on audio before encoding. */
    void SetDecodeSideProcessing(bool enabled) { m_decodeSide = enabled; }
    void SetVoiceActivityDetection(bool enabled) { m_voiceActivity = enabled; }
    void SetAutomaticGainControl(bool enabled, int16_t threshold);
    void SetEchoCancellation(bool enabled, uint16_t tailMilliseconds);
    uint16_t GetSpareSetting() const { return m_spareSetting; }

    /** PCM bytes produced by decoding, at the codec rate. */
    int32_t GetDecodedBytes() const { return m_decodedBytes.load(std::memory_order_relaxed); }
    /** PCM bytes handed to the encoder, at the codec rate. */
    int32_t GetEncodedInputBytes() const { return m_encodedInputBytes.load(std::memory_order_relaxed); }

protected:
    /** A decode error of a far end's packet: at most one line per interval for this codec (one line of a client). */
    template <typename... Args>
    void LogDecodeError(const char* format, const Args&... args)
    {
        uint32_t heldBack = 0;
        if (!m_decodeErrorLog.Allow(heldBack))
            return;
        DebugPrint(format, args...);
        if (heldBack)
            DebugPrint("(%u more decode errors since the last such line)", heldBack);
    }

    struct AudioFormat {
        int channels = 1;
        int bytesPerSample = 2;
        int sampleRate = 8000;
        int samplesPerFrame = 0;
    };

    /**
     * First step of every Encode: brings the device frame to one codec-rate frame in the
     * encode buffer. Null (logged) when the converter delivers the wrong length.
     */
    int16_t* PrepareEncodeFrame(const int16_t* pcm, int sampleCount);
    /** Preprocess on the encode side; true on the decode side. */
    bool ProcessBeforeEncoding(int16_t* frame);
    /** Preprocess on the decode side; true on the encode side. */
    bool ProcessAfterDecoding(int16_t* frame);
    /** Last step of every Decode: a codec-rate frame to the device format at output. */
    void DeliverDecodedFrame(const int16_t* frame, int samples, int16_t* output, int& outCount);
    bool HasDecodeConverter() const { return m_decodeConverter != nullptr; }
    /** Forgets the decode converter's filter history (the stream lost its continuity). */
    void ResetDecodeConverter();
    /** Gain control and detection, logging a refused frame with the codec's own text. */
    bool RunPreprocessing(int16_t* frame, const char* detectorFailureFormat);
    /** Replaces the gain-control preprocessor: one for the codec format when AGC is enabled. */
    void SetUpGainControl();
    /** A preprocessor for the codec format with AGC switched on at the threshold's level. */
    SpeexPreprocessState_* CreateGainControlPreprocessor() const;
    void ReplacePreprocessor(SpeexPreprocessState_* preprocessor);
    /** Room for one decoded codec frame, with slack for decoders that write whole own frames. */
    int16_t* DecodeBuffer() { return m_decodeFrame.data(); }
    int DecodeBufferSamples() const { return static_cast<int>(m_decodeFrame.size()); }

    bool m_decodeSide = false;
    bool m_voiceActivity = false;
    bool m_echoCancellation = false;
    uint16_t m_echoTailMilliseconds = 100;
    uint16_t m_spareSetting = 500;
    const uint16_t m_frameMilliseconds;
    AudioFormat m_device;
    AudioFormat m_codec;
    /** Set by every Encode (send thread), read by the echo reference (receive thread). */
    std::atomic<bool> m_encoderUsed{false};
    bool m_gainControl = false;
    int16_t m_gainThreshold = 0;
    int32_t m_baseComplexity = 2;

private:
    CLogRate m_decodeErrorLog;
    static int SamplesPerFrame(int sampleRate, uint16_t frameMilliseconds);
    void SizeFrameBuffers();

    std::atomic<int32_t> m_decodedBytes{0};
    std::atomic<int32_t> m_encodedInputBytes{0};
    std::unique_ptr<CSampleRateConverter> m_encodeConverter;
    std::unique_ptr<CSampleRateConverter> m_decodeConverter;
    CVoiceActivityDetector m_detector;
    bool m_detectorFailureLogged = false;
    SpeexPreprocessState_* m_preprocessor = nullptr;
    std::vector<int16_t> m_encodeFrame;
    std::vector<int16_t> m_decodeFrame;
};
