/*
 * Keeps the process-wide trace sink in an atomic pointer, so one thread can install or remove it
 * while others are tracing.
 */
#include "libraries/rudp/rudp_trace.h"

#include <atomic>

namespace {
std::atomic<RUDP_Trace_Sink> g_sink{nullptr};
}

void Set_RUDP_Trace_Sink(RUDP_Trace_Sink sink)
{
    g_sink.store(sink, std::memory_order_release);
}

RUDP_Trace_Sink Get_RUDP_Trace_Sink()
{
    return g_sink.load(std::memory_order_acquire);
}

bool rudp_internal_error(const char* text, const char* file, int line, bool fatal)
{
    rudp_trace("%s internal error: file %s, line %d: %s\n", fatal ? "Fatal" : "RUDP", file, line, text);
    return false;
}
