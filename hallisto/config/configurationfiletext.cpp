/*
 * Cuts a line of UTF-16 text into key and values and turns single values into numbers, flags,
 * addresses and 8-bit text. A line goes through SplitKeyLine first; its rest can then be split by
 * CValueList, and each value handed to a parser. Tokens and values are views into the caller's
 * line, so they hold only while that buffer does. The number parsers report no error: text they
 * can't read gives 0, the same as a written 0.
 */
#include "hallisto/config/configurationfiletext.h"

#include "common/textutilities.h"
#include "platform/text.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace {

size_t SkipWhitespace(std::u16string_view text, size_t i)
{
    while (i < text.size() && IsFileWhitespace(text[i]))
        ++i;
    return i;
}

bool IsValueSeparator(char16_t c)
{
    return c == u',' || c == u' ' || c == u'\t';
}

char16_t AsciiUpper(char16_t c)
{
    return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// The range check comes before the narrowing cast: U+0141 cut to 8 bits would be 0x41 and pass for
// the digit 'A'.
int HexDigit(char16_t c)
{
    return c < 0x80 ? HexDigitValue(static_cast<char>(c)) : -1;
}

}  // namespace

std::u16string_view FirstToken(std::u16string_view text, std::u16string_view* rest)
{
    size_t start = SkipWhitespace(text, 0);
    size_t end = start;
    while (end < text.size() && !IsFileWhitespace(text[end]))
        ++end;
    // The rest starts at the whitespace that ended the token, or is empty at the end of the text,
    // so it can go straight into another call.
    if (rest)
        *rest = text.substr(end);
    return text.substr(start, end - start);
}

CKeyText::CKeyText(std::u16string_view key)
{
    if (key.size() > kMaxKeyChars)
        return;
    // The whole key is checked before a character is stored, so a refused key leaves the length at
    // 0 and never a part of itself.
    for (char16_t c : key)
        if (c == 0 || c > 0x7E)
            return;
    for (char16_t c : key)
        m_chars[m_length++] = static_cast<char>(c);
}

bool SplitKeyLine(std::u16string_view line, std::u16string_view& key, std::u16string_view& rest)
{
    std::u16string_view afterKey;
    key = FirstToken(line, &afterKey);
    if (key.empty())
        return false;
    std::u16string_view afterEquals;
    // The second token is dropped unread: "GAIN = 3 4" gives the key "GAIN" and the rest "3 4".
    // The '=' needs whitespace on both sides to be a token of its own.
    FirstToken(afterKey, &afterEquals);
    rest = afterEquals.substr(SkipWhitespace(afterEquals, 0));
    return true;
}

CValueList::CValueList(std::u16string_view rest)
{
    size_t i = SkipWhitespace(rest, 0);
    while (i < rest.size() && m_count < kMaxValues) {
        size_t end;
        if (rest[i] == u'"') {
            // The search runs from the end of the line, so a quoted value takes in later quotes
            // and commas. When the opening quote is the only one left, the value runs to the end.
            size_t lastQuote = rest.rfind(u'"');
            end = lastQuote > i ? lastQuote + 1 : rest.size();
        } else {
            end = std::min(rest.find(u',', i), rest.size());
        }
        std::u16string_view value = rest.substr(i, end - i);
        while (!value.empty() && rest[i] != u'"' && IsFileWhitespace(value.back()))
            value.remove_suffix(1);
        // A comma at the very start stores an empty value; later runs of commas are skipped as one
        // separator, so "5,,7" gives two values.
        m_values[m_count++] = value;
        i = end;
        while (i < rest.size() && IsValueSeparator(rest[i]))
            ++i;
    }
}

int32_t ParseInteger(std::u16string_view value)
{
    size_t i = SkipWhitespace(value, 0);
    bool negative = false;
    if (i < value.size() && (value[i] == u'-' || value[i] == u'+'))
        negative = value[i++] == u'-';
    int64_t magnitude = 0;
    // One above the largest int32_t, so that -2147483648 can be reached; a positive number is
    // brought down by the clamp below. Capping at each digit keeps the 64-bit product from
    // overflowing however long the text is.
    constexpr int64_t kLimit = int64_t(std::numeric_limits<int32_t>::max()) + 1;
    for (; i < value.size() && value[i] >= u'0' && value[i] <= u'9'; ++i)
        magnitude = std::min<int64_t>(magnitude * 10 + (value[i] - u'0'), kLimit);
    int64_t result = negative ? -magnitude : magnitude;
    return static_cast<int32_t>(std::clamp<int64_t>(result, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
}

double ParseReal(std::u16string_view value)
{
    size_t i = SkipWhitespace(value, 0);
    char text[64];
    size_t n = 0;
    for (; i < value.size() && n < sizeof text && value[i] > u' ' && value[i] <= 0x7E; ++i)
        text[n++] = static_cast<char>(value[i]);
    double result = 0;
    const char* start = text;
    // from_chars takes no leading '+'.
    if (n > 0 && text[0] == '+')
        ++start;
    // from_chars ignores the locale and stops at the first character that doesn't fit, so "12.5dB"
    // gives 12.5. A number out of range for double also ends here as 0.
    if (std::from_chars(start, text + n, result).ec != std::errc())
        return 0;
    return result;
}

uint32_t ParseHex(std::u16string_view value)
{
    size_t i = SkipWhitespace(value, 0);
    if (i + 1 < value.size() && value[i] == u'0' && (value[i + 1] == u'x' || value[i + 1] == u'X'))
        i += 2;
    uint64_t result = 0;
    // Stops at the first character that is no hex digit: "0x1F" gives 1 * 16 + 15 = 31.
    for (int digit; i < value.size() && (digit = HexDigit(value[i])) >= 0; ++i)
        result = std::min<uint64_t>(result * 16 + uint64_t(digit), 0xFFFFFFFFu);
    return static_cast<uint32_t>(result);
}

bool ParseFlag(std::u16string_view value)
{
    return ParseBooleanText(value);
}

uint32_t ParseAddress(std::u16string_view value)
{
    return IpAddressFromText(ToNarrow(value));
}

std::u16string_view QuotedText(std::u16string_view value)
{
    if (value.empty() || value.front() != u'"')
        return value;
    // The opening quote goes first, so that the search for the last quote can't find it again.
    value.remove_prefix(1);
    size_t close = value.rfind(u'"');
    return close == std::u16string_view::npos ? value : value.substr(0, close);
}

int WordValue(const KeywordList& words, std::u16string_view value)
{
    return words.Value(value);
}

std::string ToNarrow(std::u16string_view text)
{
    return Utf16ToUtf8(text);
}

bool EqualsAscii(std::u16string_view text, std::string_view ascii)
{
    // The form of std::equal with both ends also compares the lengths, so a mere prefix doesn't
    // match.
    return std::equal(text.begin(), text.end(), ascii.begin(), ascii.end(),
                      [](char16_t unit, char c) { return unit == static_cast<unsigned char>(c); });
}

bool StartsWithAsciiNoCase(std::u16string_view text, std::string_view ascii)
{
    if (text.size() < ascii.size())
        return false;
    for (size_t i = 0; i < ascii.size(); ++i)
        if (AsciiUpper(text[i]) != AsciiUpper(static_cast<unsigned char>(ascii[i])))
            return false;
    return true;
}
