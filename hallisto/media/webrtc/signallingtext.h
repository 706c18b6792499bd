#pragma once
// The browser's signalling texts read without trusting them: JSON of a small nesting depth, every
// exception of the JSON library caught, and the checks a session description and a candidate must
// pass before the media pipeline sees them. What is read here changes no state. Only the WebRTC
// peer's own files include it: the SDP library's names come with it.

#include <gst/sdp/gstsdpmessage.h>

#include <string>
#include <vector>

/** One text of the browser as read. */
struct SignallingText {
    enum Kind {
        UNREADABLE,            // not JSON, not an object, nested too deep
        LOOPBACK,              // "offer-loopback"
        DESCRIPTION,           // an offer, answer, pranswer or rollback with its "sdp" text
        UNKNOWN_TYPE,          // a "type" that names no description
        NO_SDP,                // a description without an "sdp" text
        CANDIDATE,             // "sdpMid", "sdpMLineIndex" and "candidate"
        INCOMPLETE_CANDIDATE,  // no "type" and a field of a candidate missing
    };
    Kind kind = UNREADABLE;
    std::string type;
    std::string sdp;
    std::string mid;
    int mlineIndex = -1;
    std::string candidate;
};

/** Nesting deeper than this is refused: signalling texts are flat objects. */
constexpr unsigned kSignallingJsonDepth = 16;

SignallingText ReadSignallingText(const std::string& text);

/** A JSON object of string members as the browser reads it; empty when the library fails. */
std::string WriteSignallingText(const std::vector<std::pair<std::string, std::string>>& strings,
                                const char* integerName = nullptr, int integer = 0);

/**
 * Parses a session description, stricter than the lenient SDP reader: the lines a session
 * description cannot do without. The message is the caller's to free (gst_sdp_message_free).
 */
bool ParseSessionDescription(const std::string& text, GstSDPMessage** out, std::string& error);

/** The payload type of the first audio rtpmap of Opus; -1 without one. */
int OpusPayloadType(const GstSDPMessage* message);
/** The session's ICE user fragment, or the first medium's; empty without one. */
std::string IceUfrag(const GstSDPMessage* message);
/** The "mid" of each medium, in order (empty where a medium has none). */
std::vector<std::string> MediaIds(const GstSDPMessage* message);

/** The checks the ICE library's candidate parser makes first: "candidate:" and eight fields with "typ". */
bool CheckCandidate(const std::string& candidate, std::string& error);
