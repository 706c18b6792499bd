/*
 * Decides from the length and flag byte alone whether a datagram has one of the permitted message
 * forms, testing the flags in a fixed order.
 */
#include "libraries/rudp/rudp_protocol.h"

namespace RUDP_Protocol {

bool Is_Valid_Message(const uint8_t* message, size_t length)
{
    // Also keeps the payload subtraction below from wrapping.
    if (message == nullptr || length < SIZE_HEADER || length > SIZE_MESSAGE)
        return false;
    const uint8_t f = message[offsetof(RUDP_Header, flags)];
    const size_t payload = length - SIZE_HEADER;
    if ((f & ~valid_flags) != 0)
        return false;
    if (f & FLAG_START) {
        if (f & (FLAG_KILL | FLAG_HINT | FLAG_UP | FLAG_DATA | FLAG_NOP))
            return false;
        // An unacknowledged START may list proxies: 12 bytes are two addresses, 13 are refused.
        return (f & FLAG_ACK) ? payload == 0 : payload % SIZE_PROXY_ADDRESS == 0;
    }
    if (f & FLAG_KILL)
        return (f & (FLAG_HINT | FLAG_UP | FLAG_DATA | FLAG_NOP)) == 0 && payload == 0;
    if (f & FLAG_UP)
        return (f & FLAG_ACK) && (f & (FLAG_HINT | FLAG_DATA | FLAG_NOP)) == 0 && payload == 0;
    // A hint only qualifies an acknowledgement.
    const bool hintWithoutAck = (f & FLAG_HINT) && !(f & FLAG_ACK);
    if (f & FLAG_DATA)
        return !(f & FLAG_NOP) && !hintWithoutAck && payload >= 1;
    if (f & FLAG_NOP)
        return !hintWithoutAck && payload == 0;
    if (f & FLAG_ACK)
        return payload == 0;
    return false;
}

} // namespace RUDP_Protocol
