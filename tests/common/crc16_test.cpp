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
        for (int bit = 0; bit < 8; ++bit, byte >>= 1)
            crc = static_cast<uint16_t>(((crc ^ byte) & 1) ? (crc >> 1) ^ 0xA001 : crc >> 1);
    }
    return crc;
}

TEST(Crc16Test, MatchesTheBitwiseChecksumAtEveryLengthAndAlignment)
{
    std::mt19937 random(55);
    std::vector<uint8_t> bytes(2000 + 8);
    for (uint8_t& byte : bytes)
        byte = static_cast<uint8_t>(random());
    for (size_t offset = 0; offset < 8; ++offset)
        for (size_t length : {size_t(0), size_t(1), size_t(7), size_t(8), size_t(9), size_t(15), size_t(16), size_t(17), size_t(1948), size_t(2000)}) {
            const uint16_t initial = static_cast<uint16_t>(random());
            EXPECT_EQ(Crc16(initial, bytes.data() + offset, uint32_t(length)), BitwiseCrc16(initial, bytes.data() + offset, length))
                << "offset " << offset << ", length " << length;
        }
}

} // namespace
