#pragma once
// One SIP line: the thread that connects one SIP-device client to the SIP world. It registers
// through its own user agent (again after every failure, 10 s later), waits for calls in and
// places calls out as the client's activation settings say, holds each call until it ends, and
// occupies the client's slot like a panel does while it runs. The object deletes itself when its
// thread ends.

#include "common/intervaltimer.h"
#include "common/thread.h"
#include "hallisto/media/sipuseragent.h"

#include <atomic>
#include <cstdint>
#include <string>

class CClientPort;
class CSipRtpSession;
struct SipRtpPacket;

enum SipSessionKind : int {
    SIP_SESSION_NONE = 0,
    SIP_SESSION_INBOUND_ON_CALL = 1,
    SIP_SESSION_INBOUND_ON_TALK = 2,
    SIP_SESSION_OUTBOUND_ON_REGISTRATION = 3,
    SIP_SESSION_OUTBOUND_ON_TALK = 4,
};

class CSipClient : public CThread {
public:
    static constexpr uint32_t kRegistrationRetryMs = 10000;
    static constexpr uint32_t kDisabledPollMs = 1000;
    static constexpr uint32_t kDialDelayMs = 1000;
    static constexpr uint32_t kAnswerSoundDelayMs = 500;
    static constexpr uint32_t kFirstKeepAliveMs = 100;
    static constexpr uint32_t kKeepAliveMs = 3000;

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

    /** Lines running now. */
    static int GetRunningCount() { return s_runningCount.load(std::memory_order_acquire); }
    /** Every line ends; returns when none runs any more. */
    friend void StopAllSipClientThreads();

protected:
    void Thread() override;

private:
    /** Waits until a call is up (its kind) or the wait must end (0). */
    SipSessionKind EstablishSession(int& targetHost);
    /** What one call's media loop keeps between packets. */
    struct MediaState {
        bool firstPacketPending = true;
        bool sequenceKnown = false;
        uint16_t lastSequence = 0;
        uint32_t lastReceiveMs = 0;
        uint32_t lastUnknownLogMs = 0;
        uint32_t foreignPackets = 0;
        bool audioReceived = false;
        uint8_t keepAlivePayloadType = 121;
    };

    /** Carries a connected call's audio until one of its end conditions; every exit ends the same way. */
    void RunMediaSession(SipSessionKind kind);
    void RunMediaLoop(SipSessionKind kind, int frameMs, CSipRtpSession& rtp, MediaState& media);
    /** One received RTP packet: the destination latch, the counters, the decoder. */
    void ReceivePacket(const SipRtpPacket& packet, CSipRtpSession& rtp, MediaState& media);
    /** Registration and the calls of one registration; false when nothing could be started. */
    bool StartUserAgent(int targetHost);
    void CallPhase(int& targetHost);
    void PrepareSessionWait();
    bool PlaceCall(int targetHost);
    /** The 1 s waits: short sleeps, so a stop is seen at once. */
    void SleepWhileRunning(uint32_t ms);
    bool ShouldStop() const;
    bool IsLabelDisabled() const;
    int LabelId() const;
    std::string LabelName() const;
    std::string LoginName() const;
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
    uint32_t m_ulPacketsSent = 0;
    uint32_t m_ulPacketsReceived = 0;
    uint32_t m_ulPacketsLost = 0;
    uint32_t m_ulBytesSent = 0;
    uint32_t m_ulBytesReceived = 0;

    static std::atomic<int> s_runningCount;
    static std::atomic<bool> s_stopAll;
};

void StopAllSipClientThreads();
/** Asks the client's line to stop (or to end its call); false when no line runs on the slot. */
bool SignalSipClient(int client, bool stopLine);
