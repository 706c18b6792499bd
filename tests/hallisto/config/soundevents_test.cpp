/*
 * Checks that sound IDs 1 to 30 and their file names map to each other both ways, with null and 0
 * as the answers for no match.
 */
#include "hallisto/config/soundevents.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(SoundEvents, EveryEventRoundTripsThroughItsFileName)
{
    for (int id = 1; id <= 30; ++id) {
        const char* name = SoundFileNameFromId(id);
        ASSERT_NE(name, nullptr) << id;
        EXPECT_EQ(SoundIdFromFileName(name), id);
    }
    EXPECT_EQ(SoundFileNameFromId(0), nullptr);
    EXPECT_EQ(SoundFileNameFromId(31), nullptr);
    // Pins the order inside the DTMF block: offset 11 from digit 0 is the pound tone.
    EXPECT_STREQ(SoundFileNameFromId(SOUND_DTMF_0 + 11), "DTMF_Pound.wav");
}

TEST(SoundEvents, FileNamesMatchExactly)
{
    EXPECT_EQ(SoundIdFromFileName("DialTone.wav"), 26);
    EXPECT_EQ(SoundIdFromFileName("dialtone.wav"), 0);
    EXPECT_EQ(SoundIdFromFileName("DialTone.wav "), 0);
    EXPECT_EQ(SoundIdFromFileName("DialTone"), 0);
    EXPECT_EQ(SoundIdFromFileName(""), 0);
}

} // namespace
