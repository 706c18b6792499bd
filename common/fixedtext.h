#pragma once
// Fixed-capacity text fields of packed records: UTF-16 or 8-bit, zero-terminated, N code units
// including the terminator. The UTF-16 form is kept as bytes so that a field at an odd offset is
// only ever read and written by copy. Record texts are names, hosts and codes: they never hold
// control characters, which would break the lines of the configuration file they are saved in.

#include "platform/text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

/** C0 controls, DEL and C1 controls: never part of a record text. */
constexpr bool IsControlCharacter16(char16_t unit)
{
    return unit < 0x20 || (unit >= 0x7F && unit <= 0x9F);
}

/** C0 controls and DEL; bytes from 0x80 on may be parts of UTF-8 characters and stay. */
constexpr bool IsControlCharacter8(char unit)
{
    return static_cast<unsigned char>(unit) < 0x20 || unit == 0x7F;
}

/** A peer's 8-bit text as a log line may show it: every control character a '?'. */
inline std::string LoggableText8(std::string text)
{
    for (char& unit : text)
        if (IsControlCharacter8(unit))
            unit = '?';
    return text;
}

template <size_t N>
struct FixedText16 {
    static_assert(N > 0);
    static constexpr size_t kCapacity = N;

    uint8_t bytes[2 * N];

    char16_t At(size_t i) const
    {
        char16_t unit;
        std::memcpy(&unit, bytes + 2 * i, 2);
        return unit;
    }

    /** Characters before the terminator (at most N). */
    size_t Length() const
    {
        size_t n = 0;
        while (n < N && At(n) != 0)
            ++n;
        return n;
    }

    bool IsEmpty() const { return At(0) == 0; }

    std::u16string Get() const
    {
        std::u16string text(Length(), u'\0');
        std::memcpy(text.data(), bytes, 2 * text.size());
        return text;
    }

    std::string ToUtf8() const { return Utf16ToUtf8(Get()); }

    /** Stores at most N - 1 characters up to the first NUL, without control characters; terminates and zeroes the rest. */
    void Set(std::u16string_view text)
    {
        size_t n = 0;
        for (size_t i = 0; i < text.size() && text[i] != 0 && n < N - 1; ++i)
            if (!IsControlCharacter16(text[i])) {
                std::memcpy(bytes + 2 * n, &text[i], 2);
                ++n;
            }
        std::memset(bytes + 2 * n, 0, 2 * (N - n));
    }

    void Set(std::string_view utf8) { Set(std::u16string_view(Utf8ToUtf16(utf8))); }

    void Clear() { std::memset(bytes, 0, sizeof bytes); }

    /** Forces the last unit to 0, so that a field received from a peer is always terminated. */
    void Terminate() { bytes[2 * N - 2] = bytes[2 * N - 1] = 0; }

    /** Terminates a field received whole and drops its control characters; a clean text keeps every byte. */
    void Sanitize()
    {
        Terminate();
        size_t length = Length();
        size_t n = 0;
        for (size_t i = 0; i < length; ++i) {
            char16_t unit = At(i);
            if (!IsControlCharacter16(unit)) {
                std::memcpy(bytes + 2 * n, &unit, 2);
                ++n;
            }
        }
        if (n < length)
            std::memset(bytes + 2 * n, 0, 2 * (N - n));
    }

    bool operator==(std::u16string_view text) const { return Get() == text; }
};

template <size_t N>
struct FixedText8 {
    static_assert(N > 0);
    static constexpr size_t kCapacity = N;

    char chars[N];

    size_t Length() const
    {
        size_t n = 0;
        while (n < N && chars[n] != 0)
            ++n;
        return n;
    }

    bool IsEmpty() const { return chars[0] == 0; }

    std::string_view View() const { return std::string_view(chars, Length()); }
    std::string Get() const { return std::string(View()); }

    /** Stores at most N - 1 characters up to the first NUL, without control characters; terminates and zeroes the rest. */
    void Set(std::string_view text)
    {
        size_t n = 0;
        for (size_t i = 0; i < text.size() && text[i] != 0 && n < N - 1; ++i)
            if (!IsControlCharacter8(text[i]))
                chars[n++] = text[i];
        std::memset(chars + n, 0, N - n);
    }

    void Clear() { std::memset(chars, 0, N); }

    void Terminate() { chars[N - 1] = 0; }

    /** Terminates a field received whole and drops its control characters; a clean text keeps every byte. */
    void Sanitize()
    {
        Terminate();
        size_t length = Length();
        size_t n = 0;
        for (size_t i = 0; i < length; ++i)
            if (!IsControlCharacter8(chars[i]))
                chars[n++] = chars[i];
        if (n < length)
            std::memset(chars + n, 0, N - n);
    }

    bool operator==(std::string_view text) const { return View() == text; }
};

static_assert(sizeof(FixedText16<21>) == 42 && alignof(FixedText16<21>) == 1);
static_assert(sizeof(FixedText8<61>) == 61 && alignof(FixedText8<61>) == 1);
