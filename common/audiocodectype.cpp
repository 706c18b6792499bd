/*
 * Answers questions about a codec type byte from one constant table. Both public functions search
 * it through FindRow and turn a missing row into a harmless value, an empty name or a frame time
 * of 0.
 */
#include "common/audiocodectype.h"

namespace {

struct CodecNameRow {
    // Written as plain digits in the table, so a row must be kept in step with AudioCodecType by
    // hand.
    uint8_t type;
    const char* longName;
    // Not unique: types 1 and 7 share one short name, so it cannot identify a type.
    const char* shortName;
    uint16_t frameMilliseconds;
};

// Ended by type 0xFF, which therefore never matches.
constexpr CodecNameRow kCodecNames[] = {
    {0, "PCM (Pulse Code Modulation) @ 20ms ", "PCM @ 20ms", 20},
    {1, "Speex (Code Excited Linear Prediction)", "Speex CELP", 20},
    {2, "G.722 (Adaptive Differential PCM)", "G.722 ADPCM", 20},
    {3, "iLBC (Internet Low Bit Rate)", "iLBC", 20},
    {4, "G.711 u-Law (Logarithmic PCM)", "G.711 u-Law PCM", 20},
    {5, "G.711 A-Law (Logarithmic PCM)", "G.711 A-Law PCM", 20},
    {6, "GSM (Global System for Mobile)", "GSM", 20},
    {7, "Speex #2 (Code Excited Linear Prediction)", "Speex CELP", 20},
    {8, "G.722.1 (Adaptive Differential PCM)", "G.722.1 ADPCM", 20},
    {9, "PCM (Pulse Code Modulation) @ 5ms", "PCM @ 5ms", 5},
    {10, "OPUS (Constrained Energy Lapped Transform) @ 20ms", "OPUS @ 20ms", 20},
    {11, "OPUS (Constrained Energy Lapped Transform) @ 5ms", "OPUS @ 5ms", 5},
    {0xFF, "", "", 0},
};

const CodecNameRow* FindRow(uint8_t type)
{
    for (const CodecNameRow& row : kCodecNames) {
        if (row.type == 0xFF)
            break;
        if (row.type == type)
            return &row;
    }
    return nullptr;
}

} // namespace

const char* GetAudioCodecName(uint8_t type, int longForm)
{
    const CodecNameRow* row = FindRow(type);
    if (!row)
        return "";
    return longForm == 1 ? row->longName : row->shortName;
}

uint16_t CodecFrameTime(uint8_t type)
{
    const CodecNameRow* row = FindRow(type);
    // AUDIO_CODEC_PCM_10MS also ends up at 0 here, so callers must check before dividing by the
    // result.
    return row ? row->frameMilliseconds : 0;
}
