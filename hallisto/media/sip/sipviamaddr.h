#pragma once
// Answers of the registrar and proxy go where a request came from, never where its Via's maddr
// parameter points: that parameter would let anyone aim the proxy's answers and their
// retransmissions at a third party. The received bytes are edited before the SIP stack reads them.

#include <cstddef>

/**
 * Disables, in place, every maddr parameter of the request's Via headers (its name's first letter
 * becomes 'x', so no parser finds it and the length stays). Responses are left as they are.
 * Returns the number of parameters disabled.
 */
size_t DisableViaMaddr(char* text, size_t size);
