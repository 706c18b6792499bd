/*
 * Turns the mix in a client's send ring into encoded datagrams and hands them to the batch of its
 * send worker. Start reads the settings and ties the ring to the worker before any turn runs, and
 * Stop unties them in the opposite order. In between, Turn decides from the state of the ring
 * whether to send a packet, end the stream or wait, and its return value tells the worker how
 * long. The packet ID runs on over datagrams and streams until the next Start.
 */
#include "hallisto/core/audio/audiosendthread.h"

#include "hallisto/core/audio/audiosendworker.h"

#include "common/audiocodecholder.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/ipsocket.h"
#include "common/messageframe.h"
#include "common/ringbuffer.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "platform/clock.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>

namespace {

template <typename... Args>
void Print(int level, int client, const char* format, const Args&... args)
{
    DebugPrintLevel(level, GetDebugFilter(), ClientDebugId(DEBUG_ID_AUDIO_SEND_THREAD, client), format, args...);
}

} // namespace

CAudioSendThread::CAudioSendThread(CClientPort& owner, int16_t clientIndex) : m_owner(owner), m_clientIndex(clientIndex) {}

bool CAudioSendThread::Start()
{
    if (IsRunning() || m_owner.GetAudioPort() == 0)
        return false;
    m_stopRequested.store(false, std::memory_order_release);
    const CClientPort::AudioStreamSettings stream = m_owner.GetAudioStreamSettings();
    m_name = stream.name;
    // Linux: sent through the receiving socket of the client's network card. A socket of its own
    // bound to the same port would take every client's incoming datagrams.
    m_socket = m_owner.GetAudioSocket();
    SetIpv4SocketAddress(m_destination, m_owner.GetAudioAddress(), HostToNet16(m_owner.GetAudioPort()));
    m_codec = m_owner.GetCodec();
    m_ring = m_owner.GetSendRing();

    m_framesPerPacket = stream.hasSettings ? std::max<int>(stream.settings.framesPerPacket, 1) : 1;
    m_frameBytes = m_codec ? m_codec->GetCodec()->GetDeviceFrameBytes() : 0;
    // Two bytes a sample: a mix rate of 16000 gives 32 bytes per ms. At least 1, because
    // PacketDueMs and ReportSendLevel divide by it.
    m_bytesPerMs = std::max(stream.mixRate * 2 / 1000, 1);
    // SendFrames reads a whole frame into m_pcm, so a frame larger than its 4096 bytes makes the
    // stream unusable.
    m_usable = m_socket && m_ring && m_frameBytes > 0 && m_frameBytes <= int32_t(sizeof m_pcm);
    m_packetId = 1;
    m_audioSinceStop = false;
    // Differs from a fill of 0, so that an empty ring is reported too.
    m_lastSendLevel = -1;
    m_packetPending = false;
    m_running.store(true, std::memory_order_release);
    Print(DEBUG_LEVEL_INFO, m_clientIndex, "[%s]: Audio Send thread started ... Packets per transmission: %d", m_name,
          m_framesPerPacket);
    // Without a socket, ring or codec there is nothing to send with: no turns until stopped.
    if (m_usable) {
        // The level is one whole packet: 2 frames of 640 bytes make 1280 bytes.
        m_ring->SetLevelThreshold(m_framesPerPacket * m_frameBytes);
        m_worker = &CAudioSendWorker::For(m_clientIndex);
        // Set before Attach: if the first turn found the ring empty and the worker slept, a stream
        // starting before the wake was set would go unnoticed.
        m_ring->SetReaderWake(&m_worker->GetWake());
        m_worker->Attach(*this);
    }
    return true;
}

void CAudioSendThread::Stop()
{
    if (!IsRunning())
        return;
    m_stopRequested.store(true, std::memory_order_release);
    if (m_worker) {
        // Waits for the worker's lock, so no turn is using the ring or codec afterwards. Only then
        // is the wake removed and the worker forgotten.
        m_worker->Detach(*this);
        m_ring->SetReaderWake(nullptr);
        m_worker = nullptr;
    }
    Print(DEBUG_LEVEL_INFO, m_clientIndex, "[%s]: Audio Send thread terminated", m_name);
    m_running.store(false, std::memory_order_release);
}

uint32_t CAudioSendThread::Turn(CAudioSendWorker& worker)
{
    // The mixer writes a frame every 5 ms cycle and wakes the worker only when a stream starts or
    // stops (a wake for each packet of 1000 listeners would take a good part of its cycle): while
    // the mix flows the sender looks again only once the next packet will have been written, so
    // that a mix that pauses for a cycle or two meanwhile does not end the stream.
    const uint32_t now = TimeGetTime();
    if (m_packetPending) {
        // The worker may wake early for another client; this one then returns its remaining time
        // without looking at the ring. The signed difference holds when the clock wraps.
        if (int32_t(m_packetDueAt - now) > 0)
            return m_packetDueAt - now;
        m_packetPending = false;
    }
    if (m_ring->IsLevelReached())
        SendFrames(worker);
    // Looked at after SendFrames, so the last audio is queued ahead of the Audio Stop.
    // m_audioSinceStop limits it to one stop for each stream that sent something.
    if (m_ring->IsWaitingForPrefill() && m_audioSinceStop) {
        SendAudioStop(worker);
        m_codec->GetCodec()->InitializeEncoder();
        m_audioSinceStop = false;
    }
    ReportSendLevel();
    if (m_ring->IsWaitingForPrefill())
        return CWakeWord::kForever;
    // No sleep while the ring drains or already holds another whole packet: the worker comes round
    // again at once.
    if (m_ring->IsDraining() || m_ring->GetUsedBytes() >= m_framesPerPacket * m_frameBytes)
        return 0;
    const uint32_t wait = PacketDueMs();
    m_packetDueAt = now + wait;
    m_packetPending = true;
    return wait;
}

uint32_t CAudioSendThread::PacketDueMs() const
{
    const int32_t missing = m_framesPerPacket * m_frameBytes - m_ring->GetUsedBytes();
    // Rounded up, so that the packet is complete when the wait ends: with 1280 bytes needed, 700
    // present and 32 per ms, 580 are missing and the wait is 19 ms. At least 1, since 0 would tell
    // the worker not to sleep.
    return uint32_t(std::max((missing + m_bytesPerMs - 1) / m_bytesPerMs, 1));
}

void CAudioSendThread::SendFrames(CAudioSendWorker& worker)
{
    const int samples = m_frameBytes / 2;
    StartDatagram();
    int32_t encoded = 0;
    while (encoded < m_framesPerPacket && m_ring->GetUsedBytes() >= m_frameBytes) {
        // A stop request is only logged here; the packet is finished, and Stop waits for it in
        // Detach.
        if (IsStopRequested())
            Print(DEBUG_LEVEL_WARNING, m_clientIndex,
                  "[%s] ***WARNING*** Termination requested while in audio encode loop ... iFramesEncoded: %d, "
                  "ucAudioFramesPerPacket: %d",
                  m_name, encoded, m_framesPerPacket);
        // Goes in as the size wanted and comes back as the size read; a short read ends the
        // packet.
        int32_t read = m_frameBytes;
        m_ring->Read(m_pcm.data(), read);
        if (read < m_frameBytes)
            break;
        int length = static_cast<int>(m_encoded.size());
        m_codec->Encode(m_pcm.data(), samples, m_encoded.data(), length);
        // The frame has left the ring but takes no packet ID and does not count, so the next one
        // fills its place.
        if (length <= 0)
            continue;
        const int32_t frameLength = length + int32_t(kAudioFrameHeaderBytes);
        // Frames that would overflow the datagram go in the next one.
        if (m_datagramLength + frameLength > int32_t(kAudioDatagramMaxBytes)) {
            FinishDatagram(worker);
            StartDatagram();
            // Too large even for an empty datagram: dropped before it takes a packet ID, so the
            // IDs sent stay consecutive.
            if (m_datagramLength + frameLength > int32_t(kAudioDatagramMaxBytes))
                continue;
        }
        uint8_t* frame = m_datagram.data() + m_datagramLength;
        // The length field counts the frame header as well as the encoded bytes.
        WriteLe16(frame, static_cast<uint16_t>(frameLength));
        // The ID wraps from 65535 to 0.
        WriteLe16(frame + 2, m_packetId++);
        std::memcpy(frame + kAudioFrameHeaderBytes, m_encoded.data(), size_t(length));
        m_datagramLength += frameLength;
        ++encoded;
    }
    FinishDatagram(worker);
}

void CAudioSendThread::StartDatagram()
{
    AudioDatagramHeader header{static_cast<uint16_t>(m_clientIndex), 0, 0};
    std::memcpy(m_datagram.data(), &header, sizeof header);
    m_datagramLength = kAudioDatagramHeaderBytes;
}

void CAudioSendThread::FinishDatagram(CAudioSendWorker& worker)
{
    // Holds the header alone, as when no frame could be encoded: nothing is queued, and no Audio
    // Stop becomes due.
    if (m_datagramLength <= int32_t(kAudioDatagramHeaderBytes))
        return;
    // Computed over the final length, while the CRC field still holds what StartDatagram put
    // there; the result is written in afterwards.
    const uint16_t crc = ComputeAudioDatagramCrc(m_datagram.data(), uint32_t(m_datagramLength));
    WriteLe16(m_datagram.data() + offsetof(AudioDatagramHeader, crc), crc);
    // Queue copies the bytes, so m_datagram can be built anew at once.
    worker.Queue(*m_socket, m_datagram.data(), m_datagramLength, m_destination, m_clientIndex);
    m_audioSinceStop = true;
    m_datagramLength = kAudioDatagramHeaderBytes;
}

void CAudioSendThread::SendAudioStop(CAudioSendWorker& worker)
{
    uint8_t stop[kAudioControlBytes];
    WriteLe16(stop, static_cast<uint16_t>(m_clientIndex));
    worker.Queue(*m_socket, stop, sizeof stop, m_destination, m_clientIndex);
}

void CAudioSendThread::ReportSendLevel()
{
    // The fill in ms: 1280 bytes at 32 per ms are 40. Capped at 255 to fit the byte of the
    // statistics, and passed on only when it changes.
    const int level = std::min(m_ring->GetUsedBytes() / m_bytesPerMs, 255);
    if (level == m_lastSendLevel)
        return;
    m_lastSendLevel = level;
    GetClientStatistics().SetSendBufferFill(m_clientIndex, static_cast<uint8_t>(level));
}
