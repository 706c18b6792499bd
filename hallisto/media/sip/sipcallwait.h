#pragma once
// A registered SIP line's wait for its next call: it rings and answers incoming calls as the
// line's inbound activation says, calls out as its outbound activation says, and gives up on
// calls that fail or are abandoned. Everything outside the decisions (the user agent's stack,
// the client's slot, the settings) is reached through the line, so the decisions run on any
// clock and stack.

#include "common/intervaltimer.h"
#include "hallisto/media/sip/siphandler.h"

#include <cstdint>
#include <string>

enum SipSessionKind : int {
    SIP_SESSION_NONE = 0,
    SIP_SESSION_INBOUND_ON_CALL = 1,
    SIP_SESSION_INBOUND_ON_TALK = 2,
    SIP_SESSION_OUTBOUND_ON_REGISTRATION = 3,
    SIP_SESSION_OUTBOUND_ON_TALK = 4,
};

/** SIP_INBOUND_SESSION_ACTIVATION and SIP_OUTBOUND_SESSION_ACTIVATION values. */
enum SipActivation : int {
    SIP_ACTIVATION_DISABLED = 0,
    SIP_ACTIVATION_ON_CALL_RECEIVED = 1,     // inbound
    SIP_ACTIVATION_ON_REGISTRATION = 1,      // outbound
    SIP_ACTIVATION_ON_TALK_SELECTOR = 2,
};

/** What the wait needs of its line; all on the line's thread. */
class ISipCallWaitLine {
public:
    virtual ~ISipCallWaitLine() = default;

    /** The line or every line stops, or the current call attempt is to end. */
    virtual bool ShouldEndWait() = 0;
    virtual bool IsLabelDisabled() = 0;
    virtual int InboundActivation() = 0;
    virtual int OutboundActivation() = 0;
    virtual uint16_t AutoAnswerDelayMs() = 0;
    /** The caller's name and user reach the slot (telephone interfaces and trunks). */
    virtual bool ShowsCallerId() = 0;

    /** One turn of the user agent's stack. */
    virtual void Process() = 0;
    virtual void AnswerIncomingCall() = 0;
    /** An INVITE goes out; false when there is nothing to call. */
    virtual bool PlaceCall() = 0;
    /** The INVITE failed: logged, and a direct IP trunk tries its other host next time. */
    virtual void OnCallFailed() = 0;
    /** The current call attempt ends (the line's end-session request). */
    virtual void RequestEndSession() = 0;

    /** The line's ringing to the panels: its line state and the ring tone. */
    virtual void Ring(bool on) = 0;
    virtual void SetCallerId(const std::string& name, const std::string& user) = 0;
    virtual void ClearCallerId() = 0;
    virtual bool IsInterfaceActivationRequested() = 0;
    virtual bool TakeDisconnectRequest() = 0;

    /** The hook state to the telephone interface of an associated four-wire client. */
    virtual void ReportLineState(uint8_t state) = 0;
    /** The associated four-wire client's ringback tone ends. */
    virtual void StopFourWireRingback() = 0;
    /** The associated four-wire client hears the reorder tone once. */
    virtual void PlayFourWireReorder() = 0;
};

class CSipCallWait {
public:
    static constexpr uint32_t kDialDelayMs = 1000;

    /** The wait starts now: an outgoing call goes out no earlier than 1000 ms from here. */
    CSipCallWait(ISipCallWaitLine& line, CSipHandler& handler);

    /** One turn; true when the wait has ended, with Kind() the call that is up (none when none). */
    bool Turn();
    SipSessionKind Kind() const { return m_kind; }
    bool IsRinging() const { return m_ringing; }
    bool IsCalling() const { return m_calling; }

    /** Waits turn by turn until a call is up or the wait ends. */
    SipSessionKind Run();

private:
    bool End(SipSessionKind kind);
    void StopRinging();

    ISipCallWaitLine& m_line;
    CSipHandler& m_handler;
    CIntervalTimer m_dialTimer;
    CIntervalTimer m_autoAnswerTimer;
    bool m_ringing = false;
    bool m_answered = false;
    bool m_calling = false;
    SipSessionKind m_reportKind = SIP_SESSION_INBOUND_ON_CALL;
    SipSessionKind m_kind = SIP_SESSION_NONE;
};
