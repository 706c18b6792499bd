#pragma once
// One instance of a telephony codec (G.711, G.722, GSM 06.10, Speex) behind CPjlibAudioCodec.
// An instance holds separate encoder and decoder states, so a stream's send and receive
// threads may use it at the same time. Packets are split into the codec's own frames and
// decoded frame by frame.

#include <cstdint>
#include <memory>
#include <string>

enum CodecStatus : int {
    CODEC_OK = 0,
    CODEC_BAD_FRAME_LENGTH,
    CODEC_OUTPUT_TOO_SMALL,
    CODEC_BAD_PACKET,
};

/** Text of a status for the codec's error lines. */
const char* CodecStatusText(int status);

class CCodecInstance {
public:
    struct Frame {
        const uint8_t* data = nullptr;
        int length = 0;
    };
    static constexpr int kMaxFramesPerPacket = 4;

    virtual ~CCodecInstance() = default;

    /** PCM samples in one codec frame. */
    virtual int GetFrameSamples() const = 0;
    /** Encodes whole codec frames of PCM; length: in, room at output; out, bytes written. */
    virtual int Encode(const int16_t* pcm, int samples, uint8_t* output, int& length) = 0;
    /** Splits a packet into at most kMaxFramesPerPacket frames that point into it. */
    virtual int Parse(const uint8_t* data, int length, Frame* frames, int& count);
    /** Decodes one frame; samples: in, room at pcm; out, samples written. */
    virtual int Decode(const Frame& frame, int16_t* pcm, int& samples) = 0;

protected:
    /** Bytes of one encoded frame for codecs with fixed frames; 0 for a packet-sized frame. */
    virtual int GetFrameBytes() const = 0;
};

/**
 * The instance for a codec name ("G722", "PCMU", "PCMA", "GSM", "SPEEX") and clock rate;
 * null with the reason in error when this system has no such codec.
 */
std::unique_ptr<CCodecInstance> CreateCodecInstance(const std::string& name, int clockRate, std::string& error);
