/*
 * Turns a codec name and clock rate into a codec object, and supplies the packet splitting that
 * codecs share unless they override it. Parse cuts a packet into frames, which then go to Decode
 * one at a time. Failures travel as status numbers with a text for each, or as a reason string
 * from the factory.
 */
#include "common/codecinstance.h"

#include "common/g711codec.h"
#include "common/g722codec.h"
#include "common/gsmcodec.h"
#include "common/speexcodecinstance.h"

#include <algorithm>

const char* CodecStatusText(int status)
{
    switch (status) {
    case CODEC_OK:
        return "Success";
    case CODEC_BAD_FRAME_LENGTH:
        return "Frame length is not a whole number of codec frames";
    case CODEC_OUTPUT_TOO_SMALL:
        return "Output buffer too small";
    case CODEC_BAD_PACKET:
        return "Malformed packet";
    default:
        return "Unknown codec error";
    }
}

// The frames point into data, so the packet must outlive them, and the array needs room for
// kMaxFramesPerPacket entries. With 33-byte frames, 70 bytes yield lengths 33, 33 and 4.
int CCodecInstance::Parse(const uint8_t* data, int length, Frame* frames, int& count)
{
    count = 0;
    if (!data || length <= 0)
        return CODEC_BAD_PACKET;
    const int frameBytes = GetFrameBytes();
    // A zero step would never advance the loop below, so the whole packet becomes one frame.
    if (frameBytes == 0) {
        frames[count++] = Frame{data, length};
        return CODEC_OK;
    }
    // A trailing partial frame is passed on; codecs that cannot decode one refuse it there.
    for (int offset = 0; offset < length && count < kMaxFramesPerPacket; offset += frameBytes)
        frames[count++] = Frame{data + offset, std::min(frameBytes, length - offset)};
    return CODEC_OK;
}

// On success error keeps its earlier content, so test the returned pointer instead.
std::unique_ptr<CCodecInstance> CreateCodecInstance(const std::string& name, int clockRate, std::string& error)
{
    auto wrongRate = [&](int rate) {
        error = name + " runs only at " + std::to_string(rate) + " Hz";
        return nullptr;
    };
    if (name == "PCMU" || name == "PCMA")
        return clockRate == 8000 ? std::make_unique<CG711Codec>(name == "PCMA") : wrongRate(8000);
    if (name == "GSM")
        return clockRate == 8000 ? std::make_unique<CGsmCodec>() : wrongRate(8000);
    // Selected by the 16000 Hz sampling rate, not the 8000 Hz clock that RTP signals for G.722.
    if (name == "G722")
        return clockRate == 16000 ? std::make_unique<CG722Codec>() : wrongRate(16000);
    if (name == "SPEEX") {
        if (clockRate == 8000 || clockRate == 16000 || clockRate == 32000)
            return std::make_unique<CSpeexCodecInstance>(clockRate);
        error = "SPEEX runs only at 8000, 16000 or 32000 Hz";
        return nullptr;
    }
    if (name == "iLBC" || name == "G7221") {
        error = "no " + std::string(name == "iLBC" ? "iLBC" : "G.722.1") + " codec library is available on this system";
        return nullptr;
    }
    error = "unknown codec";
    return nullptr;
}
