// Feeds arbitrary bytes to the reading of a browser's signalling text, as the WebRTC peer reads
// each text a logged-in web panel sends over its WebSocket: the JSON, then the session
// description or candidate it carries, then what the peer takes from the description. The bytes
// are also read as a session description of their own, so that the SDP checks are reached
// without the JSON around them. A crash, a sanitizer report or an exception are findings.

#include "hallisto/media/webrtc/signallingtext.h"

#include <gst/sdp/sdp.h>

#include <cstdint>
#include <string>

namespace {

void ReadDescription(const std::string& sdp)
{
    GstSDPMessage* message = nullptr;
    std::string error;
    if (!ParseSessionDescription(sdp, &message, error))
        return;
    OpusPayloadType(message);
    IceUfrag(message);
    MediaIds(message);
    gst_sdp_message_free(message);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const SignallingText read = ReadSignallingText(text);
    std::string error;
    if (read.kind == SignallingText::DESCRIPTION)
        ReadDescription(read.sdp);
    else if (read.kind == SignallingText::CANDIDATE)
        CheckCandidate(read.candidate, error);
    ReadDescription(text);
    CheckCandidate(text, error);
    return 0;
}
