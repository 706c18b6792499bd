#pragma once
// The debugger channel: standard error by default, a capture sink in tests.

#include <string_view>

using DebugChannelSink = void (*)(std::string_view text);

/** Writes one text (with its own line end, if any) to the channel. */
void WriteDebugChannel(std::string_view text);

/** Installs a sink in place of standard error; null restores standard error. */
void SetDebugChannelSink(DebugChannelSink sink);
