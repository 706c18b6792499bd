/*
 * Turns typed text into its stored form, orders and names labels, and reads small numbers out of
 * text fields. The functions keep no state: those that need a label read it from the mirror passed
 * in, and the parsers report bad input by their return value instead of throwing.
 */
#include "pemberly/editors/editortexts.h"

#include "platform/format.h"
#include "platform/text.h"

#include <cctype>

std::u16string StoredText(std::u16string_view text)
{
    std::u16string stored(text);
    for (char16_t& c : stored)
        if (c == u'"')
            c = u'\'';
    return stored;
}

std::u16string StoredLoginName(std::u16string_view text)
{
    std::u16string stored = StoredText(text);
    for (char16_t& c : stored)
        if (c == u' ')
            c = u'_';
    return stored;
}

std::u16string Limited(std::u16string_view text, size_t limit)
{
    return std::u16string(text.substr(0, limit));
}

int CompareNoCase(std::u16string_view a, std::u16string_view b)
{
    // Only ASCII letters are folded, since std::tolower is defined just for unsigned char values
    // and EOF; "É" and "é" therefore stay different names.
    const auto lower = [](char16_t c) { return c < 0x80 ? char16_t(std::tolower(c)) : c; };
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        const char16_t x = lower(a[i]), y = lower(b[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return a.size() == b.size() ? 0 : a.size() < b.size() ? -1 : 1;
}

std::string DisplayName(const ConsoleConfiguration& mirror, int label)
{
    return Utf16ToUtf8(mirror.LabelDisplayName(label, 0, true));
}

bool SplitTypeName(const std::string& shortName, std::string& before, std::string& after)
{
    const size_t colon = shortName.find(':');
    if (colon == std::string::npos)
        return false;
    before = shortName.substr(0, colon);
    // Skips the colon and the one character after it: "PLQ: Windows" has its colon at 3, so the
    // rest starts at 5. A colon at the very end gives an empty rest, where substr would throw.
    after = colon + 2 <= shortName.size() ? shortName.substr(colon + 2) : std::string();
    return true;
}

long LeadingNumber(const std::string& text, long fallback)
{
    size_t i = 0;
    while (i < text.size() && text[i] == ' ')
        ++i;
    if (i == text.size() || !std::isdigit(static_cast<unsigned char>(text[i])))
        return fallback;
    long value = 0;
    // Stops once seven significant digits are read, so the value cannot overflow: "12345678" gives
    // 1234567.
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])) && value < 1000000; ++i)
        value = value * 10 + (text[i] - '0');
    return value;
}

bool ParseNumberInRange(const std::string& text, long low, long high, long& value)
{
    const size_t first = text.find_first_not_of(' ');
    const size_t last = text.find_last_not_of(' ');
    if (first == std::string::npos)
        return false;
    const std::string digits = text.substr(first, last - first + 1);
    // Nine digits at most fit a 32-bit long, so std::stol cannot throw; signs and inner blanks are
    // refused too.
    if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos)
        return false;
    value = std::stol(digits);
    return value >= low && value <= high;
}

std::string ClientLine(const ConsoleConfiguration& mirror, int labelId)
{
    std::string line = FormatText("%s / %s / %s", mirror.LabelTypeNameById(labelId, false), DisplayName(mirror, labelId),
                                  Utf16ToUtf8(mirror.LabelDescription(labelId)));
    if (line.size() > 249)
        line.resize(249);
    return line;
}
