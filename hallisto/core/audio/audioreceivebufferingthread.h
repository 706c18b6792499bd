#pragma once
// Receives the client audio datagrams on one network card's audio port: checks each datagram,
// learns a client's audio address from its Audio Test (answering with the UDP source port it saw)
// and starts the client's audio threads, and hands every later datagram, in a buffer of its pool,
// to the queue of the client's receive thread. One per network card, at most ten.

#include "common/intervaltimer.h"
#include "common/ipsocket.h"
#include "common/lograte.h"
#include "common/thread.h"
#include "hallisto/core/audio/audiodatagram.h"
#include "hallisto/core/audio/bufferpool.h"
#include "hallisto/core/audio/bufferqueue.h"
#include "platform/wakesignal.h"

#include <array>
#include <cstdint>

class CClientPort;

class CAudioReceiveBufferingThread : public CThread {
public:
    static constexpr int32_t kPoolBuffers = 25000;
    static constexpr int32_t kBufferBytes = kAudioDatagramMaxBytes;
    /** Datagrams taken from the socket with one system call. */
    static constexpr int kBatchDatagrams = 64;
    /**
     * Once the socket is emptied while datagrams flow, they are left to gather this long: at 1000
     * clients a wake-up for each datagram would cost more than the wait, and each batch wakes
     * every receive worker once (2 ms halves those wake-ups against 1 ms; the jitter buffer holds
     * 20 ms or more).
     */
    static constexpr uint32_t kGatherMs = 2;
    /**
     * The socket's queue: at 1000 clients the cards receive about 200,000 datagrams a second, and
     * this holds some 50 ms of them while the thread is held up.
     */
    static constexpr uint32_t kSocketReceiveBytes = 32 * 1024 * 1024;
    static constexpr uint32_t kPoolRetryMs = 10;
    /** The longest wait for a datagram; a stop request wakes the thread at once. */
    static constexpr uint32_t kIdleWaitMs = 1000;
    static constexpr uint32_t kPoolSurveyMs = 60000;

    /** The card's IPv4 address in network order (first byte first). */
    CAudioReceiveBufferingThread(uint32_t address, const char* description);
    /** The audio port of this server's role: primary or secondary. */
    static uint16_t GetAudioPort();

    /**
     * The look at one received datagram, in the buffer of the slot: the client's queue when the
     * buffer went to it (its consumer gives it back), else null (the buffer stays the caller's).
     */
    CBufferQueue* OnDatagram(BufferRecord& buffer, const DatagramSlot& slot);

protected:
    void Thread() override;
    void WakeForStop() override;

private:
    void ReceiveLoop(CBufferPool& pool);
    /** Fills the batch up with free buffers; false when it holds none. */
    bool FillBatch(CBufferPool& pool);
    /** The datagrams of one receive call; returns false when the loop must end. */
    bool ReceiveBatch(CBufferPool& pool);
    /** False for an error that ends the loop. */
    bool OnReceiveError(int error, CBufferPool& pool);
    void OnAudioTest(CClientPort& port, const SocketAddress& from);
    /** While buffer monitoring is on: the pool's busy buffers once a minute, and the traffic so far. */
    void RecordStatistics(const CBufferPool& pool);
    /** How long to wait for a datagram: at most kIdleWaitMs, less when the pool survey is due. */
    uint32_t IdleWaitMs() const;

    /** The lines any sender can provoke, each held back on its own. */
    enum PeerLine { TRUNCATED, INVALID_LENGTH, INVALID_CLIENT, NOT_LOGGED_IN, NOT_THE_CLIENTS_ADDRESS, AUDIO_TEST_REFUSED, PEER_LINES };

    /** A line of a kind that a peer provokes: the first, then one per interval with the count held back. */
    template <typename... Args>
    void PrintPeerLine(PeerLine line, int level, int client, const char* format, const Args&... args);

    const uint32_t m_address;
    uint16_t m_port = 0;
    std::array<CLogRate, PEER_LINES> m_peerLineRates;
    CIpSocket m_socket;
    CWakeSignal m_wake;
    std::array<BufferRecord*, kBatchDatagrams> m_batch{};
    int m_batchCount = 0;
    uint32_t m_packets = 0;
    uint32_t m_bytes = 0;
    uint32_t m_foldedPackets = 0;
    uint32_t m_foldedBytes = 0;
    CIntervalTimer m_surveyTimer;
};
