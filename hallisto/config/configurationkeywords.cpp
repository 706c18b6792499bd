/*
 * Converts between the numeric codes of configuration fields and the words that stand for them, in
 * both directions, using constant tables that nothing changes at run time. Plain lists take a
 * word's position as its code, while label types, categories and hot keys carry explicit codes in
 * their rows. The narrow and UTF-16 look-ups meet in shared templates, where the overloaded Equals
 * picks the comparison, so both text forms follow the same rules. Results are pointers to literals
 * or spans over static arrays, so callers own nothing and may keep them. The order of rows is part
 * of the behaviour: it fixes the codes of the plain lists and decides which of several words for
 * one code is returned.
 */
#include "hallisto/config/configurationkeywords.h"

#include <algorithm>

namespace {

// Compares without converting or allocating. The four-iterator form of std::equal also compares
// lengths, so a mere prefix such as "KEY_F1" does not match "KEY_F12". The cast to unsigned char
// keeps a char above 0x7F from becoming negative, which could never equal a UTF-16 unit.
bool EqualsAscii(std::u16string_view text, std::string_view ascii)
{
    return std::equal(text.begin(), text.end(), ascii.begin(), ascii.end(),
                      [](char16_t unit, char c) { return unit == static_cast<unsigned char>(c); });
}

// This overload and the next give the templates below one name for both text types. Table keywords
// arrive as const char* and become a string_view here, which measures their length, so a table
// must not hold a null keyword.
bool Equals(std::string_view text, std::string_view keyword)
{
    return text == keyword;
}

bool Equals(std::u16string_view text, std::string_view keyword)
{
    return EqualsAscii(text, keyword);
}

// In this list and the plain lists after it the index is the stored value, so a new word belongs
// at the end; inserting or sorting would change the meaning of values already stored.
constexpr const char* kSystemTypes[] = {"TOLVANIC", "KELVO", "DELEC"};
// Runs in the same order as the KELVO_ rows of kLabelCategories: index 2 is "ifb" here and
// category 2 is "KELVO_IFB" there. Keep the two in step.
constexpr const char* kMatrixCategories[] = {"port", "pl", "ifb", "sl", "rly", "iso", "upl", "ifbsl", "ifbat"};
// Indexes 0-7 follow the KELVO_ categories 0-7, which lets the label writer look up the same
// function type in either table.
constexpr const char* kAlphaFunctionTypes[] = {
    "PORT_FUNCTION_TYPE",   "PARTY_LINE_FUNCTION_TYPE",    "IFB_FUNCTION_TYPE",          "SPECIAL_LIST_FUNCTION_TYPE",
    "RELAYS_FUNCTION_TYPE", "ISO_FUNCTION_TYPE",           "UPL_RESOURCES_FUNCTION_TYPE", "IFB_SPECIAL_LIST_FUNCTION_TYPE",
};
// The index is the privilege level that the label writer takes from the low four bits of a label's
// privileges. Levels 4-15 fit in those bits but have no word, so Word returns null for them.
constexpr const char* kPrivileges[] = {"NO_PRIVILEGES", "MASTER_PRIVILEGES", "STANDARD_PRIVILEGES", "DIAGNOSTIC_PRIVILEGES"};
// The index is a bit number, not a mask: a restriction value of 4 has bit 2 set and so stands for
// "NO_REMOTE_ASSIGNMENT_BY_ADMINISTRATOR". Several words can therefore apply to one label.
constexpr const char* kAssignmentRestrictions[] = {
    "NO_LOCAL_ASSIGNMENT_BY_ADMINISTRATOR", "NO_LOCAL_ASSIGNMENT_BY_USER",
    "NO_REMOTE_ASSIGNMENT_BY_ADMINISTRATOR", "NO_REMOTE_ASSIGNMENT_BY_USER",
};
constexpr const char* kSelectorActivations[] = {
    "ON_THIS_CLIENT_CONNECT", "ON_OTHER_CLIENT_DISCONNECT", "ON_VOICE_ACTIVITY_DETECTION",
    "ON_LOGIC_INPUT_ACTIVATION", "ON_DTMF_TONE_DETECTION",
};
// Mixed case, unlike the lists around it; since matching is exact, "FIXED" yields -1 and "Fixed"
// yields 2.
constexpr const char* kFailbackTypes[] = {"Disabled", "Relative", "Fixed"};
constexpr const char* kEncryptionMethods[] = {"NO_ENCRYPTION", "AES_FIXED_128-BIT_KEY", "AES_FIXED_256-BIT_KEY"};
constexpr const char* kRtspStreamingMethods[] = {"RTSP_WITH_RTP_OVER_RTSP", "RTSP_WITH_RTP_OVER_UDP", "RTSP_AND_RTP_OVER_HTTP"};
constexpr const char* kSipInboundActivations[] = {"DISABLED", "ON_CALL_RECEIVED", "ON_TALK_SELECTOR_ACTIVATION"};
constexpr const char* kSipDeactivations[] = {"DISABLED", "ON_FORCED_DISCONNECT", "ON_TALK_SELECTOR_DEACTIVATION"};
constexpr const char* kSipOutboundActivations[] = {"DISABLED", "ON_REGISTRATION", "ON_TALK_SELECTOR_ACTIVATION"};
constexpr const char* kRtpKeepAliveMethods[] = {"NONE", "UNKNOWN_RTP_PAYLOAD_TYPE"};
constexpr const char* kSipTransportProtocols[] = {"UDP", "TCP"};

// Several words may share a device type, and the first of them is the one written. "CONTROL_PANEL"
// reads as 10, but 10 is written as "PLQ_DESKTOP_PANEL"; moving an older word above its newer one
// would change the written files. The rows need not be in numeric order, as 101 after 103 shows,
// because look-ups compare codes and do not index.
constexpr LabelTypeKeywordRow kLabelTypes[] = {
    {10, "PLQ_DESKTOP_PANEL"},
    {11, "PLQ_MOBILE_PANEL"},
    {12, "PLQ_PNL-A1"},
    {13, "PLQ_PNL-B1"},
    {14, "PLQ_PNL-C1"},
    {15, "PLQ_PNL-B2"},
    {16, "PLQ_APPLE_IOS"},
    {17, "PLQ_GOOGLE_DROID"},
    {18, "PLQ_APPLE_MAC"},
    {19, "PLQ_LINUX"},
    {20, "PLQ_PNL-B3"},
    {21, "PLQ_PNL-C3"},
    {22, "PLQ_PNL-D3"},
    {50, "KYR_FOUR_WIRE_INTERFACE"},
    {51, "KYR_TELEPHONE_INTERFACE"},
    {52, "KYR_TWO_WAY_RADIO_INTEFACE"},
    {53, "KYR_KELVO_TRUNK"},
    {54, "KYR_DELEC_TRUNK"},
    {100, "SIP_TELEPHONE_ADAPTER"},
    {102, "SIP_SOFTPHONE"},
    {103, "SIP_HARDPHONE"},
    {101, "SIP_TELEPHONE_INTERFACE"},
    {104, "SIP_DIRECT_IP_TRUNK"},
    {105, "SIP_REGISTERED_TRUNK"},
    {106, "SIP_FOUR_WIRE_INTERFACE"},
    {107, "SIP_KELVO_TRUNK"},
    {150, "RTSP_VIDEO_SOURCE"},
    {151, "VIDEO_STREAMING_URI"},
    // Words of older files: read, never written.
    {10, "CONTROL_PANEL"},
    {100, "EXTERNAL_BRIDGE"},
    {50, "FOUR-WIRE_INTERFACE"},
    {51, "TELEPHONE_INTERFACE"},
    {52, "TWO-WAY_RADIO_INTERFACE"},
};
// Stops the build when a row is added or lost without this count being changed too; the same guard
// follows the other long tables.
static_assert(std::size(kLabelTypes) == 33);

// A category number means something only together with its system type: category 1 is a party line
// for types 0 and 1 and a channel for type 2. The keywords themselves are unique, so reading needs
// the word alone.
constexpr LabelCategoryKeywordRow kLabelCategories[] = {
    {0, 0, "KAMO_CLIENT"},
    {0, 1, "KAMO_PARTY_LINE"},
    {0, 2, "KAMO_FIXED_GROUP"},
    {0, 3, "KAMO_ROUTE"},
    {0, 4, "KAMO_RELAY"},
    {1, 0, "KELVO_PORT"},
    {1, 1, "KELVO_PARTY_LINE"},
    {1, 2, "KELVO_IFB"},
    {1, 3, "KELVO_SPECIAL_LISTS"},
    {1, 4, "KELVO_RELAYS"},
    {1, 5, "KELVO_ISOS"},
    {1, 6, "KELVO_UPL_RESOURCES"},
    {1, 7, "KELVO_IFB_SPECIAL_LISTS"},
    {1, 8, "KELVO_IFB_WITH_AUTO"},
    {2, 0, "DELEC_CHANNEL_0"},
    {2, 1, "DELEC_CHANNEL_1"},
    {2, 2, "DELEC_CHANNEL_2"},
    {2, 3, "DELEC_CHANNEL_3"},
    {2, 4, "DELEC_CHANNEL_4"},
    {2, 5, "DELEC_CHANNEL_5"},
    {2, 6, "DELEC_CHANNEL_6"},
    {2, 7, "DELEC_CHANNEL_7"},
    {2, 8, "DELEC_CHANNEL_8"},
    {2, 9, "DELEC_CHANNEL_9"},
    {2, 10, "DELEC_CHANNEL_10"},
    {2, 11, "DELEC_CHANNEL_11"},
    {2, 12, "DELEC_CHANNEL_12"},
    {2, 13, "DELEC_CHANNEL_13"},
    {2, 14, "DELEC_CHANNEL_14"},
    {2, 15, "DELEC_CHANNEL_15"},
    {2, 16, "DELEC_CHANNEL_16"},
    {2, 17, "DELEC_CHANNEL_17"},
    {2, 18, "DELEC_CHANNEL_18"},
    {2, 19, "DELEC_CHANNEL_19"},
    {2, 20, "DELEC_CHANNEL_20"},
    {2, 21, "DELEC_CHANNEL_21"},
    {2, 22, "DELEC_CHANNEL_22"},
    {2, 23, "DELEC_CHANNEL_23"},
    {2, 24, "DELEC_CHANNEL_24"},
    {2, 25, "DELEC_CHANNEL_25"},
    {2, 26, "DELEC_CHANNEL_26"},
    {2, 27, "DELEC_CHANNEL_27"},
    {2, 28, "DELEC_CHANNEL_28"},
    {2, 29, "DELEC_CHANNEL_29"},
    {2, 30, "DELEC_CHANNEL_30"},
    {2, 31, "DELEC_CHANNEL_31"},
    {2, 32, "DELEC_CHANNEL_32"},
    {2, 33, "DELEC_CHANNEL_33"},
    {2, 34, "DELEC_CHANNEL_34"},
    {2, 35, "DELEC_CHANNEL_35"},
    {2, 36, "DELEC_CHANNEL_36"},
    {2, 37, "DELEC_CHANNEL_37"},
    {2, 38, "DELEC_CHANNEL_38"},
    {2, 39, "DELEC_CHANNEL_39"},
    {2, 40, "DELEC_CHANNEL_40"},
    {2, 41, "DELEC_CHANNEL_41"},
    {2, 42, "DELEC_CHANNEL_42"},
    {2, 43, "DELEC_CHANNEL_43"},
    {2, 44, "DELEC_CHANNEL_44"},
    {2, 45, "DELEC_CHANNEL_45"},
    {2, 46, "DELEC_CHANNEL_46"},
    {2, 47, "DELEC_CHANNEL_47"},
    {2, 48, "DELEC_CHANNEL_48"},
    {2, 49, "DELEC_CHANNEL_49"},
    {2, 50, "DELEC_CHANNEL_50"},
    {2, 51, "DELEC_CHANNEL_51"},
    {2, 52, "DELEC_CHANNEL_52"},
    {2, 53, "DELEC_CHANNEL_53"},
    {2, 54, "DELEC_CHANNEL_54"},
    {2, 55, "DELEC_CHANNEL_55"},
    {2, 56, "DELEC_CHANNEL_56"},
    {2, 57, "DELEC_CHANNEL_57"},
    {2, 58, "DELEC_CHANNEL_58"},
    {2, 59, "DELEC_CHANNEL_59"},
    {2, 60, "DELEC_CHANNEL_60"},
    {2, 61, "DELEC_CHANNEL_61"},
    {2, 62, "DELEC_CHANNEL_62"},
    {2, 63, "DELEC_CHANNEL_63"},
};
static_assert(std::size(kLabelCategories) == 78);

// Rows 3-9 are the seven panel-button keys in the order of their bits in the button mask.
constexpr const char* kOptionKeys[] = {
    "AUTO_ANSWER_ACCESS_CODE",
    "DIGIT_TO_SEND_ON_INTERFACE_ACTIVATION",
    "DIGIT_TO_SEND_ON_INTERFACE_DEACTIVATION",
    "PARTY_LINE_ASSIGNMENT_BUTTON",
    "SELECTOR_VOLUME_ADJUSTMENT_BUTTONS",
    "DIAL_PAD_BUTTON",
    "SELECTOR_ASSIGNMENT_BUTTON",
    "REVEAL_HIDDEN_SELECTORS_BUTTON",
    "GEO_MAPPING_BUTTON",
    "SELECTOR_RELOCATION_BUTTON",
    "PLAY_SELECTOR_ACTIVATION_MESSAGES",
    "PLAY_CLIENT_CONNECTION_SOUNDS",
    "PLAY_BATTERY_STATUS_MESSAGES",
    "SELECTOR_TEXT_FOREGROUND_COLOR",
    "SELECTOR_TEXT_BACKGROUND_COLOR",
    "SIP_TRANSPORT_PROTOCOL",
};
// The row numbers are the interface here: OptionKey and OptionKeyRow exchange them with callers,
// so a reordering has to be matched wherever a row number is used.
static_assert(std::size(kOptionKeys) == 16);

// The row field equals the index in this table, but the key codes have gaps, so neither can be
// computed from the other: row 25 is 0x39, row 26 is 0x41, and row 93 is 0xA6 after 0x87 in row
// 92.
constexpr HotKeyKeywordRow kHotKeys[] = {
    {0, "KEY_SPACE", 0x20, "Space"},
    {1, "KEY_PAGE_UP", 0x21, "Page Up"},
    {2, "KEY_PAGE_DOWN", 0x22, "Page Down"},
    {3, "KEY_END", 0x23, "End"},
    {4, "KEY_HOME", 0x24, "Home"},
    {5, "KEY_LEFT", 0x25, "Left Arrow"},
    {6, "KEY_UP", 0x26, "Up Arrow"},
    {7, "KEY_RIGHT", 0x27, "Right Arrow"},
    {8, "KEY_DOWN", 0x28, "Down Arrow"},
    {9, "KEY_SELECT", 0x29, "Select"},
    {10, "KEY_PRINT", 0x2A, "Print"},
    {11, "KEY_EXEC", 0x2B, "Execute"},
    {12, "KEY_SNAPSHOT", 0x2C, "Print Screen"},
    {13, "KEY_INSERT", 0x2D, "Insert"},
    {14, "KEY_DELETE", 0x2E, "Delete"},
    {15, "KEY_HELP", 0x2F, "Help"},
    {16, "KEY_0", 0x30, "0"},
    {17, "KEY_1", 0x31, "1"},
    {18, "KEY_2", 0x32, "2"},
    {19, "KEY_3", 0x33, "3"},
    {20, "KEY_4", 0x34, "4"},
    {21, "KEY_5", 0x35, "5"},
    {22, "KEY_6", 0x36, "6"},
    {23, "KEY_7", 0x37, "7"},
    {24, "KEY_8", 0x38, "8"},
    {25, "KEY_9", 0x39, "9"},
    {26, "KEY_A", 0x41, "A"},
    {27, "KEY_B", 0x42, "B"},
    {28, "KEY_C", 0x43, "C"},
    {29, "KEY_D", 0x44, "D"},
    {30, "KEY_E", 0x45, "E"},
    {31, "KEY_F", 0x46, "F"},
    {32, "KEY_G", 0x47, "G"},
    {33, "KEY_H", 0x48, "H"},
    {34, "KEY_I", 0x49, "I"},
    {35, "KEY_J", 0x4A, "J"},
    {36, "KEY_K", 0x4B, "K"},
    {37, "KEY_L", 0x4C, "L"},
    {38, "KEY_M", 0x4D, "M"},
    {39, "KEY_N", 0x4E, "N"},
    {40, "KEY_O", 0x4F, "O"},
    {41, "KEY_P", 0x50, "P"},
    {42, "KEY_Q", 0x51, "Q"},
    {43, "KEY_R", 0x52, "R"},
    {44, "KEY_S", 0x53, "S"},
    {45, "KEY_T", 0x54, "T"},
    {46, "KEY_U", 0x55, "U"},
    {47, "KEY_V", 0x56, "V"},
    {48, "KEY_W", 0x57, "W"},
    {49, "KEY_X", 0x58, "X"},
    {50, "KEY_Y", 0x59, "Y"},
    {51, "KEY_Z", 0x5A, "Z"},
    {52, "KEY_SLEEP", 0x5F, "Sleep"},
    {53, "KEY_NUMPAD0", 0x60, "Num 0"},
    {54, "KEY_NUMPAD1", 0x61, "Num 1"},
    {55, "KEY_NUMPAD2", 0x62, "Num 2"},
    {56, "KEY_NUMPAD3", 0x63, "Num 3"},
    {57, "KEY_NUMPAD4", 0x64, "Num 4"},
    {58, "KEY_NUMPAD5", 0x65, "Num 5"},
    {59, "KEY_NUMPAD6", 0x66, "Num 6"},
    {60, "KEY_NUMPAD7", 0x67, "Num 7"},
    {61, "KEY_NUMPAD8", 0x68, "Num 8"},
    {62, "KEY_NUMPAD9", 0x69, "Num 9"},
    {63, "KEY_MULTIPLY", 0x6A, "Num *"},
    {64, "KEY_ADD", 0x6B, "Num +"},
    {65, "KEY_SEPARATOR", 0x6C, "Separator"},
    {66, "KEY_SUBTRACT", 0x6D, "Num -"},
    {67, "KEY_DECIMAL", 0x6E, "Num ."},
    {68, "KEY_DIVIDE", 0x6F, "Num /"},
    {69, "KEY_F1", 0x70, "F1"},
    {70, "KEY_F2", 0x71, "F2"},
    {71, "KEY_F3", 0x72, "F3"},
    {72, "KEY_F4", 0x73, "F4"},
    {73, "KEY_F5", 0x74, "F5"},
    {74, "KEY_F6", 0x75, "F6"},
    {75, "KEY_F7", 0x76, "F7"},
    {76, "KEY_F8", 0x77, "F8"},
    {77, "KEY_F9", 0x78, "F9"},
    {78, "KEY_F10", 0x79, "F10"},
    {79, "KEY_F11", 0x7A, "F11"},
    {80, "KEY_F12", 0x7B, "F12"},
    {81, "KEY_F13", 0x7C, "F13"},
    {82, "KEY_F14", 0x7D, "F14"},
    {83, "KEY_F15", 0x7E, "F15"},
    {84, "KEY_F16", 0x7F, "F16"},
    {85, "KEY_F17", 0x80, "F17"},
    {86, "KEY_F18", 0x81, "F18"},
    {87, "KEY_F19", 0x82, "F19"},
    {88, "KEY_F20", 0x83, "F20"},
    {89, "KEY_F21", 0x84, "F21"},
    {90, "KEY_F22", 0x85, "F22"},
    {91, "KEY_F23", 0x86, "F23"},
    {92, "KEY_F24", 0x87, "F24"},
    {93, "KEY_BROWSER_BACK", 0xA6, "Browser Back"},
    {94, "KEY_BROWSER_FORWARD", 0xA7, "Browser Forward"},
    {95, "KEY_BROWSER_REFRESH", 0xA8, "Browser Refresh"},
    {96, "KEY_BROWSER_STOP", 0xA9, "Browser Stop"},
    {97, "KEY_BROWSER_SEARCH", 0xAA, "Browser Search"},
    {98, "KEY_BROWSER_FAVORITES", 0xAB, "Browser Favorites"},
    {99, "KEY_BROWSER_HOME", 0xAC, "Browser Home"},
    {100, "KEY_VOLUME_MUTE", 0xAD, "Volume Mute"},
    {101, "KEY_VOLUME_DOWN", 0xAE, "Volume Down"},
    {102, "KEY_VOLUME_UP", 0xAF, "Volume Up"},
    {103, "KEY_MEDIA_NEXT_TRACK", 0xB0, "Next Track"},
    {104, "KEY_MEDIA_PREV_TRACK", 0xB1, "Previous Track"},
    {105, "KEY_MEDIA_STOP", 0xB2, "Stop Media"},
    {106, "KEY_MEDIA_PLAY_PAUSE", 0xB3, "Play/Pause Media"},
    {107, "KEY_LAUNCH_MAIL", 0xB4, "Start Mail"},
    {108, "KEY_LAUNCH_MEDIA_SELECT", 0xB5, "Select Media"},
    {109, "KEY_LAUNCH_APP1", 0xB6, "Start Application 1"},
    {110, "KEY_LAUNCH_APP2", 0xB7, "Start Application 2"},
};
static_assert(std::size(kHotKeys) == 111);

// The entry keeps the row number 106 of the full table although it stands at index 0, so the row
// field must not be used as an index into the span returned for this device type.
constexpr HotKeyKeywordRow kAppleIosHotKeys[] = {
    {106, "KEY_MEDIA_PLAY_PAUSE", 0xB3, "Play/Pause Media"},
};

// The same code as "PLQ_APPLE_IOS" in kLabelTypes; the two must change together.
constexpr uint8_t kAppleIosDeviceType = 16;

// Indexed by the position in the list, not by the bits: the names of the three-bit combinations.
constexpr struct {
    // Bit 0 is ALT, bit 1 CTRL and bit 2 SHIFT. The rows are not sorted by this value: index 3
    // holds 4 and index 4 holds 3, so taking the bits as an index would name ALT+CTRL as "SHIFT".
    uint8_t bits;
    const char* name;
} kModifierNames[] = {
    {0, "none"}, {1, "ALT"}, {2, "CTRL"}, {4, "SHIFT"}, {3, "ALT+CTRL"}, {5, "ALT+SHIFT"}, {7, "ALT+CTRL+SHIFT"}, {6, "CTRL+SHIFT"},
};

// Serves both current and older words, as it walks the whole table. Empty text matches no row and
// ends in the unknown code.
template <typename Text>
uint8_t DeviceTypeOf(Text text)
{
    for (const LabelTypeKeywordRow& row : kLabelTypes)
        if (Equals(text, row.keyword))
            return row.deviceType;
    // 255 lies above the highest device type in the table, 151, so it cannot be mistaken for a
    // match.
    return kUnknownKeywordCode;
}

// Drops the system type of the matching row: "KAMO_PARTY_LINE" and "KELVO_PARTY_LINE" both return
// 1. A caller that must reject a word of the wrong system has to check that itself.
template <typename Text>
uint8_t CategoryOf(Text text)
{
    for (const LabelCategoryKeywordRow& row : kLabelCategories)
        if (Equals(text, row.keyword))
            return row.category;
    return kUnknownKeywordCode;
}

// The int result leaves room for -1, as 0 is a valid position. A repeated word would give its
// first position.
template <typename Text>
int PositionOf(std::span<const char* const> words, Text text)
{
    for (size_t i = 0; i < words.size(); ++i)
        if (Equals(text, words[i]))
            return static_cast<int>(i);
    return -1;
}

// Searches only the table of the given device type, so "KEY_SPACE" gives 0x20 for type 0 but -1
// for type 16. The result is an int because a uint8_t could not hold -1 apart from the key codes.
template <typename Text>
int HotKeyCodeOf(Text keyword, uint8_t deviceType)
{
    for (const HotKeyKeywordRow& row : HotKeyKeywordTable(deviceType))
        if (Equals(keyword, row.keyword))
            return row.keyCode;
    return -1;
}

// The whole name must match, with its parts in the table's order: "ALT+CTRL" gives 3, "CTRL+ALT"
// gives -1. A result of 0 means "none", which is a valid name, so test for failure with a negative
// value and not with zero.
template <typename Text>
int ModifiersOf(Text name)
{
    for (const auto& modifier : kModifierNames)
        if (Equals(name, modifier.name))
            return modifier.bits;
    return -1;
}

}  // namespace

// A const object at namespace scope would normally be visible only in its own source file; the
// extern declarations in the header give these lists external linkage. Each holds just a span, and
// the array behind it is static and outlives every user.
const KeywordList kSystemTypeWords{kSystemTypes};
const KeywordList kMatrixCategoryWords{kMatrixCategories};
const KeywordList kAlphaFunctionTypeWords{kAlphaFunctionTypes};
const KeywordList kPrivilegeWords{kPrivileges};
const KeywordList kAssignmentRestrictionWords{kAssignmentRestrictions};
const KeywordList kSelectorActivationWords{kSelectorActivations};
const KeywordList kFailbackTypeWords{kFailbackTypes};
const KeywordList kEncryptionMethodWords{kEncryptionMethods};
const KeywordList kRtspStreamingMethodWords{kRtspStreamingMethods};
const KeywordList kSipInboundActivationWords{kSipInboundActivations};
const KeywordList kSipDeactivationWords{kSipDeactivations};
const KeywordList kSipOutboundActivationWords{kSipOutboundActivations};
const KeywordList kRtpKeepAliveMethodWords{kRtpKeepAliveMethods};
const KeywordList kSipTransportProtocolWords{kSipTransportProtocols};

const char* KeywordList::Word(int value) const
{
    // The sign is tested before the cast, so the comparison of sizes sees only non-negative
    // values. For a list of three words, 2 gives the last word, while 3 and -1 give null.
    return value >= 0 && static_cast<size_t>(value) < words.size() ? words[value] : nullptr;
}

int KeywordList::Value(std::string_view word) const
{
    return PositionOf(words, word);
}

int KeywordList::Value(std::u16string_view word) const
{
    return PositionOf(words, word);
}

std::span<const LabelTypeKeywordRow> LabelTypeKeywordTable()
{
    return kLabelTypes;
}

std::span<const LabelCategoryKeywordRow> LabelCategoryKeywordTable()
{
    return kLabelCategories;
}

std::span<const char* const> OptionKeyTable()
{
    return kOptionKeys;
}

std::span<const HotKeyKeywordRow> HotKeyKeywordTable(uint8_t deviceType)
{
    // Every hot-key look-up gets its table from here, so a further device type with keys of its
    // own needs only another branch.
    if (deviceType == kAppleIosDeviceType)
        return kAppleIosHotKeys;
    return kHotKeys;
}

// An unknown type does not survive a round trip: 60 is written as "INVALID", which no row
// contains, and is read back as 255.
const char* LabelTypeKeyword(uint8_t deviceType)
{
    for (const LabelTypeKeywordRow& row : kLabelTypes)
        if (row.deviceType == deviceType)
            return row.keyword;
    return kInvalidKeyword;
}

uint8_t LabelTypeFromKeyword(std::string_view text)
{
    return DeviceTypeOf(text);
}

uint8_t LabelTypeFromKeyword(std::u16string_view text)
{
    return DeviceTypeOf(text);
}

const char* LabelCategoryKeyword(uint8_t systemType, uint8_t category)
{
    // Both numbers must match: (1, 2) gives "KELVO_IFB" while (0, 2) gives "KAMO_FIXED_GROUP". The
    // result is never null, so it can go straight into a string_view.
    for (const LabelCategoryKeywordRow& row : kLabelCategories)
        if (row.systemType == systemType && row.category == category)
            return row.keyword;
    return kInvalidKeyword;
}

uint8_t LabelCategoryFromKeyword(std::string_view text)
{
    return CategoryOf(text);
}

uint8_t LabelCategoryFromKeyword(std::u16string_view text)
{
    return CategoryOf(text);
}

// Unlike the label keywords, a miss gives null here, which must be tested before the result is
// made into a string.
const char* OptionKey(int row)
{
    return row >= 0 && static_cast<size_t>(row) < std::size(kOptionKeys) ? kOptionKeys[row] : nullptr;
}

int OptionKeyRow(std::string_view key)
{
    return PositionOf(kOptionKeys, key);
}

int OptionKeyRow(std::u16string_view key)
{
    return PositionOf(kOptionKeys, key);
}

// The same code can have a word for one device type and none for another: 0xB3 is found for type
// 16, 0x41 is not, though type 0 has it as "KEY_A".
const char* HotKeyKeyword(uint8_t keyCode, uint8_t deviceType)
{
    for (const HotKeyKeywordRow& row : HotKeyKeywordTable(deviceType))
        if (row.keyCode == keyCode)
            return row.keyword;
    return nullptr;
}

int HotKeyCodeFromKeyword(std::string_view keyword, uint8_t deviceType)
{
    return HotKeyCodeOf(keyword, deviceType);
}

int HotKeyCodeFromKeyword(std::u16string_view keyword, uint8_t deviceType)
{
    return HotKeyCodeOf(keyword, deviceType);
}

const char* HotKeyModifierName(uint8_t modifierBits)
{
    // Keeps bits 0-2, so 0x0B becomes 3 and is named "ALT+CTRL".
    modifierBits &= 0x07;
    for (const auto& modifier : kModifierNames)
        if (modifier.bits == modifierBits)
            return modifier.name;
    // The eight rows cover every value from 0 to 7, so the loop finds a match for any masked
    // value; this return matters only if a row is removed.
    return kModifierNames[0].name;
}

int HotKeyModifiersFromName(std::string_view name)
{
    return ModifiersOf(name);
}

int HotKeyModifiersFromName(std::u16string_view name)
{
    return ModifiersOf(name);
}
