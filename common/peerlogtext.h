#pragma once
// Text a peer sent, made fit for a log line: a peer must not forge or break lines of the log
// (control characters) nor fill it with one long text.

#include <cstddef>
#include <string>
#include <string_view>

/** The text without its control characters, cut to maxBytes; a cut text ends "... (N bytes)". */
std::string PeerTextForLog(std::string_view text, size_t maxBytes = 200);
