#pragma once
// A configuration for the console's audio settings and options editors: a panel, a control panel
// for Apple iOS on G.711 u-Law, a SIP softphone, a registered and a direct IP trunk, an RTSP video
// source and a device interface; a 16 kHz mix, a geo-mapping server, DEFAULT voice-activity time
// 300 ms; a sound file in the server's sound folder.

#include <string>

namespace recordsfixture {
constexpr int kPanel = 0;            // Windows Desktop panel on OPUS 20 ms at 48 kHz, voice-activity time 200 ms
constexpr int kIosPanel = 1;         // control panel for Apple iOS, codec G.711 u-Law
constexpr int kSoftphone = 2;        // SIP softphone (102)
constexpr int kRegisteredTrunk = 3;  // registered trunk (105), ring tone "Missing.wav" (not a sound file)
constexpr int kVideoSource = 4;      // RTSP video source (150), HTTP port 0
constexpr int kDirectTrunk = 5;      // direct IP trunk (104)
constexpr int kDeviceInterface = 6;  // four-wire (50) on codec 12, which has no row in the codec table
constexpr const char* kSoundFile = "Chime.wav";
constexpr const char* kStoredRingTone = "Missing.wav";

/** Writes the configuration and the sound folder into a server data folder; false when it cannot. */
bool WriteRecordsConfiguration(const std::string& folder);
} // namespace recordsfixture
