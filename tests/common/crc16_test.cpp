/*
 * Checks Crc16 and Crc16Portable against known values and a slow bit-by-bit reference. The first
 * argument is the checksum so far, so data may be summed in pieces, and an empty piece leaves it
 * unchanged.
 */
#include "common/crc16.h"

#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

namespace {

TEST(Crc16Test, KnownVectors)
{
    EXPECT_EQ(Crc16(0, "123456789", 9), 0xBB3D);
    EXPECT_EQ(Crc16(0, "abc", 3), 0x9738);
    EXPECT_EQ(Crc16(0x1234, nullptr, 0), 0x1234);
}

TEST(Crc16Test, ChainsAcrossChunks)
{
    const char* text = "123456789";
    for (uint32_t split = 0; split <= 9; ++split)
        EXPECT_EQ(Crc16(Crc16(0, text, split), text + split, 9 - split), 0xBB3D) << split;
}

/** The checksum one bit at a time, as the polynomial defines it. */
uint16_t BitwiseCrc16(uint16_t crc, const uint8_t* bytes, size_t length)
{
    for (size_t i = 0; i < length; ++i) {
        uint8_t byte = bytes[i];
        // Bits are taken lowest first, so the polynomial appears in its reversed form. From a
        // checksum of 0, the single byte 0x01 gives 0xA001 after one bit and 0xC0C1 after all
        // eight.
        for (int bit = 0; bit < 8; ++bit, byte >>= 1)
            crc = static_cast<uint16_t>(((crc ^ byte) & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

TEST(Crc16Test, MatchesTheBitwiseChecksumAtEveryLengthAndAlignment)
{
    // The fixed seed makes a failure repeatable.
    std::mt19937 random(55);
    // The 8 spare bytes leave room for the longest run, 2000 bytes, at the largest offset, 7.
    std::vector<uint8_t> bytes(2000 + 8);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random());
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t length : {0, 1, 7, 8, 9, 15, 16, 17, 63, 64, 65, 127, 128, 129, 143, 144, 191, 192, 208, 255, 256, 271, 1948, 2000}) {
            const uint16_t initial = static_cast<uint16_t>(random());
            const uint16_t expected = BitwiseCrc16(initial, bytes.data() + offset, length);
            EXPECT_EQ(Crc16(initial, bytes.data() + offset, uint32_t(length)), expected) << "offset " << offset << ", length " << length;
            EXPECT_EQ(Crc16Portable(initial, bytes.data() + offset, uint32_t(length)), expected)
                << "offset " << offset << ", length " << length;
        }
}

} // namespace
