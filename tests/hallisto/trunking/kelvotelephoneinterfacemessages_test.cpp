// The telephone-interface messages byte for byte, the parsers against short and long payloads,
// the dial plan and the role rule of a link.

#include "hallisto/trunking/kelvotelephoneinterfaceconnectionhandler.h"
#include "hallisto/trunking/kelvotelephoneinterfacemessages.h"
#include "hallisto/trunking/telephoneinterfacedialplan.h"
#include "support/trunkmastersimulator.h"

#include <gtest/gtest.h>

namespace {

using Bytes = std::vector<uint8_t>;

TEST(TelephoneInterfaceMessages, ReportsToTheMasterControllerAreByteExact)
{
    // The list opens with a 16-bit count and each line number follows high byte first: 0002, 0003,
    // 0102. An empty list still sends the count, 0000.
    EXPECT_EQ(HexText(BuildNumberOfSipLines({3, 0x102})), "000200030102");
    EXPECT_EQ(HexText(BuildNumberOfSipLines({})), "0000");
    // Here the count is a single byte, and each entry is a 16-bit line followed by its state: 02,
    // then 0003 01, then 0102 02.
    EXPECT_EQ(HexText(BuildSipLineStatus({{3, SIP_LINE_RINGING}, {0x102, SIP_LINE_OFF_HOOK}})), "02000301010202");
    EXPECT_EQ(HexText(BuildQueryAlphaChangeCounters(8)), "080700");
    EXPECT_EQ(HexText(BuildQueryAlphas(4, 2, 0x0105)), "04020105000101");

    // 34n + 1: each name big-endian UTF-16, padded with blanks to 16 characters.
    const Bytes names = BuildSipLineNames({{7, u"Desk"}, {8, u"\u00e9"}});
    // Two entries of 34 bytes, a 2-byte line number plus 16 characters of 2 bytes, follow the
    // count byte: 69 bytes.
    ASSERT_EQ(names.size(), 2u * 34 + 1);
    EXPECT_EQ(HexText(Bytes(names.begin(), names.begin() + 11)), "020007004400650073006b");
    EXPECT_EQ(HexText(Bytes(names.begin() + 31, names.begin() + 39)), "002000200008" "00e9");
    EXPECT_EQ(HexText(Bytes(names.end() - 2, names.end())), "0020");
}

TEST(TelephoneInterfaceMessages, LineNamesArePaddedAndCutAtSixteen)
{
    EXPECT_EQ(SipLineNameField(u"abc"), u"abc             ");
    // The 20 characters are cut to 16 without a terminator, because the field has a fixed width.
    EXPECT_EQ(SipLineNameField(u"Twenty characters!!!"), u"Twenty character");
    EXPECT_EQ(SipLineNameField(u""), std::u16string(16, u' '));
}

TEST(TelephoneInterfaceMessages, ParsersRefuseShortPayloadsAndKeepToTheirLength)
{
    const Bytes dial{0x00, 0x05, 0x02, 0x3E, 0x01, 0xAA};
    const auto request = ParseDialDropRequest(dial.data(), dial.size());
    ASSERT_TRUE(request);
    EXPECT_EQ(request->line, 5);
    EXPECT_EQ(request->characters, (Bytes{0x3E, 0x01})); // the byte after the count is not read
    // Two bytes hold the line but not the count. With four bytes the count promises more than has
    // arrived, and the whole request is refused rather than shortened.
    EXPECT_FALSE(ParseDialDropRequest(dial.data(), 2));
    EXPECT_FALSE(ParseDialDropRequest(dial.data(), 4)) << "count 2, one character";

    const Bytes capabilities{0x03, 0x00};
    EXPECT_EQ(ParseCapabilities(capabilities.data(), 2), 3);
    EXPECT_FALSE(ParseCapabilities(capabilities.data(), 1));

    // Mask 0x0005: counters of types 0 and 2 in that order.
    const Bytes counters{0x08, 0x05, 0x00, 0x00, 0x07, 0x01, 0x02};
    const auto parsed = ParseAlphaChangeCounters(counters.data(), counters.size());
    ASSERT_TRUE(parsed);
    // The mask arrives low byte first (05 00), the counters high byte first (00 07 and 01 02). A
    // type missing from the mask stays empty instead of reading as 0.
    EXPECT_EQ(parsed->counters[0], 7);
    EXPECT_FALSE(parsed->counters[1]);
    EXPECT_EQ(parsed->counters[2], 0x102);
    // The mask asks for two counters of 2 bytes but three bytes remain, so nothing is returned,
    // not even the complete first counter.
    EXPECT_FALSE(ParseAlphaChangeCounters(counters.data(), 6));
    EXPECT_FALSE(ParseAlphaChangeCounters(counters.data(), 2));
}

TEST(TelephoneInterfaceMessages, AlphasTakeTheirTextUpToNulAndDropElementsPastThePayload)
{
    // Code 0: 4 8-bit characters; two elements announced, one and a half sent.
    const Bytes narrow{0x00, 0x01, 0x02, 0x00, 0x09, 'A', 'b', 0x00, 'x', 0x00, 0x0A, 'C'};
    auto alphas = ParseAlphas(narrow.data(), narrow.size());
    ASSERT_TRUE(alphas);
    // The announced count is kept next to the parsed elements, so a caller can tell that one is
    // missing. The second element would need 6 bytes, but 3 remain.
    EXPECT_EQ(alphas->announced, 2);
    ASSERT_EQ(alphas->elements.size(), 1u);
    EXPECT_EQ(alphas->elements[0].functionIndex, 9);
    // The x after the NUL still belongs to the 4-character field but is dropped from the text.
    EXPECT_EQ(alphas->elements[0].text, u"Ab");

    // Code 3: 8 big-endian UTF-16 characters.
    Bytes wide{0x03, 0x00, 0x01, 0x01, 0x00};
    // These eight characters fill the field completely, so the parser must stop at the field's
    // width without finding a NUL.
    const std::u16string text = u"\u00c9cho 12\u4e2d";
    for (char16_t c : text) {
        wide.push_back(uint8_t(c >> 8));
        wide.push_back(uint8_t(c));
    }
    alphas = ParseAlphas(wide.data(), wide.size());
    ASSERT_TRUE(alphas);
    ASSERT_EQ(alphas->elements.size(), 1u);
    EXPECT_EQ(alphas->elements[0].functionIndex, 0x100);
    EXPECT_EQ(alphas->elements[0].text, text);

    const Bytes badCode{0x04, 0x00, 0x00};
    EXPECT_FALSE(ParseAlphas(badCode.data(), badCode.size()));
    EXPECT_FALSE(ParseAlphas(narrow.data(), 2));
}

TEST(TelephoneInterfaceDialPlan, DecidesWhenANumberIsComplete)
{
    struct Case {
        const char* digits;
        std::vector<std::string> plans;
        bool timerExpired;
        bool complete;
    };
    // An x takes one character and a dot takes zero or more, so 9 alone already satisfies "9.". A
    // trailing T holds a match back until the timer has expired: 55 under 5xT is complete in the
    // second case but not in the first. Without plans nothing completes.
    const Case cases[] = {
        {"12", {"123"}, false, false},
        {"123", {"123"}, false, true},
        {"1234", {"123"}, false, false},
        {"9", {"9."}, false, true},
        {"9555", {"9."}, false, true},
        // The digits are a prefix of 911, so 9xxx is never tried: only the dial timer completes.
        {"9112", {"911", "9xxx"}, false, false},
        {"9212", {"911", "9xxx"}, false, true},
        {"91#2", {"9xxx"}, false, true},
        {"912", {"9xxx"}, false, false},
        {"55", {"5xT"}, false, false},
        {"55", {"5xT"}, true, true},
        {"7", {}, false, false},
        {"8*1", {"8*x"}, false, true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchDialPlan(c.digits, c.plans, c.timerExpired), c.complete)
            << c.digits << " with " << ::testing::PrintToString(c.plans);
}

TEST(TelephoneInterfaceRoleRule, DecidesRoleAndExchangeStateOfALink)
{
    struct Case {
        uint32_t own, other, role;
        bool up;
        uint32_t exchange;
        uint32_t expectedRole, expectedExchange;
    };
    // A 1 on exactly one side settles the role: own 1 gives primary, other 1 gives secondary.
    // Otherwise a primary falls back to undetermined, while a secondary keeps its role. On a link
    // that is up, becoming primary moves exchange state 1 to 2, and turning from primary to
    // secondary takes 3 back to 1. An established primary keeps its 3.
    const Case cases[] = {
        {0, 0, kTifRolePrimary, true, 3, kTifRoleUndetermined, 3},
        {0, 0, kTifRoleSecondary, true, 1, kTifRoleSecondary, 1},
        {1, 0, kTifRoleUndetermined, true, 1, kTifRolePrimary, 2},
        {1, 2, kTifRoleSecondary, true, 1, kTifRolePrimary, 2},
        {1, 1, kTifRoleUndetermined, true, 1, kTifRoleUndetermined, 1},
        {1, 0, kTifRolePrimary, true, 3, kTifRolePrimary, 3},
        {2, 1, kTifRolePrimary, true, 3, kTifRoleSecondary, 1},
        {2, 0, kTifRolePrimary, true, 3, kTifRoleUndetermined, 3},
        // A link that is down changes only its role: it must not count as connected.
        {0, 1, kTifRolePrimary, false, 0, kTifRoleSecondary, 0},
        {1, 0, kTifRoleUndetermined, false, 0, kTifRolePrimary, 0},
    };
    for (const Case& c : cases) {
        const TifRoleDecision d = ApplyTifRoleRule(c.own, c.other, c.role, c.exchange, c.up);
        EXPECT_EQ(d.role, c.expectedRole) << c.own << "," << c.other << "," << c.role << "," << c.up;
        EXPECT_EQ(d.exchangeState, c.expectedExchange) << c.own << "," << c.other << "," << c.role << "," << c.up;
    }
}

} // namespace
