/*
 * Moves datagrams from one UDP socket to the clients' receive queues without copying them: free
 * pool buffers are lent to the receive call, those accepted by a queue leave the batch, and the
 * rest are offered again. Each pass tops up the batch, receives, sorts the datagrams by client and
 * then wakes the consumers. An empty socket and a receive error share one path, where the thread
 * also folds in its statistics and waits. The socket is handed on to a client's audio once its
 * Audio Test is accepted, so it serves sending as well as receiving.
 */
#include "hallisto/core/audio/audioreceivebufferingthread.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/messageframe.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/application.h"
#include "hallisto/core/audio/audioperformancestatistics.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/mainwindow.h"
#include "platform/clock.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <new>
#include <string>

namespace {

template <typename... Args>
void Print(int level, int client, const char* format, const Args&... args)
{
    DebugPrintLevel(level, GetDebugFilter(), ClientDebugId(DEBUG_ID_AUDIO_RECEIVE, client), format, args...);
}

/** The four bytes of an address held in network order, first byte first. */
struct AddressBytes {
    // Copying the memory instead of shifting the value keeps the first network byte in b[0]
    // whatever the byte order of the host.
    explicit AddressBytes(uint32_t networkOrder) { std::memcpy(b, &networkOrder, sizeof b); }
    uint8_t b[4];
};

std::string ClientName(const CClientPort& port)
{
    return port.GetAudioName();
}

} // namespace

// The rate for this kind of line is asked first, so a refused line costs no formatting. The number
// held back is written just ahead of the next line let through, at the same level and for the same
// client.
template <typename... Args>
void CAudioReceiveBufferingThread::PrintPeerLine(PeerLine line, int level, int client, const char* format, const Args&... args)
{
    uint32_t heldBack = 0;
    if (!m_peerLineRates[line].Allow(heldBack))
        return;
    if (heldBack != 0)
        Print(level, client, "[Audio] %u more lines like the next were not written", heldBack);
    Print(level, client, format, args...);
}

CAudioReceiveBufferingThread::CAudioReceiveBufferingThread(uint32_t address, const char* description)
    : CThread(description), m_address(address)
{
}

uint16_t CAudioReceiveBufferingThread::GetAudioPort()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return 0;
    // Consoles store the system options meanwhile (a new audio port takes effect at the next start).
    std::lock_guard exchange(configuration->GetExchangeLock());
    // A reference into the live configuration: the port is read through it while the lock is still
    // held.
    const SystemOptions& system = configuration->GetSystemOptions();
    return IsPrimaryServer() ? system.primaryServerAudioPort : system.secondaryServerAudioPort;
}

void CAudioReceiveBufferingThread::Thread()
{
    m_port = GetAudioPort();
    const AddressBytes card(m_address);
    // A failed open is not retried: control falls through to the closing lines and the thread
    // ends.
    if (m_socket.OpenUdp(NetToHost32(m_address), m_port, 0, 0) != 0) {
        Print(DEBUG_LEVEL_ERROR, 0, "[Audio] ***ERROR*** Unable to create Audio Receive Socket ... %d.%d.%d.%d:%d",
              card.b[0], card.b[1], card.b[2], card.b[3], m_port);
    } else {
        m_socket.RaiseReceiveBufferSize(kSocketReceiveBytes);
        // The audio of every client goes out through this socket (see CAudioSendThread).
        m_socket.AddToQosFlow(QOSTrafficTypeVoice);
        // The pool is made (and its memory touched) before the card is announced ready: the first
        // datagrams are answered at once, not after 48 MB of first writes.
        auto pool = std::make_unique<CBufferPool>(kPoolBuffers, kBufferBytes);
        WriteLogLine("Server ready for %s connections ... %d.%d.%d.%d:%d", kProductName, card.b[0], card.b[1], card.b[2],
                     card.b[3], m_port);
        m_batchCount = 0;
        m_surveyTimer.Start(kPoolSurveyMs);
        ReceiveLoop(*pool);
        // Buffers still held for the next datagrams go back with the pool.
        m_batchCount = 0;
    }
    if (m_socket.GetHandle() != INVALID_SOCKET)
        m_socket.Close();
    Print(DEBUG_LEVEL_INFO, 0, "[Audio]: Audio Connection thread stopped.");
}

// Runs until a stop request or until ReceiveBatch passes on an error that ends it. Without a
// single buffer to offer, the loop pauses and tries again; datagrams meanwhile wait in the
// socket's queue.
void CAudioReceiveBufferingThread::ReceiveLoop(CBufferPool& pool)
{
    while (!IsStopRequested()) {
        if (!FillBatch(pool)) {
            SleepMs(kPoolRetryMs);
            continue;
        }
        if (!ReceiveBatch(pool))
            return;
    }
}

// Tops up what the last pass left: a batch that kept 61 of its 64 buffers takes 3 more. A pool
// that runs dry midway is no failure, as a shorter batch can still receive.
bool CAudioReceiveBufferingThread::FillBatch(CBufferPool& pool)
{
    while (m_batchCount < kBatchDatagrams) {
        BufferRecord* buffer = pool.GetNextAvailable();
        if (!buffer)
            break;
        m_batch[m_batchCount++] = buffer;
    }
    return m_batchCount > 0;
}

bool CAudioReceiveBufferingThread::ReceiveBatch(CBufferPool& pool)
{
    // Slot i and batch entry i stand for the same buffer, so the batch keeps its order until the
    // sorting loop has passed an entry.
    DatagramSlot slots[kBatchDatagrams];
    for (int i = 0; i < m_batchCount; ++i) {
        slots[i].buffer = m_batch[i]->data;
        slots[i].capacity = uint32_t(m_batch[i]->capacity);
    }
    const int received = m_socket.ReceiveDatagrams(slots, m_batchCount);
    // Errors come back negated; OnReceiveError takes the positive code.
    if (received < 0)
        return OnReceiveError(-received, pool);
    // Fewer datagrams than slots means the socket ran empty. This is compared with the count
    // offered, so it is taken before m_batchCount changes below.
    const bool emptied = received < m_batchCount;

    // Buffers that went to a queue leave the batch; the others take the next datagrams.
    std::array<CBufferQueue*, kBatchDatagrams> filled;
    int filledCount = 0;
    int kept = 0;
    // Compacts the batch in place: kept never passes i, so no entry is overwritten before it is
    // read. With 64 buffers and 3 datagrams, one of them refused, two buffers leave and 62 stay.
    for (int i = 0; i < m_batchCount; ++i) {
        BufferRecord* buffer = m_batch[i];
        CBufferQueue* queue = i < received ? OnDatagram(*buffer, slots[i]) : nullptr;
        if (queue) {
            // Several datagrams of one client share a queue, which is noted once so that its
            // consumer is woken once.
            if (std::find(filled.begin(), filled.begin() + filledCount, queue) == filled.begin() + filledCount)
                filled[size_t(filledCount++)] = queue;
            continue;
        }
        m_batch[kept++] = buffer;
    }
    m_batchCount = kept;
    // Each receive thread is woken once for all its datagrams of the batch, after all are queued.
    for (int i = 0; i < filledCount; ++i)
        filled[size_t(i)]->WakeConsumer();
    if (emptied)
        SleepUnlessStopped(kGatherMs);
    return true;
}

// Ends the wait in OnReceiveError, which could otherwise last up to kIdleWaitMs.
void CAudioReceiveBufferingThread::WakeForStop()
{
    m_wake.Signal();
}

bool CAudioReceiveBufferingThread::OnReceiveError(int error, CBufferPool& pool)
{
    switch (error) {
    case WSAEWOULDBLOCK:
        // Statistics are folded in when the socket is empty or reports an error, which keeps this
        // work off the path of a busy socket.
        RecordStatistics(pool);
        // Waiting in poll rather than sleeping: a datagram is taken the moment it arrives.
        m_wake.Arm();
        // Tested after arming: a stop requested later finds the signal armed, while one falling
        // between an earlier test and the arming could be missed until the wait ran out.
        if (!IsStopRequested())
            m_wake.Wait(m_socket.GetHandle(), IdleWaitMs());
        else
            m_wake.Disarm();
        return true;
    // This error and the next concern earlier sends to some peer. The socket is shared by the
    // clients, so one unreachable host must not end reception for the others.
    case WSAECONNRESET:
        Print(DEBUG_LEVEL_ERROR, 0,
              "[Audio] ***ERROR*** A previous send operation resulted in an ICMP 'Port Unreachable' message ... %d "
              "(WSAECONNRESET)",
              error);
        break;
    case WSAENETRESET:
        Print(DEBUG_LEVEL_ERROR, 0, "[Audio] ***ERROR*** Time to live has expired ... %d (WSAENETRESET)", error);
        break;
    default:
        Print(DEBUG_LEVEL_ERROR, 0, "[Audio] ***ERROR*** Socket error: %d", error);
        return false;
    }
    RecordStatistics(pool);
    // Keeps an error that repeats at once from turning the loop into a busy spin.
    SleepMs(1);
    return true;
}

uint32_t CAudioReceiveBufferingThread::IdleWaitMs() const
{
    // Only the pool survey of buffer monitoring has a deadline.
    if (!GetAudioPerformanceStatistics().IsBufferMonitoringOn())
        return kIdleWaitMs;
    // With 59400 ms of the 60000 gone, the wait is 600 ms. Once the survey is overdue it is 0, and
    // the next empty receive runs the survey.
    const uint32_t elapsed = m_surveyTimer.Elapsed();
    return std::min(kIdleWaitMs, elapsed >= kPoolSurveyMs ? 0 : kPoolSurveyMs - elapsed);
}

// The checks go from the datagram's form to its client to its sender, and the first that fails
// leaves the buffer with the caller. Apart from the empty or one-byte case, a refusal writes a
// rate-limited line, since any sender can cause it.
CBufferQueue* CAudioReceiveBufferingThread::OnDatagram(BufferRecord& buffer, const DatagramSlot& slot)
{
    const AddressBytes sender(Ipv4OfSocketAddress(slot.from));
    const uint16_t senderPort = NetToHost16(PortOfSocketAddress(slot.from));
    const auto length = static_cast<int32_t>(slot.length);
    if (slot.truncated) {
        PrintPeerLine(TRUNCATED, DEBUG_LEVEL_ERROR, 0,
              "[Audio] ***ERROR*** The message is larger than the maximum supported by the underlying transport ... %d "
              "(WSAEMSGSIZE)",
              WSAEMSGSIZE);
        return nullptr;
    }
    // Counted before the remaining checks, so the traffic figures include datagrams that are
    // refused below, but not truncated ones.
    ++m_packets;
    m_bytes += uint32_t(length);
    // The client index read below takes two bytes.
    if (length <= 1)
        return nullptr;
    // Two shapes pass: a datagram with at least a full header, or a control message of exactly
    // kAudioControlBytes.
    if (length < int32_t(kAudioDatagramHeaderBytes) && length != int32_t(kAudioControlBytes)) {
        PrintPeerLine(INVALID_LENGTH, DEBUG_LEVEL_ERROR, 0,
              "[Audio] Received invalid length audio packet ... IP Address: %d.%d.%d.%d:%d, Bytes Received: %d",
              sender.b[0], sender.b[1], sender.b[2], sender.b[3], senderPort, length);
        return nullptr;
    }
    const uint16_t client = ReadLe16(buffer.data);
    CClientPort* port = GetClientPort(client);
    if (client >= kClientCount || !port) {
        PrintPeerLine(INVALID_CLIENT, DEBUG_LEVEL_ERROR, 0, "[Audio] Received invalid audio packet ... IP Address: %d.%d.%d.%d:%d, Bytes Received: %d",
              sender.b[0], sender.b[1], sender.b[2], sender.b[3], senderPort, length);
        return nullptr;
    }
    if (!port->IsLoggedIn()) {
        PrintPeerLine(NOT_LOGGED_IN, DEBUG_LEVEL_ERROR, client,
              "[%s] Received audio packet when client not connected (IP Address: %d.%d.%d.%d:%d, Bytes Received: %d)",
              ClientName(*port), sender.b[0], sender.b[1], sender.b[2], sender.b[3], senderPort, length);
        return nullptr;
    }
    // Address and port must both match what the client's audio was started with. Length and
    // receive time are set before queueing, because the consumer may take the buffer as soon as it
    // is queued. If the queue refuses it, the buffer stays in the batch.
    if (port->GetAudioPort() == senderPort && port->GetAudioAddress() == Ipv4OfSocketAddress(slot.from)) {
        buffer.length = length;
        buffer.receiveTime = TimeGetTime();
        CBufferQueue& queue = port->GetAudioReceiveThread().GetQueue();
        return queue.QueueBuffer(&buffer) ? &queue : nullptr;
    }
    // The control length has two meanings: with no audio port known yet it is an Audio Test; from
    // the client's known address it was queued above, and the receive thread takes it as Audio
    // Stop.
    if (port->GetAudioPort() == 0 && length == int32_t(kAudioControlBytes)) {
        OnAudioTest(*port, slot.from);
        return nullptr;
    }
    PrintPeerLine(NOT_THE_CLIENTS_ADDRESS, DEBUG_LEVEL_WARNING, client,
                  "[%s] Received audio packet from disconnected client ... discarding.", ClientName(*port));
    return nullptr;
}

void CAudioReceiveBufferingThread::OnAudioTest(CClientPort& port, const SocketAddress& from)
{
    const uint32_t address = Ipv4OfSocketAddress(from);
    const uint16_t senderPort = NetToHost16(PortOfSocketAddress(from));
    const AddressBytes sender(address);
    const int client = port.GetClientIndex();
    // Only the host of the client's own session may direct its audio: an Audio Test from any other
    // address would let a third party take over or redirect the client's audio.
    if (address != port.GetClientAddress()) {
        const AddressBytes session(port.GetClientAddress());
        PrintPeerLine(AUDIO_TEST_REFUSED, DEBUG_LEVEL_WARNING, client,
              "[%s] Audio Test from %d.%d.%d.%d:%d refused: the client's session is at %d.%d.%d.%d ... discarding.",
              ClientName(port), sender.b[0], sender.b[1], sender.b[2], sender.b[3], senderPort, session.b[0],
              session.b[1], session.b[2], session.b[3]);
        return;
    }
    Print(DEBUG_LEVEL_DETAIL, client, "[%s]: Received Audio Test message (IP Address: %d.%d.%d.%d:%d )", ClientName(port),
          sender.b[0], sender.b[1], sender.b[2], sender.b[3], senderPort);
    // Started before the answer is sent, so a client that answers at once with audio is already
    // known by address and port. If the start fails, no answer goes out.
    if (!port.StartAudio(address, senderPort, &m_socket)) {
        Print(DEBUG_LEVEL_WARNING, client, "[%s] Received audio packet from disconnected client ... discarding.",
              ClientName(port));
        return;
    }
    uint8_t answer[kAudioControlBytes];
    // The port goes out low byte first: 40000 (0x9C40) becomes 0x40, 0x9C.
    WriteLe16(answer, senderPort);
    const int sent = m_socket.SendTo(answer, sizeof answer, from);
    if (sent != int(sizeof answer))
        Print(DEBUG_LEVEL_ERROR, client, "[%s] ****ERROR*** Failed to send audio test message!!! ... Bytes Sent: %d ",
              ClientName(port), sent);
}

// While monitoring is off the counters run on unfolded, so the first call after it is turned on
// hands over all the traffic since the last fold.
void CAudioReceiveBufferingThread::RecordStatistics(const CBufferPool& pool)
{
    AudioPerformanceStatistics& statistics = GetAudioPerformanceStatistics();
    if (!statistics.IsBufferMonitoringOn())
        return;
    if (m_surveyTimer.IsExpired()) {
        statistics.RecordBufferPoolUse(pool.CountBusy(), pool.GetCount());
        m_surveyTimer.Start(kPoolSurveyMs);
    }
    if (m_packets != m_foldedPackets || m_bytes != m_foldedBytes) {
        // Unsigned differences stay right when a counter wraps: from 0xFFFFFFF0 to 0x10 gives 32.
        statistics.AddReceivedTraffic(m_packets - m_foldedPackets, m_bytes - m_foldedBytes);
        m_foldedPackets = m_packets;
        m_foldedBytes = m_bytes;
    }
}
