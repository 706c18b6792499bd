/*
 * Checks the tables that turn binary codes into keywords and back, first with literal pairs and
 * then by walking whole tables. Failure is reported in two styles: device types and categories
 * give the word INVALID and the code 255, while hot keys, option keys and the word lists give a
 * null pointer and -1. Words are matched exactly, including case, and are read from 8-bit and
 * UTF-16 strings alike.
 */
#include "hallisto/config/configurationkeywords.h"
#include "platform/text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(ConfigurationKeywordsTest, DeviceTypesConvertBothWays)
{
    struct Case {
        uint8_t deviceType;
        const char* keyword;
    };
    const Case written[] = {
        {10, "PLQ_DESKTOP_PANEL"}, {16, "PLQ_APPLE_IOS"},        {52, "KYR_TWO_WAY_RADIO_INTEFACE"},
        {101, "SIP_TELEPHONE_INTERFACE"}, {107, "SIP_KELVO_TRUNK"}, {151, "VIDEO_STREAMING_URI"},
        {23, "INVALID"}, {0, "INVALID"},
    };
    // The cast makes a failure print the code as a number; a uint8_t would be streamed as a
    // character.
    for (const Case& c : written)
        EXPECT_STREQ(LabelTypeKeyword(c.deviceType), c.keyword) << int(c.deviceType);

    // The words of older files are read, and every table word reads back as its code.
    const Case read[] = {
        {10, "CONTROL_PANEL"}, {100, "EXTERNAL_BRIDGE"}, {50, "FOUR-WIRE_INTERFACE"}, {52, "TWO-WAY_RADIO_INTERFACE"},
        {255, "control_panel"}, {255, "PLQ_DESKTOP_PANEL "}, {255, ""}, {255, "INVALID"},
    };
    // 255 means that no row matched. The word INVALID is no type either, so an unknown code that
    // was written does not read back as a device.
    for (const Case& c : read) {
        EXPECT_EQ(LabelTypeFromKeyword(std::string(c.keyword)), c.deviceType) << c.keyword;
        EXPECT_EQ(LabelTypeFromKeyword(Utf8ToUtf16(c.keyword)), c.deviceType) << c.keyword;
    }
    // Two codes that share one word would fail here, because the word can read back as only one of
    // them.
    for (const LabelTypeKeywordRow& row : LabelTypeKeywordTable())
        EXPECT_EQ(LabelTypeFromKeyword(std::string(LabelTypeKeyword(row.deviceType))), row.deviceType);
    EXPECT_EQ(LabelTypeKeywordTable().size(), 33u);
}

TEST(ConfigurationKeywordsTest, CategoriesConvertBothWays)
{
    // The system type comes first, then the category. Channel 63 is the last one, so 64 is refused
    // below.
    EXPECT_STREQ(LabelCategoryKeyword(2, 63), "DELEC_CHANNEL_63");
    EXPECT_STREQ(LabelCategoryKeyword(0, 4), "KAMO_RELAY");
    EXPECT_STREQ(LabelCategoryKeyword(1, 2), "KELVO_IFB");
    EXPECT_STREQ(LabelCategoryKeyword(0, 5), "INVALID");
    EXPECT_STREQ(LabelCategoryKeyword(2, 64), "INVALID");
    EXPECT_EQ(LabelCategoryFromKeyword(std::string("KELVO_IFB_WITH_AUTO")), 8);
    EXPECT_EQ(LabelCategoryFromKeyword(std::u16string(u"DELEC_CHANNEL_17")), 17);
    // Only the category comes back: the system type is the caller's.
    for (const char* word : {"KAMO_CLIENT", "KELVO_PORT", "DELEC_CHANNEL_0"})
        EXPECT_EQ(LabelCategoryFromKeyword(std::string(word)), 0) << word;
    EXPECT_EQ(LabelCategoryFromKeyword(std::string("DELEC_CHANNEL_64")), 255);
    // The 78 rows fit 5 KAMO categories (0 to 4), 9 KELVO ones (0 to 8) and 64 DELEC channels (0
    // to 63).
    EXPECT_EQ(LabelCategoryKeywordTable().size(), 78u);
}

TEST(ConfigurationKeywordsTest, HotKeysAndModifiers)
{
    // The codes are Windows virtual-key codes, where F1 to F24 run from 0x70 to 0x70 + 23 = 0x87.
    EXPECT_STREQ(HotKeyKeyword(0x70), "KEY_F1");
    EXPECT_STREQ(HotKeyKeyword(0x21), "KEY_PAGE_UP");
    EXPECT_STREQ(HotKeyKeyword(0x5A), "KEY_Z");
    EXPECT_STREQ(HotKeyKeyword(0xB7), "KEY_LAUNCH_APP2");
    EXPECT_EQ(HotKeyKeyword(0x07), nullptr);
    EXPECT_EQ(HotKeyCodeFromKeyword(std::string("KEY_NUMPAD7")), 0x67);
    EXPECT_EQ(HotKeyCodeFromKeyword(std::u16string(u"KEY_F24")), 0x87);
    EXPECT_EQ(HotKeyCodeFromKeyword(std::string("KEY_f1")), -1);

    // Apple iOS panels know one key only.
    EXPECT_STREQ(HotKeyKeyword(0xB3, 16), "KEY_MEDIA_PLAY_PAUSE");
    EXPECT_EQ(HotKeyKeyword(0x70, 16), nullptr);
    // The short table keeps the row numbers of the full one: its first row is number 106, where
    // the full table has the same key 0xB3.
    EXPECT_EQ(HotKeyKeywordTable(16)[0].row, 106);
    EXPECT_EQ(HotKeyKeywordTable()[106].keyCode, 0xB3);
    const auto table = HotKeyKeywordTable();
    ASSERT_EQ(table.size(), 111u);
    // In the full table, row number and index must agree, or a row number would lead to another
    // key.
    for (size_t i = 0; i < table.size(); ++i)
        EXPECT_EQ(table[i].row, i);

    struct Case {
        uint8_t bits;
        const char* name;
    };
    const Case modifiers[] = {
        {0, "none"}, {1, "ALT"}, {2, "CTRL"}, {4, "SHIFT"}, {3, "ALT+CTRL"}, {5, "ALT+SHIFT"}, {6, "CTRL+SHIFT"}, {7, "ALT+CTRL+SHIFT"},
    };
    // The bits add up, 3 = 1 + 2 giving ALT+CTRL, and the names join in the fixed order ALT, CTRL,
    // SHIFT.
    for (const Case& c : modifiers) {
        EXPECT_STREQ(HotKeyModifierName(c.bits), c.name);
        EXPECT_EQ(HotKeyModifiersFromName(std::string(c.name)), c.bits);
    }
    // 0xF9 is binary 11111001; its low three bits are 001, which leaves ALT.
    EXPECT_STREQ(HotKeyModifierName(0xF9), "ALT");   // bits above the three modifiers are not theirs
    // The parts are not sorted on reading, so the same two keys in another order are refused.
    EXPECT_EQ(HotKeyModifiersFromName(std::string("CTRL+ALT")), -1);
}

TEST(ConfigurationKeywordsTest, OptionKeysAndValueWords)
{
    EXPECT_STREQ(OptionKey(3), "PARTY_LINE_ASSIGNMENT_BUTTON");
    EXPECT_STREQ(OptionKey(9), "SELECTOR_RELOCATION_BUTTON");
    // Row 15 is the last one, so 16 is the first number past the end.
    EXPECT_EQ(OptionKey(16), nullptr);
    EXPECT_EQ(OptionKeyRow(std::string("SIP_TRANSPORT_PROTOCOL")), 15);
    EXPECT_EQ(OptionKeyRow(std::u16string(u"DIAL_PAD_BUTTON")), 5);
    EXPECT_EQ(OptionKeyRow(std::string("NO_SUCH_KEY")), -1);

    struct Case {
        const KeywordList& list;
        int value;
        const char* word;
    };
    const Case cases[] = {
        {kSystemTypeWords, 2, "DELEC"},
        {kMatrixCategoryWords, 8, "ifbat"},
        {kAlphaFunctionTypeWords, 3, "SPECIAL_LIST_FUNCTION_TYPE"},
        {kPrivilegeWords, 3, "DIAGNOSTIC_PRIVILEGES"},
        {kAssignmentRestrictionWords, 2, "NO_REMOTE_ASSIGNMENT_BY_ADMINISTRATOR"},
        {kSelectorActivationWords, 4, "ON_DTMF_TONE_DETECTION"},
        {kFailbackTypeWords, 1, "Relative"},
        {kEncryptionMethodWords, 2, "AES_FIXED_256-BIT_KEY"},
        {kRtspStreamingMethodWords, 2, "RTSP_AND_RTP_OVER_HTTP"},
        {kSipInboundActivationWords, 1, "ON_CALL_RECEIVED"},
        {kSipDeactivationWords, 1, "ON_FORCED_DISCONNECT"},
        {kSipOutboundActivationWords, 1, "ON_REGISTRATION"},
        {kRtpKeepAliveMethodWords, 1, "UNKNOWN_RTP_PAYLOAD_TYPE"},
        {kSipTransportProtocolWords, 1, "TCP"},
    };
    for (const Case& c : cases) {
        EXPECT_STREQ(c.list.Word(c.value), c.word);
        EXPECT_EQ(c.list.Value(std::string(c.word)), c.value) << c.word;
        EXPECT_EQ(c.list.Value(Utf8ToUtf16(c.word)), c.value) << c.word;
        // The size of the list is the first value past its last word and must give null, not a
        // read beyond the list.
        EXPECT_EQ(c.list.Word(static_cast<int>(c.list.words.size())), nullptr) << c.word;
    }
    EXPECT_EQ(kFailbackTypeWords.Value(std::string("relative")), -1);
    EXPECT_EQ(kSystemTypeWords.Word(-1), nullptr);
}

}  // namespace
