#pragma once
// The three messages the server sends a tally client of the telephone interface, in the framed
// transport, little-endian: levels of the phone lines, connection states of the first 100 clients,
// and the phone lines' names and numbers. The session accepts no requests. The builders return
// whole payloads; lists longer than a message holds are cut to its first entries.

#include "common/fixedtext.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

enum QuorvaneMessageId : uint16_t {
    QV_PHONE_LINE_AUDIO_SIGNAL_LEVELS = 8002,
    QV_PHONE_LINE_CONNECTION_STATES = 8003,
    QV_PHONE_LINE_DESCRIPTIONS = 8004,
};

/** Entries one level or description message holds. */
constexpr size_t kQuorvaneMaxEntries = 100;
/** Clients whose connection states the states message carries (and its parameter). */
constexpr size_t kQuorvaneStateClients = 100;
/** The level of a side that is silent or delivered no fresh value. */
constexpr float kQuorvaneNoLevelDb = -100.0f;

#pragma pack(push, 1)
struct QuorvaneLevelEntry {
    uint16_t phoneLine;       // client index of the line
    uint16_t reserved;
    float lineAverageDb;      // the phone line's client (Rx)
    float linePeakDb;
    float fourWireAverageDb;  // its four-wire client (Tx)
    float fourWirePeakDb;
};
static_assert(sizeof(QuorvaneLevelEntry) == 20);

struct QuorvaneDescriptionEntry {
    uint16_t phoneLine;
    FixedText16<21> name;
    FixedText16<21> number;
};
static_assert(sizeof(QuorvaneDescriptionEntry) == 86);
static_assert(offsetof(QuorvaneDescriptionEntry, name) == 2 && offsetof(QuorvaneDescriptionEntry, number) == 44);
#pragma pack(pop)

/** One phone line's levels in dB. */
struct PhoneLineLevels {
    uint16_t phoneLine = 0;
    float lineAverageDb = kQuorvaneNoLevelDb;
    float linePeakDb = kQuorvaneNoLevelDb;
    float fourWireAverageDb = kQuorvaneNoLevelDb;
    float fourWirePeakDb = kQuorvaneNoLevelDb;
};

/** One phone line's name and number. */
struct PhoneLineDescription {
    uint16_t phoneLine = 0;
    std::u16string name;
    std::u16string number;
};

/** 8002: u32 count, then 20 bytes per line (at most 100). */
std::vector<uint8_t> BuildPhoneLineAudioSignalLevels(const std::vector<PhoneLineLevels>& lines);
/** 8003: byte i is 1 when client i is connected. */
std::vector<uint8_t> BuildPhoneLineConnectionStates(const std::array<bool, kQuorvaneStateClients>& connected);
/** 8004: u16 count, then 86 bytes per line (at most 100); texts cut to 20 characters and terminated. */
std::vector<uint8_t> BuildPhoneLineDescriptions(const std::vector<PhoneLineDescription>& lines);

/**
 * Whether a tally client of that packed version gets descriptions: newer than 4.0.0 (major above
 * 4, or 4 with a minor or sub that is not 0); the build is not compared.
 */
bool IsQuorvaneDescriptionPeer(uint32_t packedVersion);
