#pragma once
// The codec frames inside one RTP audio payload. Peers put one or more frames into a packet
// (20, 30, 40 ms...), and the decoders take one frame at a time.

#include <cstddef>
#include <cstdint>
#include <vector>

struct RtpAudioFrame {
    const uint8_t* data;
    int length;
};

/**
 * Splits a payload of the codec type (`AudioCodecType`) at the clock rate into the frames of
 * `frameMs` that the decoder takes. G.711 takes any length (a short tail is a frame of its own);
 * G.722 and GSM whole frames only; an Opus packet of several frames is repacketized into single
 * frames held in `storage`; other codecs take the packet whole (Speex frames are packed bit by
 * bit: its decoder finds them). False, and nothing split, for a length that is no whole number
 * of frames or a packet that does not parse.
 */
bool SplitRtpAudioPayload(uint8_t codecType, int clockRate, int frameMs, const uint8_t* data, size_t length,
                          std::vector<RtpAudioFrame>& frames, std::vector<uint8_t>& storage);
