/*
 * Converts text between UTF-8 and UTF-16 one code point at a time, putting U+FFFD in place of
 * bytes it cannot decode and of unpaired UTF-16 surrogates instead of failing. DecodeUtf8 drives
 * both the conversion to UTF-16 and the prefix measurement, so the two agree on what counts as one
 * character. The fixed-field functions add bounds and zero padding on top of these conversions.
 */
#include "platform/text.h"

#include <cstring>

namespace {

// Decodes one code point; invalid bytes decode as U+FFFD and advance one byte.
char32_t DecodeUtf8(std::string_view text, size_t& i)
{
    const auto b0 = static_cast<unsigned char>(text[i]);
    auto cont = [&](size_t k) -> int {
        if (i + k >= text.size())
            return -1;
        const auto b = static_cast<unsigned char>(text[i + k]);
        return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
    };
    if (b0 < 0x80) {
        ++i;
        return b0;
    }
    // The lead byte gives the number of continuation bytes: E2 82 AC needs 2 and builds 0x2, 0x82,
    // then 0x20AC. A stray continuation byte or a lead of F8 and above gives 0 and counts as
    // invalid.
    int need = (b0 & 0xE0) == 0xC0 ? 1 : (b0 & 0xF0) == 0xE0 ? 2 : (b0 & 0xF8) == 0xF0 ? 3 : 0;
    char32_t cp = need == 1 ? (b0 & 0x1F) : need == 2 ? (b0 & 0x0F) : (b0 & 0x07);
    for (int k = 1; k <= need; ++k) {
        int c = cont(size_t(k));
        if (c < 0) {
            // Drops the partial value so that only the lead byte is skipped: C3 41 yields U+FFFD
            // and then A.
            need = 0;
            break;
        }
        cp = (cp << 6) | char32_t(c);
    }
    if (need == 0) {
        ++i;
        return 0xFFFD;
    }
    i += size_t(need) + 1;
    return cp;
}

void AppendUtf8(std::string& out, char32_t cp)
{
    if (cp < 0x80) {
        out += char(cp);
    } else if (cp < 0x800) {
        out += char(0xC0 | (cp >> 6));
        out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += char(0xE0 | (cp >> 12));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    } else {
        out += char(0xF0 | (cp >> 18));
        out += char(0x80 | ((cp >> 12) & 0x3F));
        out += char(0x80 | ((cp >> 6) & 0x3F));
        out += char(0x80 | (cp & 0x3F));
    }
}

} // namespace

size_t Utf8ToUtf16(std::string_view text, char16_t* out, size_t capacity)
{
    size_t n = 0;
    for (size_t i = 0; i < text.size();) {
        const char32_t cp = DecodeUtf8(text, i);
        if (cp >= 0x10000) {
            // A surrogate pair is written whole or not at all; U+1F600 becomes D83D DE00.
            if (n + 2 > capacity)
                break;
            out[n++] = char16_t(0xD800 + ((cp - 0x10000) >> 10));
            out[n++] = char16_t(0xDC00 + ((cp - 0x10000) & 0x3FF));
        } else {
            if (n + 1 > capacity)
                break;
            out[n++] = char16_t(cp);
        }
    }
    return n;
}

std::u16string Utf8ToUtf16(std::string_view text)
{
    // One input byte yields at most two units, so this buffer never cuts the text short.
    std::u16string out(text.size() * 2, u'\0');
    out.resize(Utf8ToUtf16(text, out.data(), out.size()));
    return out;
}

std::string Utf16ToUtf8(std::u16string_view text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp < 0xE000) {
            cp = 0xFFFD;
        }
        AppendUtf8(out, cp);
    }
    return out;
}

size_t FixedLength(const char16_t* field, size_t capacity)
{
    size_t n = 0;
    while (n < capacity && field[n] != 0)
        ++n;
    return n;
}

std::string FixedToUtf8(const char16_t* field, size_t capacity)
{
    return Utf16ToUtf8(std::u16string_view(field, FixedLength(field, capacity)));
}

void CopyToFixed(char16_t* field, size_t capacity, std::u16string_view text)
{
    if (capacity == 0)
        return;
    // Keeping one unit free ensures that the memset below writes a terminator; the return above
    // keeps capacity - 1 from wrapping at zero.
    const size_t n = text.size() < capacity - 1 ? text.size() : capacity - 1;
    std::memcpy(field, text.data(), n * sizeof(char16_t));
    std::memset(field + n, 0, (capacity - n) * sizeof(char16_t));
}

void CopyToFixed(char16_t* field, size_t capacity, std::string_view utf8)
{
    CopyToFixed(field, capacity, Utf8ToUtf16(utf8));
}

// For "aéb" and a limit of 2 the result is 3, as é takes two bytes.
size_t Utf8PrefixBytes(std::string_view text, size_t maxChars)
{
    size_t i = 0;
    for (size_t chars = 0; i < text.size() && chars < maxChars; ++chars)
        DecodeUtf8(text, i);
    return i;
}

void TruncateUtf8(std::string& text, size_t maxChars)
{
    text.resize(Utf8PrefixBytes(text, maxChars));
}
