#pragma once
// A client's audio receive thread: takes the client's datagrams from its queue, checks their CRC,
// puts the frames back in packet-ID order (holding early ones, giving up gaps beyond the
// resequencer depth), decodes them into the client's receive ring and keeps that ring at the
// jitter depth of the client's audio settings, adapting the depth when they say automatic. Its
// turns run on a receive worker (CAudioReceiveWorker) that serves many clients.

#include "common/intervaltimer.h"
#include "common/outofsequencepacketstore.h"
#include "hallisto/core/audio/bufferqueue.h"

#include <atomic>
#include <cstdint>
#include <string>

class CClientPort;

class CAudioReceiveThread {
public:
    /** Deviation samples in one window of the jitter adaptation. */
    static constexpr uint16_t kWindowSamples = 100;
    static constexpr uint32_t kRateCheckMs = 100;
    static constexpr uint32_t kLevelReportMs = 100;
    static constexpr uint32_t kStatisticsMs = 1000;
    /** A ring this far above the jitter size for five checks in a row loses this much audio. */
    static constexpr int32_t kRateMarginMs = 20;
    static constexpr int32_t kRateChecksBeforeDrop = 5;

    CAudioReceiveThread(CClientPort& owner, int16_t clientIndex);
    ~CAudioReceiveThread() { Stop(); }
    CAudioReceiveThread(const CAudioReceiveThread&) = delete;
    CAudioReceiveThread& operator=(const CAudioReceiveThread&) = delete;

    /** Begins the stream and gives the client to its worker; false when already running. */
    bool Start();
    /** Takes it from its worker and ends the stream: once this returns no turn runs. */
    void Stop();
    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }

    /** Filled by the receive-buffering thread of the client's network card. */
    CBufferQueue& GetQueue() { return m_queue; }
    /** The jitter size in ms that the receive ring is kept at. */
    uint16_t GetJitterSize() const { return m_jitterSize; }

    // The body in its steps, so that a stream can be driven without the thread.

    /** Reads the client's settings, names and enables the queue, and expects a first packet. */
    void BeginStream();
    /** One turn: at most one datagram from the queue, then the reports that are due. */
    void Turn();
    /**
     * The worker's turn: every datagram queued, in order, then the reports that are due. Returns
     * how long it may wait for the next datagram before a report has something to say
     * (CWakeWord::kForever: nothing changes until a datagram).
     */
    uint32_t Serve();
    /** Disables the queue and gives back every buffer still in it. */
    void EndStream();

private:
    /** The receive figures as the statistics table shows them. */
    struct Published {
        uint16_t underflows = 0;
        uint16_t largestDeviation = 0;
        uint16_t jitterSize = 0;
        uint16_t droppedFrames = 0;
        bool operator==(const Published&) const = default;
    };

    Published CurrentStatistics() const;
    /** How long an idle turn may sleep: until the first report due that would change something. */
    uint32_t IdleWaitMs() const;
    static uint32_t RemainingMs(const CIntervalTimer& timer);
    /** One datagram from the queue, which goes back to its pool. */
    void Take(BufferRecord& buffer);
    void ProcessDatagram(uint8_t* data, int32_t length, uint32_t receiveTime);
    void OnAudioStop();
    bool IsCrcValid(const uint8_t* data, int32_t length);
    void ProcessFrames(const uint8_t* data, int32_t length, uint32_t receiveTime);
    void OnExpectedFrame(const uint8_t* frame, bool firstOfDatagram, uint32_t receiveTime);
    void OnUnexpectedFrame(const uint8_t* frame, uint16_t packetId, int32_t available);
    void GiveUpGap(const uint8_t* frame, uint16_t packetId, int32_t available, int32_t gap);
    /** Decodes a frame that continues the sequence: expected and received move on. */
    void Play(const uint8_t* frame);
    /** Plays every stored frame that continues the sequence; the number played. */
    int32_t PlayStoredContinuation();
    /** Moves the decoder's state on over a missing frame. */
    void Conceal();
    void CheckRate();
    void ReleaseRingWhenFilled();
    void AdaptJitter(int16_t deviation);
    void ReportLevels();
    int32_t ReceiveRingFillMs() const;

    CClientPort& m_owner;
    const int16_t m_clientIndex;
    CBufferQueue m_queue;
    COutOfSequencePacketStore m_store;
    std::string m_name;

    // Settings, read when the stream begins.
    int32_t m_depth = 0;
    uint16_t m_frameTime = 20;
    uint16_t m_packetTime = 20;
    int32_t m_bytesPerMs = 32;
    bool m_automatic = false;

    // The stream.
    uint16_t m_jitterSize = 0;
    uint16_t m_nextJitterSize = 0;
    bool m_expectingFirst = true;
    bool m_resynchronise = true;
    uint16_t m_expected = 1;
    uint32_t m_previousReceiveTime = 0;
    int32_t m_dropBudgetMs = 0;
    int32_t m_overThresholdCount = 0;
    uint16_t m_largestDeviation = 0;
    uint16_t m_droppedFrames = 0;

    // Jitter adaptation.
    uint16_t m_peakNeed = 0;
    uint16_t m_overCount = 0;
    uint16_t m_sampleCount = 0;
    uint16_t m_calmCount = 0;

    std::atomic<bool> m_running{false};

    CIntervalTimer m_rateTimer;
    CIntervalTimer m_levelTimer;
    CIntervalTimer m_statisticsTimer;
    int32_t m_reportedFillMs = -1;
    Published m_published;
    bool m_publishedOnce = false;
};
