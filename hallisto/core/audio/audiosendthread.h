#pragma once
// A client's audio send thread: takes the client's mix from its send ring, encodes it frame by
// frame, packs the frames into datagrams with a CRC and sends them from the server's audio port
// to the address the client's Audio Test taught. When the mix stops it tells the client with an
// Audio Stop.

#include "common/thread.h"
#include "hallisto/core/audio/audiodatagram.h"
#include "platform/socket.h"
#include "platform/wakeword.h"

#include <array>
#include <cstdint>
#include <string>

class CAudioCodecHolder;
class CClientPort;
class CIpSocket;
class CRingBuffer;

class CAudioSendThread : public CThread {
public:
    static constexpr uint32_t kAddressPollMs = 10;

    CAudioSendThread(CClientPort& owner, int16_t clientIndex);

    /** One turn: sends a packet when the ring holds one, else sleeps until the mixer wakes it. */
    void Turn();

protected:
    void Thread() override;
    void WakeForStop() override;

private:
    /** Until the Audio Test has stored the client's address; false when stopped meanwhile. */
    bool WaitForAddress();
    /** Encodes the frames of one packet (more datagrams when they would not fit in one). */
    void SendFrames();
    void StartDatagram();
    /** Sets the CRC and sends the datagram built so far. */
    void FinishDatagram();
    /** Sends all the bytes; false when the datagram is given up. */
    bool SendAll(const uint8_t* data, int32_t length);
    void SendAudioStop();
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
    CWakeWord m_stopWake;
    uint16_t m_packetId = 1;
    bool m_audioSinceStop = false;
    int m_lastSendLevel = -1;
    int32_t m_datagramLength = 0;
    std::array<uint8_t, kAudioDatagramMaxBytes> m_datagram{};
    std::array<int16_t, 2048> m_pcm{};
    std::array<uint8_t, 4096> m_encoded{};
};
