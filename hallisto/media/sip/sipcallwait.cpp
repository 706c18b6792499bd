/*
 * Decides, turn by turn, how a registered line gets into its next call. Each Turn sets the
 * handler's answer mode, runs the stack, then acts on the handler's flags: a connected call first,
 * then ringing, then a call being placed, and last whether to dial. The ringing, answered and
 * calling flags carry over between turns, and m_reportKind holds the reason for the call until a
 * connection makes it the result.
 */
#include "hallisto/media/sip/sipcallwait.h"

#include "hallisto/core/serviceseams.h"

CSipCallWait::CSipCallWait(ISipCallWaitLine& line, CSipHandler& handler)
    : m_line(line), m_handler(handler), m_dialTimer(kDialDelayMs)
{
}

SipSessionKind CSipCallWait::Run()
{
    while (!Turn()) {
    }
    return m_kind;
}

void CSipCallWait::StopRinging()
{
    // An answered call's ring tone is already off; the line stays ringing until it connects.
    if (!m_answered)
        m_line.Ring(false);
    m_ringing = false;
    m_answered = false;
}

// Returns true so that Turn can end with it directly. Only a wait without a call reports on-hook
// here; a connected one has just reported off-hook.
bool CSipCallWait::End(SipSessionKind kind)
{
    if (m_ringing) {
        StopRinging();
        if (kind == SIP_SESSION_NONE)
            m_line.ReportLineState(SIP_LINE_ON_HOOK);
    }
    m_kind = kind;
    return true;
}

bool CSipCallWait::Turn()
{
    if (m_line.ShouldEndWait() || !m_handler.m_bRegistered)
        return End(SIP_SESSION_NONE);
    // The mode is in force before the stack runs, so a call that arrives in this turn meets it.
    const int inbound = m_line.InboundActivation();
    const uint16_t delay = m_line.AutoAnswerDelayMs();
    // On call received, a delay of 0 selects INBOUND_ANSWER, while 3000 selects INBOUND_RING and
    // leaves the answering to the timer below.
    if (inbound == SIP_ACTIVATION_DISABLED)
        m_handler.m_eInboundAnswerMode = INBOUND_REFUSED;
    else if (inbound == SIP_ACTIVATION_ON_CALL_RECEIVED)
        m_handler.m_eInboundAnswerMode = delay ? INBOUND_RING : INBOUND_ANSWER;
    else
        m_handler.m_eInboundAnswerMode = INBOUND_RING;
    m_line.Process();

    if (m_handler.m_bConnected) {
        m_handler.m_eInboundAnswerMode = INBOUND_UNAVAILABLE;
        m_line.ReportLineState(SIP_LINE_OFF_HOOK);
        m_line.StopFourWireRingback();
        // The initial value of m_reportKind covers a call that connects without having rung here.
        return End(m_reportKind);
    }
    if (m_line.IsLabelDisabled()) {
        m_handler.m_eInboundAnswerMode = INBOUND_UNAVAILABLE;
        return End(SIP_SESSION_NONE);
    }

    // Ringing starts in one turn and answering is decided from the next, so the auto-answer timer
    // starts once per ring.
    if (!m_ringing && m_handler.m_bIncomingCallPending && inbound != SIP_ACTIVATION_DISABLED) {
        if (m_line.ShowsCallerId() && !m_handler.m_strCallerName.empty())
            m_line.SetCallerId(m_handler.m_strCallerName, m_handler.m_strCallerUser);
        m_line.Ring(true);
        m_line.ReportLineState(SIP_LINE_RINGING);
        m_ringing = true;
        if (inbound == SIP_ACTIVATION_ON_CALL_RECEIVED && delay)
            m_autoAnswerTimer.Start(delay);
        return false;
    }

    if (m_ringing) {
        if (m_handler.m_bIncomingCallPending) {
            bool answer = false;
            if (inbound == SIP_ACTIVATION_ON_TALK_SELECTOR) {
                if (m_line.IsInterfaceActivationRequested()) {
                    answer = true;
                    m_reportKind = SIP_SESSION_INBOUND_ON_TALK;
                } else if (m_line.TakeDisconnectRequest()) {
                    m_line.RequestEndSession();
                    return End(SIP_SESSION_NONE);
                }
            } else if (inbound == SIP_ACTIVATION_ON_CALL_RECEIVED && m_autoAnswerTimer.IsExpired()) {
                answer = true;
                m_reportKind = SIP_SESSION_INBOUND_ON_CALL;
            }
            // The answer condition can hold for many turns before the call connects; m_answered
            // keeps the answer from being sent again.
            if (answer && !m_answered) {
                m_line.AnswerIncomingCall();
                m_line.Ring(false);
                m_answered = true;
            }
        } else if (!m_answered || m_handler.m_bTerminated) {
            // The caller gave up, or the answered call ended before it connected.
            StopRinging();
            m_line.ClearCallerId();
            m_line.ReportLineState(SIP_LINE_ON_HOOK);
            if (m_handler.m_bTerminated)
                m_line.RequestEndSession();
        }
        return false;
    }

    if (m_calling) {
        if (m_handler.m_bInviteFailed) {
            m_line.OnCallFailed();
            m_line.ReportLineState(SIP_LINE_ON_HOOK);
            m_line.StopFourWireRingback();
            m_line.PlayFourWireReorder();
            m_line.RequestEndSession();
            return End(SIP_SESSION_NONE);
        }
        if (m_reportKind == SIP_SESSION_OUTBOUND_ON_TALK) {
            const bool disconnect = m_line.TakeDisconnectRequest();
            // Releasing the talk selector before the call connects abandons it, just as a
            // disconnect request does.
            if (disconnect || !m_line.IsInterfaceActivationRequested()) {
                m_line.StopFourWireRingback();
                m_line.RequestEndSession();
                return End(SIP_SESSION_NONE);
            }
        }
        if (m_handler.m_bTerminated) {
            m_line.RequestEndSession();
            return End(SIP_SESSION_NONE);
        }
        return false;
    }

    const int outbound = m_line.OutboundActivation();
    if (outbound == SIP_ACTIVATION_ON_REGISTRATION) {
        m_reportKind = SIP_SESSION_OUTBOUND_ON_REGISTRATION;
    } else if (outbound == SIP_ACTIVATION_ON_TALK_SELECTOR && m_line.IsInterfaceActivationRequested()) {
        m_reportKind = SIP_SESSION_OUTBOUND_ON_TALK;
    } else {
        // A disconnect request made while idle is taken and dropped, so it does not end the next
        // call.
        m_line.TakeDisconnectRequest();
        return false;
    }
    // When PlaceCall has nothing to call, m_calling stays false and a later turn tries again.
    if (m_dialTimer.IsExpired())
        m_calling = m_line.PlaceCall();
    return false;
}
