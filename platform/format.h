#pragma once
// printf-style formatting of the system's texts (UTF-8 arguments for %s), through fmt.

#include <fmt/printf.h>

#include <string>

/** Formats into a caller's buffer; a format error keeps what was formatted before it. */
template <typename Buffer, typename... Args>
void FormatInto(Buffer& buffer, const char* format, const Args&... args)
{
    try {
        const auto store = fmt::make_printf_args(args...);
        fmt::detail::buffer<char>& out = buffer;
        fmt::detail::vprintf(out, fmt::string_view(format), fmt::basic_format_args<fmt::printf_context>(store));
    } catch (...) {
        // The text stays as far as it was formatted.
    }
}

/** Formats into a new string. */
template <typename... Args>
std::string FormatText(const char* format, const Args&... args)
{
    fmt::memory_buffer buffer;
    FormatInto(buffer, format, args...);
    return std::string(buffer.data(), buffer.size());
}
