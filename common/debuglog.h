#pragma once
// The diagnostics of both programs: printf-style lines of at most 999 characters to the
// debugger channel and, while it is open, the debug-log file. The leveled prints pass the
// debug filter first.

#include "common/debugfilter.h"
#include "platform/format.h"
#include "platform/hresult.h"

#include <cstdint>
#include <string>
#include <string_view>

constexpr size_t kDebugLineChars = 999;

/** The output stage: the file writer (when installed), then the debugger channel. */
void OutputDebugText(std::string_view line);

/** Formats a line, cuts it at 999 characters and outputs it. */
template <typename... Args>
void DebugPrint(const char* format, const Args&... args)
{
    fmt::basic_memory_buffer<char, 1024> buffer;
    FormatInto(buffer, format, args...);
    OutputDebugText(std::string_view(buffer.data(), buffer.size()));
}

template <typename... Args>
void DebugPrintUnfiltered(const CDebugFilter&, uint32_t, const char* format, const Args&... args)
{
    DebugPrint(format, args...);
}

template <typename... Args>
void DebugPrintLevel(int level, const CDebugFilter& filter, uint32_t debugId, const char* format, const Args&... args)
{
    if (filter.Passes(level, debugId))
        DebugPrint(format, args...);
}

template <typename... Args>
void DebugPrintError(const CDebugFilter& filter, uint32_t debugId, const char* format, const Args&... args)
{
    DebugPrintLevel(DEBUG_LEVEL_ERROR, filter, debugId, format, args...);
}

template <typename... Args>
void DebugPrintWarning(const CDebugFilter& filter, uint32_t debugId, const char* format, const Args&... args)
{
    DebugPrintLevel(DEBUG_LEVEL_WARNING, filter, debugId, format, args...);
}

template <typename... Args>
void DebugPrintInfo(const CDebugFilter& filter, uint32_t debugId, const char* format, const Args&... args)
{
    DebugPrintLevel(DEBUG_LEVEL_INFO, filter, debugId, format, args...);
}

template <typename... Args>
void DebugPrintDetail(const CDebugFilter& filter, uint32_t debugId, const char* format, const Args&... args)
{
    DebugPrintLevel(DEBUG_LEVEL_DETAIL, filter, debugId, format, args...);
}

/** The leveled prints of one component: its debug ID through the process-wide filter. */
template <uint32_t DebugId>
struct ComponentDebugLog {
    template <typename... Args>
    static void Error(const char* format, const Args&... args)
    {
        DebugPrintLevel(DEBUG_LEVEL_ERROR, GetDebugFilter(), DebugId, format, args...);
    }
    template <typename... Args>
    static void Warning(const char* format, const Args&... args)
    {
        DebugPrintLevel(DEBUG_LEVEL_WARNING, GetDebugFilter(), DebugId, format, args...);
    }
    template <typename... Args>
    static void Info(const char* format, const Args&... args)
    {
        DebugPrintLevel(DEBUG_LEVEL_INFO, GetDebugFilter(), DebugId, format, args...);
    }
    template <typename... Args>
    static void Detail(const char* format, const Args&... args)
    {
        DebugPrintLevel(DEBUG_LEVEL_DETAIL, GetDebugFilter(), DebugId, format, args...);
    }
};

/** Opens "Debug_Log_<time>.txt" in the directory and writes every later line to it. */
HRESULT OpenDebugLogFile(const std::string& directory);
/** Stops writing lines to the file, then closes it. */
void CloseDebugLogFile();
/** The file writer: one timestamped line, ending in CR LF, appended as UTF-16LE. */
void WriteDebugLogLine(std::string_view line);
/** Path of the open debug-log file (empty while none was opened). */
std::string GetDebugLogFileName();
