#pragma once
// The standard sound events and their files in the "Sound Files" folder. The configuration names
// the client connect and disconnect sounds by these IDs; the core plays them as tones and
// selector sounds, and the file lists leave these files out.

#include <string_view>

enum SoundEventId : int {
    SOUND_LOW_BATTERY_ALERT_DISPLAYED = 1,
    SOUND_BATTERY_LEVEL_05 = 2,
    SOUND_BATTERY_LEVEL_10 = 3,
    SOUND_BATTERY_LEVEL_15 = 4,
    SOUND_BATTERY_LEVEL_20 = 5,
    SOUND_BATTERY_LEVEL_25 = 6,
    SOUND_BATTERY_LEVEL_30 = 7,
    SOUND_SELECTOR_TALK_ON = 8,
    SOUND_SELECTOR_TALK_OFF = 9,
    SOUND_SELECTOR_LISTEN_ON = 10,
    SOUND_SELECTOR_LISTEN_OFF = 11,
    SOUND_CLIENT_CONNECT = 12,
    SOUND_CLIENT_DISCONNECT = 13,
    SOUND_DTMF_0 = 14,
    SOUND_DTMF_1 = 15,
    SOUND_DTMF_2 = 16,
    SOUND_DTMF_3 = 17,
    SOUND_DTMF_4 = 18,
    SOUND_DTMF_5 = 19,
    SOUND_DTMF_6 = 20,
    SOUND_DTMF_7 = 21,
    SOUND_DTMF_8 = 22,
    SOUND_DTMF_9 = 23,
    SOUND_DTMF_STAR = 24,
    SOUND_DTMF_POUND = 25,
    SOUND_DIAL_TONE = 26,
    SOUND_RINGING = 27,
    SOUND_CONNECT = 28,
    SOUND_DISCONNECT = 29,
    SOUND_REORDER_TONE = 30,
};

/** DTMF digit index 0-9, 10 for star, 11 for pound. */
constexpr int kDtmfDigitCount = 12;

/** File name of a sound event; null for an ID not in the table. */
const char* SoundFileNameFromId(int soundEventId);

/** The sound event whose file has exactly this name; 0 when none. */
int SoundIdFromFileName(std::string_view fileName);
