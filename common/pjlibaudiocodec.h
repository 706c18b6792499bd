#pragma once
// The telephony codecs (types 2 to 8: G.722, iLBC, G.711 µ-law and A-law, GSM, Speex #2,
// G.722.1) behind the Speex codec's echo cancellation and preprocessing. Each codec is an
// instance of the telephony codec set, made for the codec name and rate when the codec is
// initialised. iLBC and G.722.1 have no implementation here: their instance cannot be made,
// which is logged once, and the stream then carries no audio.

#include "common/codecinstance.h"
#include "common/speexaudiocodec.h"

#include <memory>
#include <mutex>
#include <string>

class CPjlibAudioCodec : public CSpeexAudioCodec {
public:
    /** codecName: "G722", "iLBC", "PCMU", "PCMA", "GSM", "SPEEX" or "G7221". */
    CPjlibAudioCodec(uint16_t frameMilliseconds, const char* codecName);

    bool Encode(const int16_t* pcm, int sampleCount, uint8_t* output, int& length) override;
    /** A packet of several codec frames is decoded frame after frame into one codec frame. */
    bool Decode(const uint8_t* data, int length, int16_t* pcm, int& outCount) override;
    void InitializeEncoder() override;
    void InitializeDecoder() override;

private:
    void CreateInstance();
    bool DecodeFrames(const CCodecInstance::Frame* frames, int count, int16_t* frame, int& decoded);

    const std::string m_codecName;
    std::mutex m_instanceLock;
    std::unique_ptr<CCodecInstance> m_instance;
    bool m_creationFailureLogged = false;
};
