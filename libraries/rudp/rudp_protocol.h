#pragma once
// The reliable-UDP wire format: one message per datagram, an 8-byte header (big-endian sequence and
// acknowledgement numbers) and up to 1464 payload bytes; and the 16-bit sequence arithmetic.

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
/** The message header as it stands on the wire; sequence and acknowledgement are big-endian. */
struct RUDP_Header {
    uint8_t destination_id;
    uint8_t source_id;
    uint8_t flags;
    uint8_t seqno[2];
    uint8_t ackno[2];
    uint8_t window;
};
#pragma pack(pop)
static_assert(sizeof(RUDP_Header) == 8);
static_assert(offsetof(RUDP_Header, flags) == 2);
static_assert(offsetof(RUDP_Header, seqno) == 3);
static_assert(offsetof(RUDP_Header, ackno) == 5);
static_assert(offsetof(RUDP_Header, window) == 7);

namespace RUDP_Protocol {

constexpr uint32_t SIZE_HEADER = 8;
constexpr uint32_t OFST_PAYLOAD = 8;
constexpr uint32_t SIZE_MESSAGE = 1472;
constexpr uint32_t SIZE_PAYLOAD = SIZE_MESSAGE - SIZE_HEADER;
constexpr uint32_t SERVICES_LIMIT = 256;
/** Size of one proxy address in a START payload: IPv4 address and port, network order. */
constexpr uint32_t SIZE_PROXY_ADDRESS = 6;
/** The library's UDP port. */
constexpr uint16_t PORT = 27415;

constexpr uint8_t FLAG_START = 0x01;
constexpr uint8_t FLAG_KILL = 0x02;
constexpr uint8_t FLAG_ACK = 0x04;
constexpr uint8_t FLAG_HINT = 0x08;
constexpr uint8_t FLAG_UP = 0x10;
constexpr uint8_t FLAG_DATA = 0x20;
constexpr uint8_t FLAG_NOP = 0x40;
constexpr uint8_t valid_flags = 0x7F;

/** True when a received message may be processed. */
bool Is_Valid_Message(const uint8_t* message, size_t length);

} // namespace RUDP_Protocol

inline uint16_t seqno_next(uint16_t s)
{
    return uint16_t(s + 1);
}

inline uint16_t seqno_prev(uint16_t s)
{
    return uint16_t(s - 1);
}

/** The unsigned distance from b forward to a; every order test of the library is made with it. */
inline uint16_t seqno_difference(uint16_t a, uint16_t b)
{
    return uint16_t(a - b);
}
