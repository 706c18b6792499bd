#pragma once
// The codec byte of a client or SIP line, and the display names the programs show for it.

#include <cstdint>

enum AudioCodecType : uint8_t {
    AUDIO_CODEC_PCM_20MS = 0,
    AUDIO_CODEC_SPEEX = 1,
    AUDIO_CODEC_G722 = 2,
    AUDIO_CODEC_ILBC = 3,
    AUDIO_CODEC_G711_ULAW = 4,
    AUDIO_CODEC_G711_ALAW = 5,
    AUDIO_CODEC_GSM = 6,
    AUDIO_CODEC_SPEEX2 = 7,
    AUDIO_CODEC_G7221 = 8,
    AUDIO_CODEC_PCM_5MS = 9,
    AUDIO_CODEC_OPUS_20MS = 10,
    AUDIO_CODEC_OPUS_5MS = 11,
    /** Plain PCM of browser clients; it has no row in the name table. */
    AUDIO_CODEC_PCM_10MS = 12,
};

/** The long name when longForm is exactly 1, else the short one; "" for a type without a row. */
const char* GetAudioCodecName(uint8_t type, int longForm);
/** Milliseconds of audio in one frame of the type's row; 0 for a type without a row. */
uint16_t CodecFrameTime(uint8_t type);
