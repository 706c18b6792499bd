#pragma once
// Conversions between UTF-8 (inside the programs) and UTF-16 (records, wire, UTF-16 files).

#include <cstddef>
#include <string>
#include <string_view>

std::u16string Utf8ToUtf16(std::string_view text);
std::string Utf16ToUtf8(std::u16string_view text);

/** Converts into a caller's buffer without allocating; returns the number of code units written. */
size_t Utf8ToUtf16(std::string_view text, char16_t* out, size_t capacity);

/** Length of a terminated UTF-16 text within a fixed field of `capacity` units. */
size_t FixedLength(const char16_t* field, size_t capacity);

/** Reads a terminated UTF-16 field of `capacity` units as UTF-8. */
std::string FixedToUtf8(const char16_t* field, size_t capacity);

/** Writes text into a fixed UTF-16 field, cut to capacity - 1 units and terminated; the rest is zeroed. */
void CopyToFixed(char16_t* field, size_t capacity, std::u16string_view text);
void CopyToFixed(char16_t* field, size_t capacity, std::string_view utf8);

/** Cuts UTF-8 text to at most `maxChars` characters, never inside a character. */
void TruncateUtf8(std::string& text, size_t maxChars);

/** Byte length of the first `maxChars` characters of UTF-8 text. */
size_t Utf8PrefixBytes(std::string_view text, size_t maxChars);
