#pragma once
// How the configuration file reader takes a line apart and converts its values. Keys and values
// are views into the line, which stays in the reader's buffer; nothing here allocates except the
// conversions to 8-bit text.

#include "hallisto/config/configurationkeywords.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

/** The spacing characters that separate tokens: space, tab and the other ASCII controls of spacing. */
constexpr bool IsFileWhitespace(char16_t c)
{
    return c == u' ' || (c >= u'\t' && c <= u'\r');
}

/** The first whitespace-delimited token of a text; `rest` is what follows it. */
std::u16string_view FirstToken(std::u16string_view text, std::u16string_view* rest = nullptr);

/** A key as 8-bit text, for the key tables; empty when it is too long to be a key or not ASCII. */
class CKeyText {
public:
    CKeyText() = default;
    explicit CKeyText(std::u16string_view key);
    std::string_view View() const { return std::string_view(m_chars, m_length); }

private:
    static constexpr size_t kMaxKeyChars = 63;
    char m_chars[kMaxKeyChars + 1];
    size_t m_length = 0;
};

/**
 * A key line: the key, a token that is passed over (the '='), and the rest of the line after the
 * whitespace that follows it. False for a line without a key.
 */
bool SplitKeyLine(std::u16string_view line, std::u16string_view& key, std::u16string_view& rest);

/**
 * The values of a label-section line (the rest after the '='). A value runs to the next comma; a
 * value that opens with a double quote runs to the last double quote of the line, so that quoted
 * texts keep their commas and quotes. Runs of commas and spaces separate values; spaces at the end
 * of an unquoted value are dropped.
 */
class CValueList {
public:
    static constexpr size_t kMaxValues = 16;

    explicit CValueList(std::u16string_view rest);
    size_t Count() const { return m_count; }
    /** Value i, empty when the line has fewer. */
    std::u16string_view operator[](size_t i) const { return i < m_count ? m_values[i] : std::u16string_view(); }

private:
    std::array<std::u16string_view, kMaxValues> m_values;
    size_t m_count = 0;
};

/**
 * The decimal number at the start of a value: leading whitespace, an optional sign, digits up to the
 * first other character; 0 without digits. Beyond the 32-bit range the value stops at its limit.
 */
int32_t ParseInteger(std::u16string_view value);
/** A decimal floating-point number at the start of a value ("nan" and "inf" included); 0 when none. */
double ParseReal(std::u16string_view value);
/** A hexadecimal number with or without "0x"; 0 when none. Beyond 32 bits the value stops at 0xFFFFFFFF. */
uint32_t ParseHex(std::u16string_view value);
/** True for exactly "ON", "YES" or "1". */
bool ParseFlag(std::u16string_view value);
/** A dotted IPv4 address in network order; 0 for any other text. */
uint32_t ParseAddress(std::u16string_view value);
/**
 * The text of a quoted value: after the opening double quote up to the last double quote (to the
 * end when there is none). A value without an opening quote is taken whole.
 */
std::u16string_view QuotedText(std::u16string_view value);
/** The position of a value in a word list; -1 when the list lacks it. */
int WordValue(const KeywordList& words, std::u16string_view value);
/** The text as 8-bit text of the records (UTF-8). */
std::string ToNarrow(std::u16string_view text);
/** True when text equals an ASCII literal. */
bool EqualsAscii(std::u16string_view text, std::string_view ascii);
/** True when text begins with an ASCII literal, letters compared without case. */
bool StartsWithAsciiNoCase(std::u16string_view text, std::string_view ascii);
