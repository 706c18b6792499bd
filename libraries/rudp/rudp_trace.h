#pragma once
// The reliable-UDP library's trace output: trace lines, consistency reports and statistics reports.
// The system discards it; a sink can be installed to read it (diagnostics, tests).

#include "platform/format.h"

#include <string_view>

using RUDP_Trace_Sink = void (*)(std::string_view text);

/** Installs the trace sink; null discards the output again. */
void Set_RUDP_Trace_Sink(RUDP_Trace_Sink sink);

/** The installed sink, or null. */
RUDP_Trace_Sink Get_RUDP_Trace_Sink();

/** Writes printf-style text to the trace output; nothing is formatted while it is discarded. */
template <typename... Args>
void rudp_trace(const char* format, const Args&... args)
{
    if (RUDP_Trace_Sink sink = Get_RUDP_Trace_Sink())
        sink(FormatText(format, args...));
}

/** Reports a failed consistency check to the trace output; always false. */
bool rudp_internal_error(const char* text, const char* file, int line, bool fatal);

#define RUDP_INTERNAL_ERROR(text) rudp_internal_error((text), __FILE__, __LINE__, false)
