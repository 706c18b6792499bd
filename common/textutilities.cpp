/*
 * Provides small text helpers that keep no state between calls: line splitting, strict parsing of
 * booleans, IPv4 addresses and hex, ASCII upper-casing, trimming and random strings. Failures are
 * told through the return value alone, as false, 0, -1 or an empty string, depending on the
 * function.
 */
#include "common/textutilities.h"

#include "common/debuglog.h"
#include "platform/randombytes.h"

#include <cstring>

namespace {

// The match is exact and in capitals, so "on" is false unless the caller upper-cases it first. The
// arrays have no terminator, hence the explicit lengths.
template <typename Char>
bool IsBooleanTrue(std::basic_string_view<Char> text)
{
    constexpr Char kOn[] = {'O', 'N'}, kYes[] = {'Y', 'E', 'S'}, kOne[] = {'1'};
    return text == std::basic_string_view<Char>(kOn, 2) || text == std::basic_string_view<Char>(kYes, 3) ||
           text == std::basic_string_view<Char>(kOne, 1);
}

template <typename Text>
void UpperAscii(Text& text)
{
    for (auto& c : text)
        if (c >= 'a' && c <= 'z')
            c = typename Text::value_type(c - 'a' + 'A');
}

/** Draws a value below `bound` without the bias of a plain remainder. */
bool DrawBelow(uint32_t bound, uint32_t& value)
{
    // The last value below the highest multiple of bound. For a bound of 10 it is 4294967289, and
    // the six values above it are drawn again, as they would favour 0 to 5. A bound of 0 would
    // divide by zero.
    const uint32_t limit = uint32_t((uint64_t(1) << 32) / bound * bound - 1);
    do {
        if (!FillRandomBytes(&value, sizeof value))
            return false;
    } while (value > limit);
    value %= bound;
    return true;
}

} // namespace

std::string_view TakeFirstLine(std::string_view& text)
{
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // Without a newline the whole rest is the line and text becomes empty. A blank line also
    // returns empty, so callers must test text itself for the end.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    return line;
}

bool ParseBooleanText(std::string_view text)
{
    return IsBooleanTrue(text);
}

bool ParseBooleanText(std::u16string_view text)
{
    return IsBooleanTrue(text);
}

uint32_t IpAddressFromText(std::string_view text)
{
    uint8_t parts[4];
    size_t pos = 0;
    for (int i = 0; i < 4; ++i) {
        if (i > 0 && (pos >= text.size() || text[pos++] != '.'))
            return 0;
        const size_t start = pos;
        unsigned value = 0;
        while (pos < text.size() && pos - start < 3 && text[pos] >= '0' && text[pos] <= '9')
            value = value * 10 + unsigned(text[pos++] - '0');
        const size_t digits = pos - start;
        // A leading zero, as in "010", is refused because some parsers read it as octal.
        if (digits == 0 || value > 255 || (digits > 1 && text[start] == '0'))
            return 0;
        parts[i] = uint8_t(value);
    }
    if (pos != text.size())
        return 0;
    uint32_t address;
    // Copying the bytes keeps them in the order of the text on any host.
    std::memcpy(&address, parts, sizeof address);
    return address == 0xFFFFFFFFu ? 0 : address;
}

std::string MakeRandomString(size_t length, std::string_view characters)
{
    // An empty set would reach DrawBelow as a bound of 0.
    if (characters.empty() || characters.size() > UINT32_MAX)
        return {};
    std::string text(length, '\0');
    for (auto& c : text) {
        uint32_t index = 0;
        if (!DrawBelow(uint32_t(characters.size()), index)) {
            DebugPrint("***ERROR*** MakeRandomString(): the system's random source failed");
            // Characters already drawn are discarded, so no shortened string gets out.
            return {};
        }
        c = characters[index];
    }
    return text;
}

void StringToUpper(std::string& text)
{
    UpperAscii(text);
}

void WideStringToUpper(std::u16string& text)
{
    UpperAscii(text);
}

void TrimRightChars(std::string& text, std::string_view characters)
{
    const size_t last = text.find_last_not_of(characters);
    // When every character is to be trimmed, nothing is found and the text is emptied.
    text.erase(last == std::string::npos ? 0 : last + 1);
}

int HexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool ParseHexBytes(std::string_view digits, uint8_t* bytes, size_t count)
{
    if (digits.size() != 2 * count)
        return false;
    for (size_t i = 0; i < count; ++i) {
        const int high = HexDigitValue(digits[2 * i]);
        const int low = HexDigitValue(digits[2 * i + 1]);
        if (high < 0 || low < 0)
            return false;
        // "1F" gives 1 << 4 | 15 = 31. If a later digit is bad, the bytes before it have already
        // been written.
        bytes[i] = static_cast<uint8_t>(high << 4 | low);
    }
    return true;
}
