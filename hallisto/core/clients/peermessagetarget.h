#pragma once
// How a browser client's signalling texts reach its peer thread: the WebSocket server hands each
// text frame of a bound connection to PostPeerMessage, which finds the client's thread in
// WebrtcPeerThreads and, when that thread takes texts, gives it a copy.

#include <cstdint>
#include <string>

class IPeerMessageTarget {
public:
    virtual ~IPeerMessageTarget() = default;
    /** One text of the browser; called on a WebSocket run thread under the registry's lock. */
    virtual void PostPeerMessage(const std::string& text) = 0;
};

/** Hands the text to the client's peer thread; false (nothing logged) when it has none that takes texts. */
bool PostPeerMessage(int16_t client, const std::string& text);
