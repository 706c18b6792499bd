#pragma once
// Fixed-capacity text fields of packed records: UTF-16 or 8-bit, zero-terminated, N code units
// including the terminator. The UTF-16 form is kept as bytes so that a field at an odd offset is
// only ever read and written by copy.

#include "platform/text.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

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

    /** Stores at most N - 1 characters, terminates and zeroes the rest. */
    void Set(std::u16string_view text)
    {
        size_t n = text.size() < N ? text.size() : N - 1;
        for (size_t i = 0; i < n; ++i)
            if (text[i] == 0) {
                n = i;
                break;
            }
        std::memcpy(bytes, text.data(), 2 * n);
        std::memset(bytes + 2 * n, 0, 2 * (N - n));
    }

    void Set(std::string_view utf8) { Set(std::u16string_view(Utf8ToUtf16(utf8))); }

    void Clear() { std::memset(bytes, 0, sizeof bytes); }

    /** Forces the last unit to 0, so that a field received from a peer is always terminated. */
    void Terminate() { bytes[2 * N - 2] = bytes[2 * N - 1] = 0; }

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

    /** Stores at most N - 1 characters, terminates and zeroes the rest. */
    void Set(std::string_view text)
    {
        size_t n = text.size() < N ? text.size() : N - 1;
        size_t nul = text.substr(0, n).find('\0');
        if (nul != std::string_view::npos)
            n = nul;
        std::memcpy(chars, text.data(), n);
        std::memset(chars + n, 0, N - n);
    }

    void Clear() { std::memset(chars, 0, N); }

    void Terminate() { chars[N - 1] = 0; }

    bool operator==(std::string_view text) const { return View() == text; }
};

static_assert(sizeof(FixedText16<21>) == 42 && alignof(FixedText16<21>) == 1);
static_assert(sizeof(FixedText8<61>) == 61 && alignof(FixedText8<61>) == 1);
