/*
 * Puts one client's queued datagrams back into packet order and feeds their frames to the client's
 * decoder. Starting a stream resets the state and attaches the object to the worker for its client
 * index; the queue is then drained datagram by datagram, each checked, split into frames and
 * compared with the next expected packet ID. Frames that come early wait in a store until the gap
 * closes or is given up. The fill of the receive ring steers two things: when playback may begin,
 * and when frames are dropped because the sender runs ahead. Stopping detaches the worker before
 * the queue is emptied.
 */
#include "hallisto/core/audio/audioreceivethread.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/messageframe.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/audio/audiodatagram.h"
#include "hallisto/core/audio/audioreceiveworker.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "platform/clock.h"
#include "platform/text.h"

#include <algorithm>
#include <cstdlib>

namespace {

template <typename... Args>
void Print(int level, int client, const char* format, const Args&... args)
{
    DebugPrintLevel(level, GetDebugFilter(), ClientDebugId(DEBUG_ID_AUDIO_RECEIVE_THREAD, client), format, args...);
}

} // namespace

CAudioReceiveThread::CAudioReceiveThread(CClientPort& owner, int16_t clientIndex) : m_owner(owner), m_clientIndex(clientIndex) {}

// Returns false when the stream already runs. The stream state is reset before the worker is
// attached, so the first datagram served meets fresh sequence, jitter and timer values.
bool CAudioReceiveThread::Start()
{
    if (IsRunning())
        return false;
    BeginStream();
    m_running.store(true, std::memory_order_release);
    CAudioReceiveWorker& worker = CAudioReceiveWorker::For(m_clientIndex);
    m_queue.SetWorker(&worker, m_clientIndex);
    worker.Attach(*this, m_clientIndex);
    return true;
}

// Undoes Start, with the worker detached before the queue is drained. The running flag falls last,
// so Start keeps refusing until the old stream's buffers have been returned.
void CAudioReceiveThread::Stop()
{
    if (!IsRunning())
        return;
    CAudioReceiveWorker::For(m_clientIndex).Detach(m_clientIndex);
    m_queue.SetWorker(nullptr, m_clientIndex);
    EndStream();
    m_running.store(false, std::memory_order_release);
}

void CAudioReceiveThread::BeginStream()
{
    const CClientPort::AudioStreamSettings stream = m_owner.GetAudioStreamSettings();
    m_name = stream.name;
    m_queue.SetName(m_name);
    m_queue.Enable();

    const AudioSettings* settings = stream.hasSettings ? &stream.settings : nullptr;
    const CAudioCodecHolder* codec = m_owner.GetCodec();
    // Without a codec a frame is taken as 20 ms. The value must not be 0, because AdaptJitter
    // divides by it.
    m_frameTime = codec ? codec->GetCodec()->GetFrameMilliseconds() : 20;
    const int framesPerPacket = settings ? std::max<int>(settings->framesPerPacket, 1) : 1;
    // The spacing expected between datagrams: 2 frames of 20 ms give 40 ms.
    m_packetTime = static_cast<uint16_t>(framesPerPacket * m_frameTime);
    // With a depth of 0 no early frame is stored, and any gap is given up at once.
    m_depth = settings ? settings->packetResequencerDepth : 0;
    m_automatic = settings && (settings->flags & AUDIO_FLAG_JITTER_BUFFER_SIZE_AUTOMATIC);
    // Two bytes per sample: a mix rate of 16000 gives 32 bytes per ms. The floor of 1 keeps
    // ReceiveRingFillMs from dividing by zero.
    m_bytesPerMs = std::max(stream.mixRate * 2 / 1000, 1);
    // Automatic sizing starts from a single frame and lets AdaptJitter raise it; otherwise the
    // configured size holds for the whole stream.
    m_jitterSize = m_automatic ? m_frameTime : (settings ? settings->jitterBufferSize : m_frameTime);
    m_nextJitterSize = m_jitterSize;
    Print(DEBUG_LEVEL_INFO, m_clientIndex, "[%s]: Audio Receive thread started ... Jitter Buffer Size: %dms", m_name,
          m_jitterSize);

    m_expectingFirst = true;
    m_resynchronise = true;
    m_expected = 1;
    m_previousReceiveTime = 0;
    m_dropBudgetMs = 0;
    m_overThresholdCount = 0;
    m_largestDeviation = 0;
    m_droppedFrames = 0;
    m_peakNeed = m_overCount = m_sampleCount = m_calmCount = 0;
    m_store.Clear();
    // No real fill is -1, so IdleWaitMs keeps a deadline until a level has been reported;
    // m_publishedOnce does the same for the statistics.
    m_reportedFillMs = -1;
    m_published = {};
    m_publishedOnce = false;
    m_rateTimer.Start(kRateCheckMs);
    m_levelTimer.Start(kLevelReportMs);
    m_statisticsTimer.Start(kStatisticsMs);
}

// Handles at most one datagram, whereas Serve empties the queue and returns how long the caller
// may wait.
void CAudioReceiveThread::Turn()
{
    if (BufferRecord* buffer = m_queue.TakeBuffer())
        Take(*buffer);
    ReportLevels();
}

uint32_t CAudioReceiveThread::Serve()
{
    while (BufferRecord* buffer = m_queue.TakeBuffer())
        Take(*buffer);
    ReportLevels();
    return IdleWaitMs();
}

// The rate check comes first so that a new drop budget already applies to this datagram, and the
// ring is tested for release after its frames were decoded. The buffer goes back once nothing
// reads its data any more.
void CAudioReceiveThread::Take(BufferRecord& buffer)
{
    CheckRate();
    ProcessDatagram(buffer.data, buffer.length, buffer.receiveTime);
    ReleaseRingWhenFilled();
    ReturnBuffer(buffer);
    // A size chosen by AdaptJitter takes effect here, so one datagram is handled throughout with
    // one jitter size.
    m_jitterSize = m_nextJitterSize;
}

void CAudioReceiveThread::EndStream()
{
    // Disabled before draining, so that no buffer is queued behind the last one taken and kept
    // from its pool.
    m_queue.Disable();
    while (BufferRecord* buffer = m_queue.TakeBuffer())
        ReturnBuffer(*buffer);
    Print(DEBUG_LEVEL_INFO, m_clientIndex, "[%s]: Audio Receive thread terminated", m_name);
}

void CAudioReceiveThread::ProcessDatagram(uint8_t* data, int32_t length, uint32_t receiveTime)
{
    // An Audio Test is answered by the buffering thread and not queued, so a control message that
    // gets here is an Audio Stop.
    if (length == int32_t(kAudioControlBytes)) {
        OnAudioStop();
        return;
    }
    if (length == 0) {
        Print(DEBUG_LEVEL_ERROR, m_clientIndex, "[%s]: ERROR: Received 0 byte length audio packet", m_name);
        return;
    }
    // The buffering thread passes no other short datagram; one would hold no frame.
    if (length < int32_t(kAudioDatagramHeaderBytes) || !IsCrcValid(data, length))
        return;
    ProcessFrames(data, length, receiveTime);
}

// Ignored before the first frame of a stream. Afterwards the next frame sets the sequence anew,
// whatever its ID, since m_expectingFirst stays false.
void CAudioReceiveThread::OnAudioStop()
{
    if (m_expectingFirst)
        return;
    m_resynchronise = true;
    CRingBuffer* ring = m_owner.GetReceiveRing();
    // A ring still waiting for prefill is not playing, so there is nothing to drain.
    if (!ring || ring->IsWaitingForPrefill())
        return;
    Print(DEBUG_LEVEL_DETAIL, m_clientIndex, "[%s]: Received Audio Stop message.", m_name);
    ring->StartDrain();
    // Stored frames and decoder state belong to the talk that just ended and must not run into the
    // next one.
    m_store.Clear();
    if (CAudioCodecHolder* codec = m_owner.GetCodec())
        codec->GetCodec()->InitializeDecoder();
}

bool CAudioReceiveThread::IsCrcValid(const uint8_t* data, int32_t length)
{
    const uint16_t received = ReadLe16(data + offsetof(AudioDatagramHeader, crc));
    // A CRC field of 0 means the datagram carries no checksum and is accepted without one.
    if (received == 0)
        return true;
    const uint16_t computed = ComputeAudioDatagramCrc(data, uint32_t(length));
    if (computed == received)
        return true;
    Print(DEBUG_LEVEL_ERROR, m_clientIndex,
          "[%s] ***ERROR*** Audio packet CRC invalid ... Bytes Received: %d, Rx CRC: 0x%04x, Calc CRC: 0x%04x", m_name,
          length, received, computed);
    return false;
}

// Walks the frames behind the datagram header; each begins with its own length, header included. A
// bad length ends the walk, as the start of the next frame is then unknown, but frames already
// handled stay played. Because an accepted length is at least the frame header, the offset
// advances on every pass.
void CAudioReceiveThread::ProcessFrames(const uint8_t* data, int32_t length, uint32_t receiveTime)
{
    bool first = true;
    for (int32_t offset = kAudioDatagramHeaderBytes; offset < length; first = false) {
        const uint8_t* frame = data + offset;
        const int32_t remaining = length - offset;
        // A single leftover byte cannot hold a length; -1 sends it to the error branch below.
        const int32_t frameLength = remaining >= 2 ? ReadLe16(frame) : -1;
        if (frameLength == 0) {
            Print(DEBUG_LEVEL_ERROR, m_clientIndex,
                  "[%s]: ERROR: Audio Packet Size is zero; processing terminated!! ... Bytes Received: %d", m_name, length);
            return;
        }
        // A frame must hold its header and lie within the datagram.
        if (frameLength < int32_t(kAudioFrameHeaderBytes) || frameLength > remaining) {
            Print(DEBUG_LEVEL_ERROR, m_clientIndex,
                  "[%s]: ERROR: Audio frame of %d bytes does not fit the %d bytes left; processing terminated!! ... "
                  "Bytes Received: %d",
                  m_name, frameLength, remaining, length);
            return;
        }
        const uint16_t packetId = COutOfSequencePacketStore::FramePacketId(frame);
        if (m_resynchronise) {
            if (m_expectingFirst) {
                // A stream's first packet must have a low ID, so a straggler with a high ID cannot
                // set the sequence. The rest of the datagram is dropped and the wait goes on.
                if (packetId >= kAudioFirstPacketIdLimit) {
                    Print(DEBUG_LEVEL_INFO, m_clientIndex,
                          "[%s] Received erroneous Audio Packet while waiting for first packet! ... Packet ID: %d", m_name,
                          packetId);
                    return;
                }
                m_expectingFirst = false;
            }
            m_expected = packetId;
            m_resynchronise = false;
            // Zero stands for no previous arrival, so the pause between two streams is not
            // measured as jitter.
            m_previousReceiveTime = 0;
        }
        if (packetId == m_expected)
            OnExpectedFrame(frame, first, receiveTime);
        else
            OnUnexpectedFrame(frame, packetId, frameLength);
        offset += frameLength;
    }
}

void CAudioReceiveThread::OnExpectedFrame(const uint8_t* frame, bool firstOfDatagram, uint32_t receiveTime)
{
    // Frames of one datagram share its receive time, so just the first is measured. With 40 ms
    // packets, arrivals at 1000 and 1065 give 65 ms elapsed and a deviation of 25.
    if (firstOfDatagram && m_previousReceiveTime != 0) {
        const int32_t elapsed = std::abs(static_cast<int32_t>(receiveTime - m_previousReceiveTime));
        const auto deviation = static_cast<int16_t>(elapsed - m_packetTime);
        m_largestDeviation = std::max<uint16_t>(m_largestDeviation, static_cast<uint16_t>(std::abs(deviation)));
        if (m_automatic)
            AdaptJitter(deviation);
    }
    m_previousReceiveTime = receiveTime;
    // Frames are dropped here until the budget is used up: 60 ms would cost three frames of 20 ms.
    // A dropped frame still counts as received and moves the sequence on, or the next one would
    // look like a gap.
    if (m_dropBudgetMs > 0) {
        m_expected = static_cast<uint16_t>(m_expected + 1);
        m_owner.AddAudioPacketsReceived(1);
        Conceal();
        ++m_droppedFrames;
        m_dropBudgetMs -= m_frameTime;
        return;
    }
    Play(frame);
}

void CAudioReceiveThread::OnUnexpectedFrame(const uint8_t* frame, uint16_t packetId, int32_t available)
{
    // Arrival times around a reordering say nothing about spacing, so the next expected frame is
    // not measured.
    m_previousReceiveTime = 0;
    // Stored frames are released here, not when the gap closes. If 11 comes before 10, it is
    // stored; 10 is then played, and when 12 arrives, 11 is played first and 12 is the expected
    // one again.
    PlayStoredContinuation();
    if (packetId == m_expected) {
        Play(frame);
        return;
    }
    Print(DEBUG_LEVEL_DETAIL, m_clientIndex, "[%s]: Received packet ID %d but expected packet ID %d!", m_name, packetId,
          m_expected);
    // The distance is brought into the signed 16-bit range so that it survives the wrap of packet
    // IDs: expected 65534 and received 2 gives -65532, corrected to 4.
    int32_t gap = int32_t(packetId) - int32_t(m_expected);
    if (gap > 32768)
        gap -= 65536;
    else if (gap < -32768)
        gap += 65536;
    // A duplicate or a frame that comes too late; its place has already been played or given up.
    if (gap <= 0) {
        Print(DEBUG_LEVEL_ERROR, m_clientIndex,
              "[%s]: ERROR: Packet ID %d received which was already received or presumed to be lost! (%d)", m_name,
              packetId, gap);
        return;
    }
    if (gap <= m_depth) {
        m_store.Save(frame, size_t(available));
        return;
    }
    GiveUpGap(frame, packetId, available, gap);
}

// Reached when the gap exceeds the depth. Say 10 is expected, 12 and 13 are stored and 14 arrives
// at depth 3: the gap of 4 is counted lost, 14 is stored, and play restarts at 12. The
// continuation then plays 13 and 14, and taking those two off leaves 2 lost, which are 10 and 11.
void CAudioReceiveThread::GiveUpGap(const uint8_t* frame, uint16_t packetId, int32_t available, int32_t gap)
{
    // Called once for the whole gap, however many packets it spans.
    Conceal();
    m_owner.AddAudioPacketsLost(gap);
    Print(DEBUG_LEVEL_INFO, m_clientIndex, "[%s]: ERROR: Packet(s) assumed lost at packet ID %d!", m_name, m_expected);
    if (m_store.GetCount() == 0) {
        Play(frame);
        Print(DEBUG_LEVEL_INFO, m_clientIndex, "[%s]: Packet sequencing restarted at packet ID %d!", m_name, packetId);
    } else {
        m_store.Save(frame, size_t(available));
        if (const uint8_t* next = m_store.TakeNext(m_expected)) {
            const uint16_t nextId = COutOfSequencePacketStore::FramePacketId(next);
            Play(next);
            Print(DEBUG_LEVEL_INFO, m_clientIndex, "[%s]: Packet sequencing restarted at packet ID %d!", m_name, nextId);
        } else {
            Print(DEBUG_LEVEL_WARNING, m_clientIndex, "[%s]: Packet sequencing not restarted after packet ID %d????",
                  m_name, m_expected);
        }
    }
    // Frames that arrived early were counted lost with the gap.
    m_owner.AddAudioPacketsLost(-PlayStoredContinuation());
    Print(DEBUG_LEVEL_INFO, m_clientIndex, "[%s]: Cumulative Packets Received: %d, Cumulative Packets Lost %d!", m_name,
          m_owner.GetAudioPacketsReceived(), m_owner.GetAudioPacketsLost());
}

void CAudioReceiveThread::Play(const uint8_t* frame)
{
    // Taken from the frame's own ID, not from m_expected, because after a gap the two differ. The
    // cast wraps 65535 to 0.
    m_expected = static_cast<uint16_t>(COutOfSequencePacketStore::FramePacketId(frame) + 1);
    m_owner.AddAudioPacketsReceived(1);
    m_owner.DecodeFrame(frame);
}

// Each Play moves m_expected on, so the loop follows the sequence until the first ID that is not
// stored. The count lets GiveUpGap correct its losses.
int32_t CAudioReceiveThread::PlayStoredContinuation()
{
    int32_t played = 0;
    while (const uint8_t* stored = m_store.TakeById(m_expected)) {
        Play(stored);
        ++played;
    }
    return played;
}

// Passes null in place of a frame and leaves m_expected and the packet counters alone; callers
// adjust those themselves.
void CAudioReceiveThread::Conceal()
{
    m_owner.DecodeFrame(nullptr);
}

int32_t CAudioReceiveThread::ReceiveRingFillMs() const
{
    const CRingBuffer* ring = m_owner.GetReceiveRing();
    // 1600 bytes at 32 bytes per ms are 50 ms; without a ring the fill is 0.
    return ring ? ring->GetUsedBytes() / m_bytesPerMs : 0;
}

// Guards against a sender whose clock runs faster than the playback. The fill must exceed the
// threshold at kRateChecksBeforeDrop checks in a row before a budget is granted, so a short burst
// costs nothing. The count is not reset then, so each further check above the threshold renews the
// budget, while one at or below it clears both.
void CAudioReceiveThread::CheckRate()
{
    if (!m_rateTimer.IsExpired())
        return;
    const int32_t fill = ReceiveRingFillMs();
    const int32_t threshold = m_jitterSize + kRateMarginMs;
    if (fill > threshold) {
        if (++m_overThresholdCount >= kRateChecksBeforeDrop) {
            m_dropBudgetMs = kRateMarginMs;
            Print(DEBUG_LEVEL_DETAIL, m_clientIndex,
                  "[%s]: Dropping frame for rate stabilization ... Cumulation: %d ms, Threshold: %d ms", m_name, fill,
                  threshold);
        }
    } else {
        m_overThresholdCount = 0;
        m_dropBudgetMs = 0;
    }
    m_rateTimer.Start(kRateCheckMs);
}

void CAudioReceiveThread::ReleaseRingWhenFilled()
{
    CRingBuffer* ring = m_owner.GetReceiveRing();
    if (!ring || !ring->IsWaitingForPrefill())
        return;
    const int32_t fill = ReceiveRingFillMs();
    // The fill has to exceed the jitter size, not just reach it, before output may begin.
    if (fill <= m_jitterSize)
        return;
    ring->ClearPrefillWait();
    Print(DEBUG_LEVEL_DETAIL, m_clientIndex, "[%s]: Rx Audio buffer at %d ms capacity ... enabling for output", m_name, fill);
}

void CAudioReceiveThread::AdaptJitter(int16_t deviation)
{
    // Rounds up past the deviation to whole frames: 45 ms with 20 ms frames gives (2 + 1) * 20 =
    // 60. An exact 40 also gives 60.
    const auto need = static_cast<uint16_t>((std::abs(deviation) / m_frameTime + 1) * m_frameTime);
    m_peakNeed = std::max(m_peakNeed, need);
    if (need > m_nextJitterSize) {
        ++m_overCount;
        m_calmCount = 0;
    }
    if (++m_sampleCount < kWindowSamples)
        return;
    m_sampleCount = 0;
    if (m_overCount > 0) {
        m_calmCount = 0;
        // One to three samples over the size leave it unchanged but restart the count of calm
        // windows; four or more in one window raise it to the window's peak.
        if (m_overCount >= 4) {
            Print(DEBUG_LEVEL_DETAIL, m_clientIndex, "[%s]: Jitter Buffer Size Increased ... Current Size: %d, New Size: %d ",
                  m_name, m_nextJitterSize, m_peakNeed);
            m_nextJitterSize = m_peakNeed;
        }
        m_overCount = 0;
    } else if (++m_calmCount > 5) {
        m_calmCount = 0;
        // Shrinking takes six windows in a row without a sample over the size, and uses the peak
        // of the last one, since the peak is cleared after each window.
        if (m_peakNeed < m_nextJitterSize) {
            Print(DEBUG_LEVEL_DETAIL, m_clientIndex, "[%s]: Jitter Buffer Size Decreased ... Current Size: %d, New Size: %d ",
                  m_name, m_nextJitterSize, m_peakNeed);
            m_nextJitterSize = m_peakNeed;
        }
    }
    m_peakNeed = 0;
}

CAudioReceiveThread::Published CAudioReceiveThread::CurrentStatistics() const
{
    const CRingBuffer* ring = m_owner.GetReceiveRing();
    return {static_cast<uint16_t>(ring ? ring->GetUnderflowCount() : 0), m_largestDeviation, m_jitterSize, m_droppedFrames};
}

uint32_t CAudioReceiveThread::IdleWaitMs() const
{
    // Once the ring is empty and waiting for its next stream, and the figures last published are
    // the current ones, nothing changes until the next datagram: the wait has no deadline.
    uint32_t wait = CWakeWord::kForever;
    const CRingBuffer* ring = m_owner.GetReceiveRing();
    const bool ringSettled = !ring || (ring->IsWaitingForPrefill() && ring->GetUsedBytes() == 0);
    // A ring that has emptied still needs one more report, so that the fill last shown is 0.
    if (!ringSettled || m_reportedFillMs != 0)
        wait = std::min(wait, RemainingMs(m_levelTimer));
    // Publishing clears the largest deviation, so a published value other than 0 differs from the
    // current one and brings one more publication before the wait becomes unlimited.
    if (!m_publishedOnce || !(CurrentStatistics() == m_published))
        wait = std::min(wait, RemainingMs(m_statisticsTimer));
    return wait;
}

uint32_t CAudioReceiveThread::RemainingMs(const CIntervalTimer& timer)
{
    const uint32_t elapsed = timer.Elapsed();
    return elapsed >= timer.GetInterval() ? 0 : timer.GetInterval() - elapsed;
}

void CAudioReceiveThread::ReportLevels()
{
    CClientStatistics& statistics = GetClientStatistics();
    if (m_levelTimer.IsExpired()) {
        // Capped because the statistics take the fill as a single byte.
        m_reportedFillMs = std::min(ReceiveRingFillMs(), 255);
        statistics.SetReceiveBufferFill(m_clientIndex, static_cast<uint8_t>(m_reportedFillMs));
        m_levelTimer.Start(kLevelReportMs);
    }
    if (m_statisticsTimer.IsExpired()) {
        m_published = CurrentStatistics();
        m_publishedOnce = true;
        statistics.SetReceiveAudioStatistics(m_clientIndex, m_published.underflows, m_published.largestDeviation,
                                             m_published.jitterSize, m_published.droppedFrames);
        // The deviation is the peak of one statistics interval, while the dropped frames add up
        // over the stream.
        m_largestDeviation = 0;
        m_statisticsTimer.Start(kStatisticsMs);
    }
}
