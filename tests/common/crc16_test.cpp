#include "common/crc16.h"

#include <gtest/gtest.h>

#include <cstring>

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

} // namespace
