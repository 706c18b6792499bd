/*
 * Feeds short UTF-16 literals to the text parsers of the configuration file and compares the
 * results; the tests share no state. Together the cases cover the reading of one line: it splits
 * into key and rest, the rest splits into values at commas, and a value is unquoted or converted.
 * Text that cannot be converted to a number, flag or address yields 0 or false rather than an
 * error.
 */
#include "hallisto/config/configurationfiletext.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

TEST(ConfigurationFileTextTest, IntegersStopAtTheFirstOtherCharacter)
{
    struct Case {
        std::u16string_view value;
        int32_t expected;
    };
    // Leading spaces and one sign are accepted, and "0x10" gives the 0 that stands before the x.
    // Values beyond int32_t stop at its limits instead of wrapping.
    const Case cases[] = {
        {u"48000", 48000},       {u"  -12", -12},      {u"+7", 7},        {u"42abc", 42},
        {u"abc", 0},             {u"", 0},             {u"-", 0},         {u"0x10", 0},
        {u"99999999999", INT32_MAX}, {u"-99999999999", INT32_MIN},
    };
    for (const Case& c : cases)
        EXPECT_EQ(ParseInteger(c.value), c.expected) << std::string(c.value.begin(), c.value.end());
}

TEST(ConfigurationFileTextTest, ColoursFlagsAndReals)
{
    EXPECT_EQ(ParseHex(u"0xff400000"), 0xFF400000u);
    EXPECT_EQ(ParseHex(u"FF00AA"), 0x00FF00AAu);
    EXPECT_EQ(ParseHex(u"0X1g"), 1u);
    EXPECT_EQ(ParseHex(u"zz"), 0u);
    EXPECT_EQ(ParseHex(u"0x1FFFFFFFF"), 0xFFFFFFFFu);

    for (std::u16string_view on : {u"ON", u"YES", u"1"})
        EXPECT_TRUE(ParseFlag(on));
    // A flag must match exactly: lower case or a trailing space already makes it false.
    for (std::u16string_view off : {u"OFF", u"on", u"Yes", u"ON ", u"", u"2"})
        EXPECT_FALSE(ParseFlag(off));

    EXPECT_DOUBLE_EQ(ParseReal(u"51.500000"), 51.5);
    EXPECT_DOUBLE_EQ(ParseReal(u"-0.125x"), -0.125);
    EXPECT_DOUBLE_EQ(ParseReal(u"+3"), 3.0);
    // NaN compares unequal to itself, so an equality check could not pass here.
    EXPECT_TRUE(std::isnan(ParseReal(u"nan")));
    EXPECT_TRUE(std::isnan(ParseReal(u"-nan")));
    EXPECT_DOUBLE_EQ(ParseReal(u"north"), 0.0);
}

TEST(ConfigurationFileTextTest, AddressesAreDottedFirstByteFirst)
{
    // The first part lands in the lowest byte: 10 is 0x0A, 200 is 0xC8, then 0 and 1, which gives
    // 0x0100C80A.
    EXPECT_EQ(ParseAddress(u"10.200.0.1"), 0x0100C80Au);
    EXPECT_EQ(ParseAddress(u"0.0.0.0"), 0u);
    EXPECT_EQ(ParseAddress(u"10.200.0"), 0u);
    EXPECT_EQ(ParseAddress(u"host"), 0u);
}

TEST(ConfigurationFileTextTest, KeyLinesSplitIntoKeyAndRest)
{
    std::u16string_view key;
    std::u16string_view rest;
    ASSERT_TRUE(SplitKeyLine(u"SIP_DOMAIN_NAME                    = sip.example.org", key, rest));
    EXPECT_EQ(key, u"SIP_DOMAIN_NAME");
    EXPECT_EQ(rest, u"sip.example.org");
    // Without whitespace before it the '=' belongs to the key, and the value token is passed over.
    ASSERT_TRUE(SplitKeyLine(u"FILE_VERSION= 5", key, rest));
    EXPECT_EQ(key, u"FILE_VERSION=");
    EXPECT_EQ(rest, u"");
    EXPECT_FALSE(SplitKeyLine(u"   ", key, rest));
}

TEST(ConfigurationFileTextTest, ValuesSplitAtCommasButQuotedTextsKeepThem)
{
    struct Case {
        std::u16string_view rest;
        std::vector<std::u16string_view> values;
    };
    // An empty field between commas is dropped, so the second case has two values, not three.
    // Quoted values keep their quotes here; QuotedText is what removes them.
    const Case cases[] = {
        {u"_client.3_, LATCH_DISABLE, HOT_KEY=0x270", {u"_client.3_", u"LATCH_DISABLE", u"HOT_KEY=0x270"}},
        {u"_client.3_ ,  , ISO_DESTINATION", {u"_client.3_", u"ISO_DESTINATION"}},
        {u"2024-03-05 09:07", {u"2024-03-05 09:07"}},
        {u"\"Studio, left\"", {u"\"Studio, left\""}},
        {u"\"say \"hi\", twice\"", {u"\"say \"hi\", twice\""}},
        {u"\"open, never closed", {u"\"open, never closed"}},
        {u"", {}},
    };
    for (const Case& c : cases) {
        const CValueList values(c.rest);
        ASSERT_EQ(values.Count(), c.values.size()) << std::string(c.rest.begin(), c.rest.end());
        for (size_t i = 0; i < c.values.size(); ++i)
            EXPECT_EQ(values[i], c.values[i]);
        // Reading one past the last value must give an empty view, so a missing value looks like
        // an empty one.
        EXPECT_EQ(values[c.values.size()], u"");
    }
}

TEST(ConfigurationFileTextTest, QuotedTextsRunToTheLastQuote)
{
    EXPECT_EQ(QuotedText(u"\"Studio, left\""), u"Studio, left");
    EXPECT_EQ(QuotedText(u"\"say \"hi\"\""), u"say \"hi\"");
    EXPECT_EQ(QuotedText(u"\"\""), u"");
    EXPECT_EQ(QuotedText(u"\" \""), u" ");
    EXPECT_EQ(QuotedText(u"\"unclosed"), u"unclosed");
    EXPECT_EQ(QuotedText(u"bare"), u"bare");
}

TEST(ConfigurationFileTextTest, KeysAndPrefixes)
{
    EXPECT_EQ(CKeyText(u"AUDIO_CODEC").View(), "AUDIO_CODEC");
    // A key that is too long or not ASCII becomes empty as a whole; it is not shortened.
    EXPECT_EQ(CKeyText(std::u16string(64, u'K')).View(), "");
    EXPECT_EQ(CKeyText(u"KEY\u00e9").View(), "");
    EXPECT_TRUE(StartsWithAsciiNoCase(u"hot_key=0x070", "HOT_KEY="));
    EXPECT_FALSE(StartsWithAsciiNoCase(u"HOT_KEY", "HOT_KEY="));
}

}  // namespace
