/*
 * Sends each text to the installed sink, or to standard error when there is none; one atomic
 * pointer shared by all threads decides this anew on each call.
 */
#include "platform/debugchannel.h"

#include <atomic>
#include <unistd.h>

namespace {
std::atomic<DebugChannelSink> g_sink{nullptr};
}

void WriteDebugChannel(std::string_view text)
{
    if (DebugChannelSink sink = g_sink.load(std::memory_order_acquire)) {
        sink(text);
        return;
    }
    // One write per text keeps lines of several threads apart.
    const char* p = text.data();
    size_t left = text.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        // A failed write drops the rest of the text unreported.
        if (n <= 0)
            return;
        p += n;
        left -= size_t(n);
    }
}

void SetDebugChannelSink(DebugChannelSink sink)
{
    g_sink.store(sink, std::memory_order_release);
}
