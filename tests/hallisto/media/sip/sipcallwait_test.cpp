// A registered SIP line's wait for a call, turn by turn on a fake clock, with a line that records
// what the wait does to the slot, the stack and the four-wire client.

#include "hallisto/media/sip/sipcallwait.h"
#include "hallisto/trunking/kelvotelephoneinterfacemessages.h"
#include "support/fakeclock.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Each case sets plain fields on a fake line and a call handler, runs turns of the wait by hand,
// and compares the short texts the line wrote down, in order. The fixture shares one clock,
// handler and line among the waits of a case, so whatever one wait leaves in them is seen by the
// next. Reading the events also empties them, so a comparison covers only what came after the one
// before it.
class FakeLine : public ISipCallWaitLine {
public:
    // RequestEndSession sets endSession itself, so a case that starts another wait after an "end"
    // clears the flag first; otherwise the new wait would be told to stop.
    bool ShouldEndWait() override { return stop || endSession; }
    bool IsLabelDisabled() override { return disabled; }
    int InboundActivation() override { return inbound; }
    int OutboundActivation() override { return outbound; }
    uint16_t AutoAnswerDelayMs() override { return delay; }
    bool ShowsCallerId() override { return showsCallerId; }
    void Process() override { ++turns; }
    void AnswerIncomingCall() override
    {
        Note("answer");
        // The call is no longer pending but m_bConnected stays false. A case sets that by hand,
        // which opens the gap between answer and connect.
        handler->m_bIncomingCallPending = 0;
    }
    bool PlaceCall() override
    {
        Note("call");
        // The attempt is noted whether or not there is a target, so repeated tries show up as
        // repeated "call" events.
        return callTarget;
    }
    void OnCallFailed() override { Note("failed"); }
    void RequestEndSession() override
    {
        Note("end");
        endSession = true;
    }
    void Ring(bool on) override { Note(on ? "ring on" : "ring off"); }
    void SetCallerId(const std::string& name, const std::string& user) override { Note("caller " + name + "/" + user); }
    void ClearCallerId() override { Note("caller cleared"); }
    bool IsInterfaceActivationRequested() override { return talk; }
    bool TakeDisconnectRequest() override
    {
        // Reading a request clears it, so one disconnect is delivered once.
        const bool taken = disconnect;
        disconnect = false;
        return taken;
    }
    void ReportLineState(uint8_t state) override
    {
        // Any state besides the two compared here is written as ON-HOOK.
        Note(state == SIP_LINE_RINGING ? "RINGING" : state == SIP_LINE_OFF_HOOK ? "OFF-HOOK" : "ON-HOOK");
    }
    void StopFourWireRingback() override { Note("ringback off"); }
    void PlayFourWireReorder() override { Note("reorder"); }

    /** What happened since the last call, in order. */
    std::vector<std::string> Take() { return std::exchange(events, {}); }

    // Not owned. It must be set before AnswerIncomingCall, which writes through it.
    CSipHandler* handler = nullptr;
    // With these defaults a call is answered at once and none is placed; a case changes only what
    // it is about.
    int inbound = SIP_ACTIVATION_ON_CALL_RECEIVED;
    int outbound = SIP_ACTIVATION_DISABLED;
    uint16_t delay = 0;
    bool showsCallerId = false;
    bool stop = false;
    bool endSession = false;
    bool disabled = false;
    bool talk = false;
    bool disconnect = false;
    bool callTarget = true;
    int turns = 0;

private:
    void Note(const std::string& event) { events.push_back(event); }
    std::vector<std::string> events;
};

using Events = std::vector<std::string>;

class SipCallWaitTest : public ::testing::Test {
protected:
    SipCallWaitTest()
    {
        // A wait on an unregistered handler ends, so registration is the starting state of every
        // case.
        handler.m_bRegistered = true;
        line.handler = &handler;
    }
    /** Turns until the wait ends or `turns` have run; whether it ended. */
    bool Turns(CSipCallWait& wait, int turns = 1)
    {
        // Stops at the turn that ends the wait, so an ended wait is not run further. A false
        // result means all the turns ran and the wait still goes on.
        for (int i = 0; i < turns; ++i)
            if (wait.Turn())
                return true;
        return false;
    }
    void IncomingCall(const char* name = "Bob ", const char* user = "bob")
    {
        // The flag stays 1 until the line answers or the case clears it, so a wait built later can
        // find the same call.
        handler.m_bIncomingCallPending = 1;
        handler.m_strCallerName = name;
        handler.m_strCallerUser = user;
    }

    FakeClock clock;
    CSipHandler handler;
    FakeLine line;
};

TEST_F(SipCallWaitTest, InboundActivationSetsTheAnswerModeOfEachTurn)
{
    struct Case {
        int inbound;
        uint16_t delay;
        InboundAnswerMode mode;
    };
    // A delay of 3000 turns answering into ringing, while the talk selector rings even with a
    // delay of 0.
    for (const Case& c : {Case{SIP_ACTIVATION_DISABLED, 0, INBOUND_REFUSED}, Case{SIP_ACTIVATION_ON_CALL_RECEIVED, 0, INBOUND_ANSWER},
                          Case{SIP_ACTIVATION_ON_CALL_RECEIVED, 3000, INBOUND_RING},
                          Case{SIP_ACTIVATION_ON_TALK_SELECTOR, 0, INBOUND_RING}}) {
        line.inbound = c.inbound;
        line.delay = c.delay;
        // The handler keeps the mode of the row before, so one turn of the new wait has to replace
        // it.
        CSipCallWait wait(line, handler);
        EXPECT_FALSE(Turns(wait));
        EXPECT_EQ(handler.m_eInboundAnswerMode, c.mode) << c.inbound << " " << c.delay;
    }
    // A refused call never rings.
    line.inbound = SIP_ACTIVATION_DISABLED;
    CSipCallWait wait(line, handler);
    IncomingCall();
    EXPECT_FALSE(Turns(wait, 5));
    EXPECT_FALSE(wait.IsRinging());
    EXPECT_EQ(line.Take(), Events{});
}

TEST_F(SipCallWaitTest, ACallAnsweredByTheStackReportsAnsweredOnCall)
{
    CSipCallWait wait(line, handler);
    EXPECT_FALSE(Turns(wait, 3));
    // No call was marked pending, so the connect comes with no ringing and no "answer" from the
    // line.
    handler.m_bConnected = true;
    ASSERT_TRUE(Turns(wait));
    EXPECT_EQ(wait.Kind(), SIP_SESSION_INBOUND_ON_CALL);
    EXPECT_EQ(handler.m_eInboundAnswerMode, INBOUND_UNAVAILABLE);
    EXPECT_EQ(line.Take(), (Events{"OFF-HOOK", "ringback off"}));
}

TEST_F(SipCallWaitTest, AnAnswerDelayRingsForItsTimeAndStaysRingingUntilTheCallConnects)
{
    line.delay = 3000;
    line.showsCallerId = true;
    CSipCallWait wait(line, handler);
    IncomingCall();
    EXPECT_FALSE(Turns(wait));
    EXPECT_EQ(line.Take(), (Events{"caller Bob /bob", "ring on", "RINGING"}));
    // The delay counts from the turn that began ringing: at 2999 ms three turns do nothing, and 1
    // ms more makes 3000, so the next turn answers.
    clock.Advance(2999);
    EXPECT_FALSE(Turns(wait, 3));
    EXPECT_EQ(line.Take(), Events{});
    clock.Advance(1);
    EXPECT_FALSE(Turns(wait));
    EXPECT_EQ(line.Take(), (Events{"answer", "ring off"}));

    // Between the answer and the connect the four-wire side hears nothing of an on-hook.
    EXPECT_FALSE(Turns(wait, 5));
    // "ring off" has already been noted, yet the wait counts as ringing until the call connects.
    EXPECT_TRUE(wait.IsRinging());
    EXPECT_EQ(line.Take(), Events{});
    handler.m_bConnected = true;
    ASSERT_TRUE(Turns(wait));
    EXPECT_EQ(wait.Kind(), SIP_SESSION_INBOUND_ON_CALL);
    EXPECT_EQ(line.Take(), (Events{"OFF-HOOK", "ringback off"}));
}

TEST_F(SipCallWaitTest, RingingEndsWhenTheCallerGivesUpOrTheAnsweredCallEndsFirst)
{
    // The caller gives up: the wait goes on for the next call.
    line.inbound = SIP_ACTIVATION_ON_TALK_SELECTOR;
    CSipCallWait wait(line, handler);
    IncomingCall("", "bob");
    EXPECT_FALSE(Turns(wait, 2));
    handler.m_bIncomingCallPending = 0;
    EXPECT_FALSE(Turns(wait, 2));
    EXPECT_FALSE(wait.IsRinging());
    // Caller ID display is off, so no caller is shown at the start, but the end of ringing clears
    // it all the same.
    EXPECT_EQ(line.Take(), (Events{"ring on", "RINGING", "ring off", "caller cleared", "ON-HOOK"}));

    // Answered on talk, then ended by the far end before it connected.
    IncomingCall();
    line.talk = true;
    // Talk is already on when the call arrives; the line still rings first and answers after that,
    // within the two turns.
    EXPECT_FALSE(Turns(wait, 2));
    handler.m_bTerminated = true;
    EXPECT_TRUE(Turns(wait, 2));
    EXPECT_EQ(wait.Kind(), SIP_SESSION_NONE);
    EXPECT_EQ(line.Take(), (Events{"ring on", "RINGING", "answer", "ring off", "caller cleared", "ON-HOOK", "end"}));
}

TEST_F(SipCallWaitTest, OnTalkRingsUntilTheTalkKeyOrADisconnectRequest)
{
    line.inbound = SIP_ACTIVATION_ON_TALK_SELECTOR;
    {
        CSipCallWait wait(line, handler);
        IncomingCall();
        clock.Advance(60000);
        EXPECT_FALSE(Turns(wait, 10));
        line.talk = true;
        EXPECT_FALSE(Turns(wait));
        handler.m_bConnected = true;
        ASSERT_TRUE(Turns(wait));
        EXPECT_EQ(wait.Kind(), SIP_SESSION_INBOUND_ON_TALK);
        EXPECT_EQ(line.Take(), (Events{"ring on", "RINGING", "answer", "ring off", "OFF-HOOK", "ringback off"}));
    }
    // Left over from the first wait, a connected handler or an active talk would keep the second
    // one from simply ringing.
    handler.m_bConnected = false;
    line.talk = false;
    CSipCallWait wait(line, handler);
    IncomingCall();
    EXPECT_FALSE(Turns(wait, 2));
    line.disconnect = true;
    ASSERT_TRUE(Turns(wait));
    EXPECT_EQ(wait.Kind(), SIP_SESSION_NONE);
    // Here "end" comes before the ringing is cleaned up; when the far end ends an answered call it
    // comes last.
    EXPECT_EQ(line.Take(), (Events{"ring on", "RINGING", "end", "ring off", "ON-HOOK"}));
}

TEST_F(SipCallWaitTest, OnRegistrationCallsOneSecondAfterTheWaitStartsAndAFailedCallPlaysReorder)
{
    line.outbound = SIP_ACTIVATION_ON_REGISTRATION;
    CSipCallWait wait(line, handler);
    clock.Advance(999);
    EXPECT_FALSE(Turns(wait, 3));
    EXPECT_EQ(line.Take(), Events{});
    clock.Advance(1);
    // Three turns give a single "call": once a call is being placed, the wait does not place
    // another.
    EXPECT_FALSE(Turns(wait, 3));
    EXPECT_TRUE(wait.IsCalling());
    EXPECT_EQ(line.Take(), Events{"call"});

    handler.m_bInviteFailed = true;
    ASSERT_TRUE(Turns(wait));
    EXPECT_EQ(wait.Kind(), SIP_SESSION_NONE);
    EXPECT_EQ(line.Take(), (Events{"failed", "ON-HOOK", "ringback off", "reorder", "end"}));

    // A call that connects reports its kind; with nothing to call the wait keeps trying.
    handler = CSipHandler();
    // The fresh handler drops the failed invite but also the registration, which has to be set
    // again. It is assigned in place, so the line's pointer to it stays good.
    handler.m_bRegistered = true;
    line.endSession = false;
    line.callTarget = false;
    CSipCallWait next(line, handler);
    clock.Advance(1000);
    EXPECT_FALSE(Turns(next, 3));
    // A call without a target is tried again on the next turn, with no further second to wait.
    EXPECT_EQ(line.Take(), (Events{"call", "call", "call"}));
    line.callTarget = true;
    EXPECT_FALSE(Turns(next));
    handler.m_bConnected = true;
    ASSERT_TRUE(Turns(next));
    EXPECT_EQ(next.Kind(), SIP_SESSION_OUTBOUND_ON_REGISTRATION);
}

TEST_F(SipCallWaitTest, OnTalkCallsWhileTheTalkLastsAndGivesUpWhenItEnds)
{
    line.outbound = SIP_ACTIVATION_ON_TALK_SELECTOR;
    for (const bool byDisconnect : {false, true}) {
        line.endSession = false;
        line.talk = false;
        CSipCallWait wait(line, handler);
        // The one-second start is over before the idle turns, so they place no call because talk
        // is off and not because it is too early.
        clock.Advance(1000);
        line.disconnect = true;   // a stale request while idle is dropped
        EXPECT_FALSE(Turns(wait, 3));
        EXPECT_FALSE(line.disconnect);
        line.talk = true;
        EXPECT_FALSE(Turns(wait, 3));
        EXPECT_EQ(line.Take(), Events{"call"});
        if (byDisconnect)
            line.disconnect = true;
        else
            line.talk = false;
        ASSERT_TRUE(Turns(wait));
        EXPECT_EQ(wait.Kind(), SIP_SESSION_NONE);
        // Giving up is no failure: neither "failed" nor "reorder" is noted, and both ways of
        // ending give the same events.
        EXPECT_EQ(line.Take(), (Events{"ringback off", "end"})) << byDisconnect;
    }
}

TEST_F(SipCallWaitTest, AStopALostRegistrationOrADisabledLabelEndsTheWaitAndItsRinging)
{
    enum Ending { STOP, UNREGISTERED, DISABLED };
    for (const Ending ending : {STOP, UNREGISTERED, DISABLED}) {
        line.stop = line.disabled = false;
        handler.m_bRegistered = true;
        CSipCallWait wait(line, handler);
        IncomingCall();
        // The delay makes the call ring, and as the clock is not moved it never runs out, so each
        // ending meets a line that is still ringing.
        line.delay = 5000;
        EXPECT_FALSE(Turns(wait, 2));
        line.Take();
        line.stop = ending == STOP;
        handler.m_bRegistered = ending != UNREGISTERED;
        line.disabled = ending == DISABLED;
        ASSERT_TRUE(Turns(wait)) << ending;
        EXPECT_EQ(wait.Kind(), SIP_SESSION_NONE);
        // No "end" is noted: the wait stops its ringing and returns without asking for the session
        // to end.
        EXPECT_EQ(line.Take(), (Events{"ring off", "ON-HOOK"})) << ending;
    }
}

} // namespace
