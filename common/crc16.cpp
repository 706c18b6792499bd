#include "common/crc16.h"

#include <array>
#include <bit>
#include <cstring>

namespace {

static_assert(std::endian::native == std::endian::little, "eight bytes are read as one little-endian word");

// Eight tables, one byte further along each: eight bytes take eight look-ups instead of 64 bit steps
// (every audio datagram in and out is checked over its whole length).
using Tables = std::array<std::array<uint16_t, 256>, 8>;

constexpr Tables MakeTables()
{
    Tables tables{};
    for (int byte = 0; byte < 256; ++byte) {
        uint16_t crc = static_cast<uint16_t>(byte);
        for (int bit = 0; bit < 8; ++bit)
            crc = static_cast<uint16_t>((crc & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
        tables[0][size_t(byte)] = crc;
    }
    for (size_t k = 1; k < 8; ++k)
        for (size_t byte = 0; byte < 256; ++byte) {
            const uint16_t previous = tables[k - 1][byte];
            tables[k][byte] = static_cast<uint16_t>((previous >> 8) ^ tables[0][previous & 0xFF]);
        }
    return tables;
}

constexpr Tables kTables = MakeTables();

} // namespace

uint16_t Crc16(uint16_t initial, const void* data, uint32_t length)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(data);
    uint16_t crc = initial;
    for (; length >= 8; bytes += 8, length -= 8) {
        uint64_t word;
        std::memcpy(&word, bytes, sizeof word);
        word ^= crc;
        crc = static_cast<uint16_t>(kTables[7][word & 0xFF] ^ kTables[6][(word >> 8) & 0xFF] ^ kTables[5][(word >> 16) & 0xFF] ^
                                    kTables[4][(word >> 24) & 0xFF] ^ kTables[3][(word >> 32) & 0xFF] ^
                                    kTables[2][(word >> 40) & 0xFF] ^ kTables[1][(word >> 48) & 0xFF] ^ kTables[0][word >> 56]);
    }
    for (; length > 0; ++bytes, --length)
        crc = static_cast<uint16_t>((crc >> 8) ^ kTables[0][(crc ^ *bytes) & 0xFF]);
    return crc;
}
