#pragma once
// The client audio datagram: an 8-byte header (client index, CRC-16 of the whole datagram, a
// reserved word) and one or more codec frames back to back, each with a 4-byte header (length
// including the header, packet ID). Two-byte datagrams hold the client index alone: the Audio
// Test a client sends from a new address (answered with the UDP source port the server saw) and
// the Audio Stop of a side that stops sending. Little-endian throughout.

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)

struct AudioDatagramHeader {
    uint16_t clientIndex;
    uint16_t crc;       // 0: the datagram carries no checksum
    uint32_t reserved;
};

struct AudioFrameHeader {
    uint16_t length;    // bytes, this header included
    uint16_t packetId;  // +1 per frame, modulo 65536
};

#pragma pack(pop)

static_assert(sizeof(AudioDatagramHeader) == 8 && offsetof(AudioDatagramHeader, crc) == 2);
static_assert(sizeof(AudioFrameHeader) == 4 && offsetof(AudioFrameHeader, packetId) == 2);

constexpr uint32_t kAudioDatagramMaxBytes = 1948;
constexpr uint32_t kAudioControlBytes = 2;
constexpr uint32_t kAudioDatagramHeaderBytes = sizeof(AudioDatagramHeader);
constexpr uint32_t kAudioFrameHeaderBytes = sizeof(AudioFrameHeader);
/** The first packet ID of a stream sent to the server must be below this. */
constexpr uint16_t kAudioFirstPacketIdLimit = 5;

/** CRC-16/ARC of the whole datagram with its CRC field taken as 0 (the datagram is not changed). */
uint16_t ComputeAudioDatagramCrc(const uint8_t* datagram, uint32_t length);
