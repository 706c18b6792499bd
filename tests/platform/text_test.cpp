/*
 * Checks the UTF-8 and UTF-16 conversions, the fixed-size fields and the mapping of error numbers
 * to HRESULTs.
 */
#include "platform/text.h"

#include "platform/hresult.h"

#include <gtest/gtest.h>

namespace {

TEST(TextTest, RoundTripsIncludingSurrogatePairs)
{
    const std::string text = "Studio \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x8E\xA4";
    const std::u16string units = Utf8ToUtf16(text);
    EXPECT_EQ(units, u"Studio é € 🎤");
    EXPECT_EQ(Utf16ToUtf8(units), text);
}

TEST(TextTest, FixedFieldsAreCutAndTerminated)
{
    char16_t field[5];
    CopyToFixed(field, 5, std::string("abcdefg"));
    // Comparing all five units includes the terminator: four characters fit, the fifth unit is
    // zero.
    EXPECT_EQ(std::u16string(field, 5), std::u16string(u"abcd\0", 5));
    EXPECT_EQ(FixedToUtf8(field, 5), "abcd");
    const char16_t unterminated[3] = {u'x', u'y', u'z'};
    EXPECT_EQ(FixedToUtf8(unterminated, 3), "xyz");
}

TEST(TextTest, TruncationNeverSplitsACharacter)
{
    // The literal is split because "\xA9b" would read as one hex escape. The limit does not count
    // bytes: 2 keeps three.
    std::string text = "a\xC3\xA9" "b";
    TruncateUtf8(text, 2);
    EXPECT_EQ(text, "a\xC3\xA9");
}

TEST(HResultTest, SystemErrorsBecomeHResults)
{
    EXPECT_EQ(HResultFromError(0), 0);
    EXPECT_EQ(uint32_t(HResultFromError(2)), 0x80070002u);
    EXPECT_EQ(HResultFromError(-5), -5);
    // Only the low 16 bits survive: 0x12345 gives 0x2345 under 0x80070000.
    EXPECT_EQ(uint32_t(HResultFromError(0x12345)), 0x80072345u);
}

} // namespace
