#pragma once
// One SIP line: the thread that connects one SIP-device client to the SIP world. It registers
// through its own user agent (again after every failure, 10 s later), waits for calls in and
// places calls out as the client's activation settings say, holds each call until it ends, and
// occupies the client's slot like a panel does while it runs. The object deletes itself when its
// thread ends.

#include "common/configurationrecords.h"
#include "common/intervaltimer.h"
#include "common/thread.h"
#include "hallisto/media/sip/sipcallwait.h"
#include "hallisto/media/sip/siptelephoneevents.h"
#include "hallisto/media/sip/sipuseragent.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class CClientPort;
class CLibreLoop;
class CSipRtpSession;
struct SipRtpPacket;

class CSipClient : public CThread {
public:
    /** After a refused registration, or a SIP stack that could not start, the line tries again this much later. */
    static constexpr uint32_t kRegistrationRetryMs = 10000;
    static constexpr uint32_t kAnswerSoundDelayMs = 500;
    static constexpr uint32_t kFirstKeepAliveMs = 100;
    static constexpr uint32_t kKeepAliveMs = 3000;
    static constexpr uint32_t kAccessCodeWindowMs = 15000;
    static constexpr uint32_t kAccessCodeRetryMs = 5000;
    static constexpr uint32_t kVoiceHoldMs = 60;
    static constexpr uint32_t kDtmfStartDelayMs = 500;
    static constexpr uint32_t kDtmfDigitDelayMs = 10;
    /** Repeated warnings about the far end's packets: at most one a second of each kind. */
    static constexpr uint32_t kWarningIntervalMs = 1000;

    /**
     * Occupies the client's slot and starts the line: a trunk without address of record and
     * contact, a registered SIP client with those of its registration.
     */
    CSipClient(uint16_t clientIndex, const std::string& addressOfRecord, const std::string& contact);
    ~CSipClient() override;

    /** The line ends (StopSipClientThread). */
    std::atomic<bool> m_bStopRequest{false};
    /** The current call or call attempt ends (a second registration of the client, or the line itself). */
    std::atomic<bool> m_bEndSessionRequest{false};
    /** Its stop was no longer waited for (under the slots' lock): its end is logged. */
    bool m_bEndsLate = false;

    /** Lines running now. */
    static int GetRunningCount() { return s_runningCount.load(std::memory_order_acquire); }
    /**
     * Waits without a deadline that have ended, of all lines: an idle line sleeps until its SIP
     * stack, a stop, the application or a changed setting wakes it, so this stays still while
     * nothing happens.
     */
    static uint64_t GetIdleWakeCount() { return s_idleWakes.load(std::memory_order_relaxed); }
    /** Every line ends; returns when none runs any more. */
    friend void StopAllSipClientThreads();
    friend void AwaitAllSipClientThreadsEnd();

protected:
    void Thread() override;
    void WakeForStop() override;

private:
    class CallWaitLine;
    /** Waits until a call is up (its kind) or the wait must end (0). */
    SipSessionKind EstablishSession(int& targetHost);
    /** What one call's media loop keeps between turns. */
    struct MediaState {
        SipSessionKind kind = SIP_SESSION_NONE;
        int frameMs = 20;
        uint8_t keepAlivePayloadType = 121;
        bool firstPacketPending = true;
        bool sequenceKnown = false;
        uint16_t lastSequence = 0;
        bool packetsThisTurn = false;
        bool audioThisTurn = false;
        bool voiceThisTurn = false;
        bool voice = false;
        uint32_t lastAudioMs = 0;
        bool activationDigitSent = false;
        CIntervalTimer voiceOnDelay;
        CIntervalTimer voiceOffDelay;
        // Rate-limited warnings: when the last went out, and what was dropped since.
        uint32_t lastUnknownLogMs = 0;
        uint32_t unknownDropped = 0;
        uint32_t lastForeignLogMs = 0;
        uint32_t foreignDropped = 0;
        uint32_t lastInvalidLogMs = 0;
        uint32_t lastFrameLogMs = 0;
        std::vector<uint8_t> frameStorage;
    };

    /** Carries a connected call's audio until one of its end conditions; every exit ends the same way. */
    void RunMediaSession(SipSessionKind kind);
    void RunMediaLoop(CSipRtpSession& rtp, MediaState& media);
    /** One received RTP packet: the destination latch, the counters, the decoder, DTMF. */
    void ReceivePacket(const SipRtpPacket& packet, CSipRtpSession& rtp, MediaState& media);
    void DecodePayload(const SipRtpPacket& packet, MediaState& media);
    /** A re-INVITE moved the far end: the old destination is ignored and the latch armed again. */
    bool FollowMediaChange(CSipRtpSession& rtp, MediaState& media);
    void UpdateVoiceActivity(MediaState& media, uint32_t now, const SipClientOptions& sip);
    void UpdateStatistics();
    /** A received telephone-event payload: DTMF ends select selectors or key in the access code. */
    void HandleTelephoneEvent(const uint8_t* payload, size_t length);
    /** The queue becomes the one digit (none for other characters), sent from 10 ms on. */
    void QueueDtmfDigit(char digit);
    /** One step of the DTMF being sent. */
    void SendTelephoneEvent(CSipRtpSession& rtp, uint8_t payloadType);
    /** The hook state to the telephone interface (only while its link is not idle, for four-wire lines). */
    void ReportLineState(uint8_t state) const;
    /** Whether a repeated warning may go out now (at most once a second); notes the time. */
    bool ShouldWarn(uint32_t& lastMs, uint32_t now) const;
    enum class StartResult { Started, NoHost, Failed };
    /** Registration and the calls of one registration: started, nothing to register with, or the stack failed. */
    StartResult StartUserAgent(int targetHost);
    /** Registers and serves calls until the line stops; `started` tells whether the agent still runs. */
    void RunLine(bool& started);
    void LogLineFailure(const char* what);
    void CallPhase(int& targetHost);
    void PrepareSessionWait();
    bool PlaceCall(int targetHost);
    /** With g_slotLock held: the line looks at its requests at once (its loop is woken, and a sleep ends). */
    void WakeLocked();
    friend bool SignalSipClient(int client, bool stopLine);
/**
 * Sleeps until the line on the client's slot, as it is now, has left it, at most `boundMs`; true
 * when it has (or none was there). A line started on the slot meanwhile is not waited for.
 */
bool AwaitSipClientEnd(int client, uint32_t boundMs);
    friend void WakeSipClient(int client);
    friend void WakeAllSipClients(void*);
    /** How long the line's turn may wait: until the retry is due, without limit when none is. */
    uint32_t RegistrationWaitMs() const;
    /**
     * One turn of the line's loop, which its SIP stack, a stop, the application's requests and a
     * changed setting end (each is queued, so one that came before the turn ends it at once).
     * The line looks at all it waits for after every turn and before the next.
     */
    void WaitTurn(uint32_t maxMs);
    bool ShouldStop() const;
    /** The client's slot still holds this line (not a newer one started while it ended). */
    bool OwnsSlot() const;
    /** Runs the change while the slot holds this line, which no newer line can take meanwhile; whether it ran. */
    bool WhileOwningSlot(const std::function<void()>& change) const;
    bool IsLabelDisabled() const;
    int LabelId() const;
    std::string LabelName() const;
    std::string LoginName() const;
    /**
     * The client's SIP options as a copy taken under the exchange lock, under which editors store
     * them in place on threads of their own; none without a configuration. The deleters of a label
     * let the lock go while they wait for its line to end.
     */
    std::optional<SipClientOptions> SipOptions() const;
    /**
     * As SipOptions, for the media loop, which never waits for the lock: while another holds it, the
     * copy stays, and false says it may be older than the last change.
     */
    bool RefreshSipOptions(SipClientOptions& sip) const;
    /** SIP_INBOUND_SESSION_ACTIVATION; values without a meaning count as DISABLED, logged once. */
    int InboundActivation();
    int OutboundActivation() const;
    void SwitchTargetHost(int& targetHost) const;
    std::string TargetHost(int targetHost) const;

    CSipUserAgent m_UserAgent;
    CClientPort* m_pClientPort = nullptr;
    uint16_t m_usClientIndex;
    uint8_t m_ucDeviceType = 0;
    std::string m_szAddressOfRecord;
    std::string m_szHostName;
    uint32_t m_ulContactIpAddress = 0;
    uint32_t m_ulLineIpAddress = 0;
    CIntervalTimer m_RegistrationRetryTimer;
    bool m_bInboundActivationWarned = false;
    uint16_t m_usTimestampUnit = 8;
    // The four packet counters: packets each way, and the gaps in the far end's sequence numbers
    // (the far end's own losses are not reported to the line).
    uint32_t m_ulPacketsSent = 0;
    uint32_t m_ulPacketsReceived = 0;
    uint32_t m_ulPacketsLost = 0;
    uint32_t m_ulPacketsLostByFarEnd = 0;
    uint32_t m_ulBytesSent = 0;
    uint32_t m_ulBytesReceived = 0;
    // DTMF both ways, and the label chosen by received digits (-1 none) with its selector kind.
    CDtmfSender m_DtmfSender;
    CIntervalTimer m_DtmfTimer;
    CTelephoneEventReceiver m_EventReceiver;
    int m_sSelectedLabelId = -1;
    uint8_t m_ucSelectedLabelKind = 0;
    // The access-code window of a call answered on call: open while its timer is active.
    CAccessCodeDigits m_AccessCodeDigits;
    CIntervalTimer m_AccessCodeTimer;
    std::string m_szAccessCode;

    /** The line's loop while it is open; Wake posts to it. */
    CLibreLoop* m_pLoop = nullptr;

    static std::atomic<int> s_runningCount;
    static std::atomic<uint64_t> s_idleWakes;
    static std::atomic<bool> s_stopAll;
};

void StopAllSipClientThreads();
/**
 * After StopAllSipClientThreads, as the SIP side stops: sleeps until the lines that did not end in
 * time are gone, saying now and then how many run, since each uses its client port and the proxy,
 * which go once the SIP side has stopped.
 */
void AwaitAllSipClientThreadsEnd();
/** Asks the client's line to stop (or to end its call); false when no line runs on the slot. */
bool SignalSipClient(int client, bool stopLine);
/**
 * Sleeps until the line on the client's slot, as it is now, has left it, at most `boundMs`; true
 * when it has (or none was there). A line started on the slot meanwhile is not waited for.
 */
bool AwaitSipClientEnd(int client, uint32_t boundMs);
/** Wakes the client's line, if one runs on the slot, to look at what the application handed it. */
void WakeSipClient(int client);
/** Wakes every line to look at the system options again (a configuration listener; the context is unused). */
void WakeAllSipClients(void*);
