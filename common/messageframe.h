#pragma once
// The frames of the TCP message transport, as they stand on the wire (little-endian).

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
/** Framed form: the header, then the payload, then the 4-byte stop marker. */
struct MessageFrameHeader {
    uint32_t startMarker;
    uint32_t totalLength; // payload length + 20
    uint32_t reserved;
    uint16_t messageId;
    uint16_t parameter;
};
/** Legacy form of old clients and consoles: the header, then the payload. */
struct LegacyFrameHeader {
    uint16_t messageId;
    uint16_t parameter;
    uint32_t totalLength; // payload length + 8
};
#pragma pack(pop)

static_assert(sizeof(MessageFrameHeader) == 16);
static_assert(offsetof(MessageFrameHeader, totalLength) == 4 && offsetof(MessageFrameHeader, messageId) == 12);
static_assert(sizeof(LegacyFrameHeader) == 8);
static_assert(offsetof(LegacyFrameHeader, totalLength) == 4);

// The markers and the frame overhead are those the output queue writes (CMessageQueue).
constexpr uint16_t KEEP_ALIVE_MESSAGE_ID = 0xFFFF;

/** Reads a little-endian value at any offset. */
inline uint16_t ReadLe16(const uint8_t* p)
{
    return uint16_t(p[0] | (p[1] << 8));
}
inline uint32_t ReadLe32(const uint8_t* p)
{
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline void WriteLe16(uint8_t* p, uint16_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
}
inline void WriteLe32(uint8_t* p, uint32_t value)
{
    p[0] = uint8_t(value);
    p[1] = uint8_t(value >> 8);
    p[2] = uint8_t(value >> 16);
    p[3] = uint8_t(value >> 24);
}
