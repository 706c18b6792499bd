/*
 * Checks the text helpers: parsing booleans and IP addresses, making random strings, and changing
 * case or trimming in place. Most tests are small tables that put accepted input next to near
 * misses, since the parsers are strict and report bad input through their return value.
 */
#include "common/textutilities.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>

namespace {

TEST(TextUtilities, BooleanTextIsExactlyOnYesOrOne)
{
    const std::pair<const char*, bool> cases[] = {{"ON", true},  {"YES", true}, {"1", true},    {"on", false},  {"Yes", false},
                                                  {"OFF", false}, {"", false},   {"ON ", false}, {"11", false}, {"TRUE", false}};
    for (const auto& [text, expected] : cases) {
        EXPECT_EQ(ParseBooleanText(std::string_view(text)), expected) << text;
        const std::string narrow(text);
        // Copying character by character into UTF-16 is enough because the texts are plain ASCII;
        // both overloads must agree.
        EXPECT_EQ(ParseBooleanText(std::u16string(narrow.begin(), narrow.end())), expected) << text;
    }
}

uint32_t Address(uint8_t a, uint8_t b, uint8_t c, uint8_t d)
{
    const uint8_t bytes[4] = {a, b, c, d};
    uint32_t address;
    // Copying the bytes keeps them in memory order, so the value is in network order whatever the
    // byte order of the machine.
    std::memcpy(&address, bytes, 4);
    return address;
}

TEST(TextUtilities, IpAddressesAreDottedDecimalInNetworkOrder)
{
    EXPECT_EQ(IpAddressFromText("10.200.0.1"), Address(10, 200, 0, 1));
    EXPECT_EQ(IpAddressFromText("192.168.255.254"), Address(192, 168, 255, 254));
    EXPECT_EQ(IpAddressFromText("255.255.255.254"), Address(255, 255, 255, 254));
    for (const char* invalid : {"255.255.255.255", "0.0.0.0", "", "256.1.1.1", "1.2.3", "1.2.3.4.5", "a.b.c.d", "1..3.4", "01.2.3.4",
                                " 1.2.3.4", "1.2.3.4 ", "1.2.3.-4", "1234.1.1.1", "10.200.0.1x"})
        EXPECT_EQ(IpAddressFromText(invalid), 0u) << invalid;
}

TEST(TextUtilities, RandomStringsDrawEveryCharacterOfTheSet)
{
    const std::string set = "0123456789abcdef";
    std::map<char, int> counts;
    std::string previous;
    for (int i = 0; i < 200; ++i) {
        const std::string token = MakeRandomString(15, set);
        ASSERT_EQ(token.size(), 15u);
        EXPECT_NE(token, previous);
        for (char c : token)
            ++counts[c];
        previous = token;
    }
    // 3000 draws over 16 characters: about 187 each.
    EXPECT_EQ(counts.size(), set.size());
    // The spread of such a count is about 13, so 100 and 300 lie more than six spreads from 187
    // and chance failures are negligible.
    for (const auto& [c, n] : counts) {
        EXPECT_NE(set.find(c), std::string::npos);
        EXPECT_GT(n, 100) << c;
        EXPECT_LT(n, 300) << c;
    }
    EXPECT_EQ(MakeRandomString(5, ""), "");
    EXPECT_EQ(MakeRandomString(0, set), "");
    EXPECT_EQ(MakeRandomString(4, "x"), "xxxx");
}

TEST(TextUtilities, UpperCaseChangesOnlyAsciiLetters)
{
    // The last two bytes are one UTF-8 letter; changing either would corrupt it.
    std::string narrow = "abc-XYZ_1z\xC3\xA9";
    StringToUpper(narrow);
    EXPECT_EQ(narrow, "ABC-XYZ_1Z\xC3\xA9");
    std::u16string wide = u"abc-xyz_\u00e9\u0430";
    WideStringToUpper(wide);
    EXPECT_EQ(wide, u"ABC-XYZ_\u00e9\u0430");
}

TEST(TextUtilities, TrimRightRemovesTrailingCharactersOfTheSet)
{
    const struct {
        const char* text;
        const char* trimmed;
    } cases[] = {{"abc \r\n", "abc"}, {" \r\n \n", ""}, {"", ""}, {" a b \n", " a b"}, {"abc", "abc"}};
    for (const auto& c : cases) {
        std::string text = c.text;
        TrimRightChars(text, " \r\n");
        EXPECT_EQ(text, c.trimmed);
    }
}

} // namespace
