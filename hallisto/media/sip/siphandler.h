#pragma once
// What a SIP line's user agent reports to the line thread and what it negotiated: registration
// result, the life of the one call the line carries, the caller, and the SDP state. Everything
// is written and read on the line's own thread.

#include "hallisto/media/sip/sdpnegotiation.h"

#include <cstdint>
#include <string>

/** How the user agent meets a new incoming call. */
enum InboundAnswerMode : uint8_t {
    INBOUND_UNAVAILABLE = 0, // 480
    INBOUND_REFUSED = 1,     // 403
    INBOUND_ANSWER = 2,      // 200 at once
    INBOUND_RING = 3,        // the line rings and answers or not
};

class CSipHandler {
public:
    /** Back to the state of a user agent that has sent nothing yet. */
    void Clear() { *this = CSipHandler(); }

    CSdpNegotiation m_Sdp;
    std::string m_Name;

    InboundAnswerMode m_eInboundAnswerMode = INBOUND_UNAVAILABLE;

    bool m_bRegistered = false;
    bool m_bRegistrationFailed = false;
    uint32_t m_ulRegistrationFailureCode = 0;
    std::string m_szRegistrationFailureReason;

    bool m_bClientSession = false;
    bool m_bInviteFailed = false;
    uint32_t m_ulInviteFailureCode = 0;
    std::string m_szInviteFailureReason;

    /** 1 while an incoming call waits for the line to answer it. */
    uint8_t m_bIncomingCallPending = 0;
    bool m_bConnected = false;
    bool m_bMediaChanged = false;
    bool m_bTerminated = false;

    std::string m_strCallerName;
    std::string m_strCallerUser;
};
