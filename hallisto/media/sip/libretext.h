#pragma once
// Part of the thin wrapper over libre: its text spans and addresses as standard strings, and the
// case folding that hosts and parameters of SIP messages are compared in.

#include <string>
#include <string_view>

struct pl;
struct sa;

/** The span's text; empty for a span that is not set. */
std::string PlText(const struct pl& text);
/** The span as a view of the message it lies in; empty for a span that is not set. */
std::string_view PlView(const struct pl& text);
/** The address without its port, as libre writes it. */
std::string SaText(const struct sa& address);
/** The text with ASCII letters in lower case. */
std::string LowerCase(std::string text);
