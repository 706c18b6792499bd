#pragma once
// The words with which the configuration file, its JSON form and the REST API write coded fields:
// device types, label categories, option keys, hot keys and the enumerated option values. Every
// table converts both ways; a look-up walks its table from the first row and takes the first
// match, so that the older words of a table convert to codes but are never written.

#include <cstdint>
#include <span>
#include <string_view>

/** Words of an enumerated field; the position of a word is the stored value. */
struct KeywordList {
    std::span<const char* const> words;

    /** The word of a value; null when the value has none. */
    const char* Word(int value) const;
    /** The value of a word (exact, case-sensitive); -1 when the list lacks it. */
    int Value(std::string_view word) const;
    int Value(std::u16string_view word) const;
};

extern const KeywordList kSystemTypeWords;            // SYSTEM_TYPE
extern const KeywordList kMatrixCategoryWords;        // a matrix label's category inside section names
extern const KeywordList kAlphaFunctionTypeWords;     // ZEB_ALPHA_FUNCTION_TYPE
extern const KeywordList kPrivilegeWords;             // PEMBERLY_PRIVILEGES
extern const KeywordList kAssignmentRestrictionWords; // SELECTOR_ASSIGNMENT_RESTRICTION, by bit
extern const KeywordList kSelectorActivationWords;    // SELECTOR_ACTIVATION
extern const KeywordList kFailbackTypeWords;          // FAILOVER_AUTOMATIC_FAILBACK_TYPE
extern const KeywordList kEncryptionMethodWords;      // AUDIO_ENCRYPTION_METHOD
extern const KeywordList kRtspStreamingMethodWords;   // RTSP_STREAMING_METHOD
extern const KeywordList kSipInboundActivationWords;  // SIP_INBOUND_SESSION_ACTIVATION
extern const KeywordList kSipDeactivationWords;       // SIP_INBOUND_ and SIP_OUTBOUND_SESSION_DEACTIVATION
extern const KeywordList kSipOutboundActivationWords; // SIP_OUTBOUND_SESSION_ACTIVATION
extern const KeywordList kRtpKeepAliveMethodWords;    // RTP_KEEP_ALIVE_METHOD
extern const KeywordList kSipTransportProtocolWords;  // SIP_TRANSPORT_PROTOCOL

struct LabelTypeKeywordRow {
    uint8_t deviceType;
    const char* keyword;
};

struct LabelCategoryKeywordRow {
    uint8_t systemType;
    uint8_t category;
    const char* keyword;
};

struct HotKeyKeywordRow {
    uint8_t row;
    const char* keyword;       // "KEY_" and the name of the virtual key
    uint8_t keyCode;           // the virtual-key code stored in a selector entry
    const char* displayText;   // for people; no writer uses it
};

/** Device-type words (LABEL_TYPE), the words of older files last. */
std::span<const LabelTypeKeywordRow> LabelTypeKeywordTable();
/** Category words (LABEL_CATEGORY) of every system type. */
std::span<const LabelCategoryKeywordRow> LabelCategoryKeywordTable();
/** The keys of the option rows 0-15 that the label-section reader and the option writer share. */
std::span<const char* const> OptionKeyTable();
/** The hot keys of selectors; clients of device type 16 (Apple iOS) have a table of their own. */
std::span<const HotKeyKeywordRow> HotKeyKeywordTable(uint8_t deviceType = 0);

constexpr const char* kInvalidKeyword = "INVALID";
constexpr uint8_t kUnknownKeywordCode = 255;

/** The keyword of the first row with the device type, or "INVALID". */
const char* LabelTypeKeyword(uint8_t deviceType);
/** The device type of the first row whose keyword equals the text exactly, or 255. */
uint8_t LabelTypeFromKeyword(std::string_view text);
uint8_t LabelTypeFromKeyword(std::u16string_view text);

/** The keyword of a category of a system type, or "INVALID". */
const char* LabelCategoryKeyword(uint8_t systemType, uint8_t category);
/** The category of the first row whose keyword equals the text, or 255; the system type is the caller's. */
uint8_t LabelCategoryFromKeyword(std::string_view text);
uint8_t LabelCategoryFromKeyword(std::u16string_view text);

/** The key of an option row; null outside 0-15. */
const char* OptionKey(int row);
/** The row of an option key, -1 when it is none. */
int OptionKeyRow(std::string_view key);
int OptionKeyRow(std::u16string_view key);

/** The keyword of a hot-key code in the table of the device type; null when the table lacks it. */
const char* HotKeyKeyword(uint8_t keyCode, uint8_t deviceType = 0);
/** The key code of a hot-key keyword, -1 when the table lacks it. */
int HotKeyCodeFromKeyword(std::string_view keyword, uint8_t deviceType = 0);
int HotKeyCodeFromKeyword(std::u16string_view keyword, uint8_t deviceType = 0);

/** The name of a combination of the modifier bits (bit 0 ALT, 1 CTRL, 2 SHIFT); higher bits are ignored. */
const char* HotKeyModifierName(uint8_t modifierBits);
/** The modifier bits of a name ("none", "ALT+CTRL", ...), -1 when it is none. */
int HotKeyModifiersFromName(std::string_view name);
int HotKeyModifiersFromName(std::u16string_view name);
