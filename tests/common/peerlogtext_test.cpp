/*
 * Checks that PeerTextForLog drops control bytes from a text and cuts what is left to a byte
 * limit.
 */
#include "common/peerlogtext.h"

#include <gtest/gtest.h>

TEST(PeerLogTextTest, DropsControlCharactersAndCutsLongTexts)
{
    // The limit applies after dropping: "\n\n\nabc" has 6 bytes, yet fits a limit of 3.
    const struct {
        std::string text;
        size_t maxBytes;
        std::string shown;
    } cases[] = {
        {"plain text", 200, "plain text"},
        {"line\r\nforged [ERROR] line\x1b[31m\x7f", 200, "lineforged [ERROR] line[31m"},
        {std::string("a\0b", 3), 200, "ab"},
        {"abcdef", 6, "abcdef"},
        {"abcdefg", 6, "abcdef... (7 bytes)"},
        {"\n\n\nabc", 3, "abc"},
        {"caf\xc3\xa9", 200, "caf\xc3\xa9"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PeerTextForLog(c.text, c.maxBytes), c.shown) << c.text;
}
