#pragma once
// The server's operator-facing output. WriteLogLine, the one way every part of the server reports
// an operator-visible event, writes the event to the log pane, the activity-log file and the debug
// log; until the program shell is built here, events reach the debug log only.

#include "platform/format.h"

#include <cstddef>
#include <string_view>

constexpr const char* kProductName = "Orvel";
/** Longer events are cut to this many characters. */
constexpr size_t kLogLineChars = 250;

/** One event, without date, already formatted: cut to 250 characters, then written everywhere. */
void WriteLogText(std::string_view text);

/** Formats one event printf-style and writes it as WriteLogText does. */
template <typename... Args>
void WriteLogLine(const char* format, const Args&... args)
{
    fmt::basic_memory_buffer<char, 512> buffer;
    FormatInto(buffer, format, args...);
    WriteLogText(std::string_view(buffer.data(), buffer.size()));
}
