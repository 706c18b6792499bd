#pragma once
// A client's audio send thread: takes the client's mix from its send ring, encodes it frame by
// frame, packs the frames into datagrams with a CRC and sends them from the server's audio port
// to the address the client's Audio Test taught. When the mix stops it tells the client with an
// Audio Stop. Its turns run on a send worker (CAudioSendWorker) that serves many clients.

#include "hallisto/core/audio/audiodatagram.h"
#include "platform/socket.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <string>

class CAudioCodecHolder;
class CAudioSendWorker;
class CClientPort;
class CIpSocket;
class CRingBuffer;

class CAudioSendThread {
public:
    CAudioSendThread(CClientPort& owner, int16_t clientIndex);
    ~CAudioSendThread() { Stop(); }
    CAudioSendThread(const CAudioSendThread&) = delete;
    CAudioSendThread& operator=(const CAudioSendThread&) = delete;

    /** Once the client's audio address is stored: reads its settings and gives it to its worker. */
    bool Start();
    /** Takes it from its worker: once this returns no turn runs, and none until the next Start. */
    void Stop();
    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }

    /**
     * One turn, on the worker: queues the next packet with the worker when the ring holds one,
     * and the Audio Stop when the stream has ended. Returns how long the worker may sleep before
     * the next turn: 0 when another packet waits, until the mixer will have written the next while
     * a stream flows, else CWakeWord::kForever (the ring wakes the worker for the next stream).
     */
    uint32_t Turn(CAudioSendWorker& worker);

private:
    bool IsStopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }
    /** Encodes the frames of one packet (more datagrams when they would not fit in one). */
    void SendFrames(CAudioSendWorker& worker);
    void StartDatagram();
    /** Sets the CRC and queues the datagram built so far. */
    void FinishDatagram(CAudioSendWorker& worker);
    void SendAudioStop(CAudioSendWorker& worker);
    /** While the mix flows: the milliseconds until the ring holds the next packet (at least 1). */
    uint32_t PacketDueMs() const;
    void ReportSendLevel();

    CClientPort& m_owner;
    const int16_t m_clientIndex;
    std::string m_name;
    CIpSocket* m_socket = nullptr;
    SocketAddress m_destination{};
    CAudioCodecHolder* m_codec = nullptr;
    CRingBuffer* m_ring = nullptr;
    int32_t m_frameBytes = 0;
    int32_t m_framesPerPacket = 1;
    int32_t m_bytesPerMs = 32;
    CAudioSendWorker* m_worker = nullptr;
    bool m_usable = false;
    std::atomic<bool> m_running{false};
    std::atomic<bool> m_stopRequested{false};
    /** While the mix flows: when the ring will hold the next packet. */
    uint32_t m_packetDueAt = 0;
    bool m_packetPending = false;
    uint16_t m_packetId = 1;
    bool m_audioSinceStop = false;
    int m_lastSendLevel = -1;
    int32_t m_datagramLength = 0;
    std::array<uint8_t, kAudioDatagramMaxBytes> m_datagram{};
    std::array<int16_t, 2048> m_pcm{};
    std::array<uint8_t, 4096> m_encoded{};
};
