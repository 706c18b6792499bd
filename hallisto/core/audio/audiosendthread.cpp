#include "hallisto/core/audio/audiosendthread.h"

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

constexpr size_t kAudioThreadStackBytes = 256 * 1024;

template <typename... Args>
void Print(int level, int client, const char* format, const Args&... args)
{
    DebugPrintLevel(level, GetDebugFilter(), ClientDebugId(DEBUG_ID_AUDIO_SEND_THREAD, client), format, args...);
}

} // namespace

CAudioSendThread::CAudioSendThread(CClientPort& owner, int16_t clientIndex)
    : CThread("Audio Send"), m_owner(owner), m_clientIndex(clientIndex)
{
    SetStackSize(kAudioThreadStackBytes);
}

void CAudioSendThread::Thread()
{
    if (!WaitForAddress())
        return;
    m_name = Utf16ToUtf8(m_owner.GetLabelName());
    // Linux: sent with sendto through the receiving socket of the client's network card. A socket
    // of its own bound to the same port would take every client's incoming datagrams.
    m_socket = m_owner.GetAudioSocket();
    SetIpv4SocketAddress(m_destination, m_owner.GetAudioAddress(), HostToNet16(m_owner.GetAudioPort()));
    m_codec = m_owner.GetCodec();
    m_ring = m_owner.GetSendRing();

    CConfigurationData* configuration = GetConfigurationData();
    const AudioSettings* settings = configuration ? configuration->GetAudioSettingsBlock(m_clientIndex) : nullptr;
    m_framesPerPacket = settings ? std::max<int>(settings->framesPerPacket, 1) : 1;
    m_frameBytes = m_codec ? m_codec->GetCodec()->GetDeviceFrameBytes() : 0;
    const int mixRate = configuration ? configuration->GetSystemOptions().audioMixSampleRate : 16000;
    m_bytesPerMs = std::max(mixRate * 2 / 1000, 1);
    const bool usable = m_socket && m_ring && m_frameBytes > 0 && m_frameBytes <= int32_t(sizeof m_pcm);
    if (usable)
        m_ring->SetLevelThreshold(m_framesPerPacket * m_frameBytes);
    m_packetId = 1;
    m_audioSinceStop = false;
    m_lastSendLevel = -1;
    Print(DEBUG_LEVEL_INFO, m_clientIndex, "[%s]: Audio Send thread started ... Packets per transmission: %d", m_name,
          m_framesPerPacket);

    while (!IsStopRequested()) {
        if (usable) {
            Turn();
            continue;
        }
        // Nothing to send with: sleep until stopped.
        m_stopWake.Arm();
        if (!IsStopRequested())
            m_stopWake.Wait(CWakeWord::kForever);
        else
            m_stopWake.Disarm();
    }
    Print(DEBUG_LEVEL_INFO, m_clientIndex, "[%s]: Audio Send thread terminated", m_name);
}

bool CAudioSendThread::WaitForAddress()
{
    while (m_owner.GetAudioPort() == 0) {
        if (IsStopRequested()) {
            Print(DEBUG_LEVEL_ERROR, m_clientIndex, "Audio send thread terminated while waiting for Audio IP Address...");
            return false;
        }
        SleepMs(kAddressPollMs);
    }
    return true;
}

void CAudioSendThread::WakeForStop()
{
    m_stopWake.Wake();
    if (CRingBuffer* ring = m_owner.GetSendRing())
        ring->WakeReader();
}

void CAudioSendThread::Turn()
{
    // While the mix flows the thread sleeps until the mixer will have written the rest of the next
    // packet (a frame every cycle), which costs the mixer's cycle nothing (a wake for each packet of
    // 1000 listeners would take a good part of it). Between streams it sleeps until the mixer wakes
    // it for the first packet of the next, or starts the drain; a stop wakes it too.
    const bool flowing = !m_ring->IsWaitingForPrefill();
    if (!flowing)
        m_ring->ArmReaderWait();
    if (m_ring->IsLevelReached()) {
        m_ring->DisarmReaderWait();
        SendFrames();
    } else if (flowing) {
        m_stopWake.Arm();
        if (!IsStopRequested())
            m_stopWake.Wait(PacketDueMs());
        else
            m_stopWake.Disarm();
    } else if (!IsStopRequested() && m_ring->IsWaitingForPrefill() && !m_audioSinceStop) {
        // Looked at again once armed: a stream that started meanwhile found the thread not yet armed.
        m_ring->WaitForWriter(CWakeWord::kForever);
    } else {
        m_ring->DisarmReaderWait();
    }
    if (m_ring->IsWaitingForPrefill() && m_audioSinceStop) {
        SendAudioStop();
        m_codec->GetCodec()->InitializeEncoder();
        m_audioSinceStop = false;
    }
    ReportSendLevel();
}

uint32_t CAudioSendThread::PacketDueMs() const
{
    const int32_t missing = m_framesPerPacket * m_frameBytes - m_ring->GetUsedBytes();
    return uint32_t(std::max((missing + m_bytesPerMs - 1) / m_bytesPerMs, 1));
}

void CAudioSendThread::SendFrames()
{
    const int samples = m_frameBytes / 2;
    StartDatagram();
    int32_t encoded = 0;
    while (encoded < m_framesPerPacket && m_ring->GetUsedBytes() >= m_frameBytes) {
        if (IsStopRequested())
            Print(DEBUG_LEVEL_WARNING, m_clientIndex,
                  "[%s] ***WARNING*** Termination requested while in audio encode loop ... iFramesEncoded: %d, "
                  "ucAudioFramesPerPacket: %d",
                  m_name, encoded, m_framesPerPacket);
        int32_t read = m_frameBytes;
        m_ring->Read(m_pcm.data(), read);
        if (read < m_frameBytes)
            break;
        int length = static_cast<int>(m_encoded.size());
        m_codec->Encode(m_pcm.data(), samples, m_encoded.data(), length);
        if (length <= 0)
            continue;
        const int32_t frameLength = length + int32_t(kAudioFrameHeaderBytes);
        // Frames that would overflow the datagram go in the next one.
        if (m_datagramLength + frameLength > int32_t(kAudioDatagramMaxBytes)) {
            FinishDatagram();
            StartDatagram();
            if (m_datagramLength + frameLength > int32_t(kAudioDatagramMaxBytes))
                continue;
        }
        uint8_t* frame = m_datagram.data() + m_datagramLength;
        WriteLe16(frame, static_cast<uint16_t>(frameLength));
        WriteLe16(frame + 2, m_packetId++);
        std::memcpy(frame + kAudioFrameHeaderBytes, m_encoded.data(), size_t(length));
        m_datagramLength += frameLength;
        ++encoded;
    }
    FinishDatagram();
}

void CAudioSendThread::StartDatagram()
{
    AudioDatagramHeader header{static_cast<uint16_t>(m_clientIndex), 0, 0};
    std::memcpy(m_datagram.data(), &header, sizeof header);
    m_datagramLength = kAudioDatagramHeaderBytes;
}

void CAudioSendThread::FinishDatagram()
{
    if (m_datagramLength <= int32_t(kAudioDatagramHeaderBytes))
        return;
    const uint16_t crc = ComputeAudioDatagramCrc(m_datagram.data(), uint32_t(m_datagramLength));
    WriteLe16(m_datagram.data() + offsetof(AudioDatagramHeader, crc), crc);
    SendAll(m_datagram.data(), m_datagramLength);
    m_audioSinceStop = true;
    m_datagramLength = kAudioDatagramHeaderBytes;
}

bool CAudioSendThread::SendAll(const uint8_t* data, int32_t length)
{
    int32_t sent = 0;
    while (sent < length) {
        if (IsStopRequested()) {
            Print(DEBUG_LEVEL_WARNING, m_clientIndex,
                  "[%s] ***WARNING*** Termination requested while in audio send loop ... iBytesToSend: %d, iBytesSent: %d",
                  m_name, length, sent);
            return false;
        }
        const int result = m_socket->SendTo(data + sent, uint32_t(length - sent), m_destination);
        if (result == -WSAEWOULDBLOCK) {
            Print(DEBUG_LEVEL_ERROR, m_clientIndex, "[%s] A non-blocking socket operation could not be completed immediately!",
                  m_name);
            SleepMs(1);
            continue;
        }
        if (result == -WSAENOTSOCK) {
            const uint32_t address = m_owner.GetAudioAddress();
            const auto* bytes = reinterpret_cast<const uint8_t*>(&address);
            Print(DEBUG_LEVEL_ERROR, m_clientIndex,
                  "[%s] ***ERROR*** An operation was attempted on something that is not a socket! (WSAENOTSOCK) ... "
                  "%d.%d.%d.%d:%d",
                  m_name, bytes[0], bytes[1], bytes[2], bytes[3], m_owner.GetAudioPort());
            return false;
        }
        if (result < 0) {
            Print(DEBUG_LEVEL_ERROR, m_clientIndex, "[%s] ***ERROR*** Socket error: %d", m_name, -result);
            return false;
        }
        if (result < length - sent)
            Print(DEBUG_LEVEL_ERROR, m_clientIndex, "[%s] ****ERROR*** Failed to send audio packet!!! ... Bytes Sent: %d ",
                  m_name, result);
        sent += result;
    }
    return true;
}

void CAudioSendThread::SendAudioStop()
{
    uint8_t stop[kAudioControlBytes];
    WriteLe16(stop, static_cast<uint16_t>(m_clientIndex));
    const int sent = m_socket->SendTo(stop, sizeof stop, m_destination);
    if (sent != int(sizeof stop))
        Print(DEBUG_LEVEL_ERROR, m_clientIndex, "[%s] ****ERROR*** Failed to send audio stop message!!! ... Bytes Sent: %d ",
              m_name, sent);
}

void CAudioSendThread::ReportSendLevel()
{
    const int level = std::min(m_ring->GetUsedBytes() / m_bytesPerMs, 255);
    if (level == m_lastSendLevel)
        return;
    m_lastSendLevel = level;
    GetClientStatistics().SetSendBufferFill(m_clientIndex, static_cast<uint8_t>(level));
}
