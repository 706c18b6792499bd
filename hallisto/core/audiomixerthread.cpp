#include "hallisto/core/audiomixerthread.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/ringbuffer.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/audioperformancestatistics.h"
#include "hallisto/core/clientport.h"
#include "hallisto/core/clientstatistics.h"
#include "hallisto/core/controlmutex.h"
#include "hallisto/core/prerecordedaudiosource.h"
#include "hallisto/core/prerecordedaudiosourcelist.h"
#include "platform/clock.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_AUDIO_MIXER>;

/** A talker gain at or below this is no gain at all. */
constexpr int kNoTalkerGain = -4;
/** Gain steps beyond this many bits would shift a sample out of any meaning (and out of range). */
constexpr int kMaxShift = 15;

/**
 * acc += in shifted by step. The sums wrap instead of overflowing: only absurd gains on many loud
 * sources reach the limits of 32 bits.
 */
void AddShifted(int32_t* __restrict accumulator, const int16_t* __restrict input, int samples, int step)
{
    step = std::clamp(step, -kMaxShift, kMaxShift);
    auto add = [](int32_t a, int32_t b) { return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b)); };
    if (step == 0) {
        for (int i = 0; i < samples; ++i)
            accumulator[i] = add(accumulator[i], input[i]);
    } else if (step > 0) {
        for (int i = 0; i < samples; ++i)
            accumulator[i] = add(accumulator[i], static_cast<int32_t>(input[i]) << step);
    } else {
        const int right = -step;
        for (int i = 0; i < samples; ++i)
            accumulator[i] = add(accumulator[i], static_cast<int32_t>(input[i]) >> right);
    }
}

float LevelDb(uint32_t level)
{
    return level == 0 ? -100.0f : static_cast<float>(20.0 * std::log10(static_cast<double>(level) / 32768.0));
}

} // namespace

struct CAudioMixerThread::Frames {
    int16_t input[kClients][kMaxFrameSamples];
    uint16_t inputBytes[kClients];
    int32_t inputGainStep[kClients];
    int32_t accumulator[kMaxFrameSamples];
    int16_t output[kMaxFrameSamples];
};

CAudioMixerThread::CAudioMixerThread()
    : CThread("Audio Mixer Thread")
    , m_frames(std::make_unique<Frames>())
    , m_levels(std::make_unique<std::array<AudioLevelHistory, kClients>>())
{
}

CAudioMixerThread::~CAudioMixerThread() = default;

bool CAudioMixerThread::AcquireControlMutex()
{
    return GetAudioMixControlMutex().Acquire();
}

void CAudioMixerThread::ReleaseControlMutex()
{
    GetAudioMixControlMutex().Release();
}

void CAudioMixerThread::ReportPerformanceStatistics()
{
    GetAudioPerformanceStatistics().Report();
}

void CAudioMixerThread::Thread()
{
    BeginRun();
    while (!IsStopRequested()) {
        if (!RunCycle()) {
            // The grid is kept: the cycles that follow catch up.
            SleepMs(1);
            continue;
        }
        WaitForNextCycle();
    }
    Log::Info("[-]: Audio Mix Thread stopped.");
}

void CAudioMixerThread::BeginRun()
{
    std::memset(m_frames.get(), 0, sizeof(Frames));
    const CConfigurationData* configuration = GetConfigurationData();
    const int rate = configuration ? configuration->GetSystemOptions().audioMixSampleRate : 16000;
    m_frameSamples = std::clamp(rate / 200, 1, kMaxFrameSamples);
    m_frameBytes = m_frameSamples * 2;
    CPreRecordedAudioSource::SetTargetSampleRate(rate);
    m_scheduledStart = MonotonicMs64();
}

bool CAudioMixerThread::RunCycle()
{
    const uint64_t start = MonotonicMicroseconds();
    if (!AcquireControlMutex()) {
        Log::Error("[-]: Unable to acquire access to proceed with Audio Mix Thread.");
        return false;
    }
    const uint64_t acquired = MonotonicMicroseconds();
    MixerCycleFigures figures;
    uint32_t clipped = 0;
    TransferInputs(figures);
    MixOutputs(figures, clipped);
    GetMixerSourceList().RemoveFinishedSources();
    ReleaseControlMutex();
    const uint64_t end = MonotonicMicroseconds();

    AudioPerformanceStatistics& statistics = GetAudioPerformanceStatistics();
    if (statistics.IsMixerMonitoringOn()) {
        figures.runTime = end - start;
        figures.mutexTime = acquired - start;
        statistics.RecordCycle(figures);
    }
    if (clipped != 0)
        Log::Info("Clipping occured on %d samples during mix cycle time of %d ms!", clipped, kCycleMs);
    return true;
}

void CAudioMixerThread::TransferInputs(MixerCycleFigures& figures)
{
    Frames& frames = *m_frames;
    for (int client = 0; client < kClients; ++client) {
        frames.inputBytes[client] = 0;
        CClientPort* port = GetClientPort(client);
        CRingBuffer* ring = port ? port->GetReceiveRing() : nullptr;
        if (!ring || !port->IsLoggedIn() || ring->IsWaitingForPrefill())
            continue;
        int32_t length = m_frameBytes;
        ring->Read(frames.input[client], length);
        frames.inputBytes[client] = static_cast<uint16_t>(length);
        frames.inputGainStep[client] = port->GetInputGainStep();
        ++figures.inputTransfers;
        if ((*m_levels)[client].metering.load(std::memory_order_acquire) && length >= 2)
            RecordLevel(client, length / 2);
    }
}

void CAudioMixerThread::MixOutputs(MixerCycleFigures& figures, uint32_t& clipped)
{
    for (int listener = 0; listener < kClients; ++listener) {
        CClientPort* port = GetClientPort(listener);
        if (!port || !port->IsConnected() || !port->GetSendRing())
            continue;
        if (Accumulate(*port, static_cast<uint16_t>(listener), figures)) {
            clipped += WriteOutput(*port, static_cast<uint16_t>(listener));
            ++figures.outputTransfers;
        } else if (!port->GetSendRing()->IsWaitingForPrefill()) {
            // The send thread plays out what is left, then tells the client with an Audio Stop.
            port->GetSendRing()->StartDrain();
        }
    }
}

bool CAudioMixerThread::Accumulate(CClientPort& port, uint16_t listener, MixerCycleFigures& figures)
{
    Frames& frames = *m_frames;
    bool added = false;
    const CBitSet& sources = port.GetMixerSources();
    for (int16_t source = -1; sources.NextSet(source) >= 0;) {
        if (source >= kClients)
            break;
        const int samples = frames.inputBytes[source] / 2;
        if (samples == 0)
            continue;
        const int talkerGain = port.GetTalkerGain(source);
        const int step = frames.inputGainStep[source] + (talkerGain <= kNoTalkerGain ? 0 : talkerGain);
        AddShifted(frames.accumulator, frames.input[source], samples, step);
        ++figures.outputMixes;
        added = true;
    }
    if (GetMixerSourceList().MixFirstSourceFor(listener, frames.accumulator, m_frameSamples))
        added = true;
    return added;
}

uint32_t CAudioMixerThread::WriteOutput(CClientPort& port, uint16_t listener)
{
    Frames& frames = *m_frames;
    const int step = std::clamp<int>(port.GetOutputGainStep(), -31, 31);
    uint32_t clipped = 0;
    for (int i = 0; i < m_frameSamples; ++i) {
        const int64_t value = step >= 0 ? int64_t(frames.accumulator[i]) << step : int64_t(frames.accumulator[i] >> -step);
        const int64_t limited = std::clamp<int64_t>(value, -32768, 32767);
        clipped += limited != value ? 1 : 0;
        frames.output[i] = static_cast<int16_t>(limited);
        frames.accumulator[i] = 0;
    }
    if (clipped != 0)
        GetClientStatistics().AddClipCount(listener, clipped);
    CRingBuffer* ring = port.GetSendRing();
    ring->ClearPrefillWait();
    ring->Write(frames.output, m_frameBytes);
    return clipped;
}

void CAudioMixerThread::RecordLevel(int client, int samples)
{
    const int16_t* input = m_frames->input[client];
    uint32_t sum = 0;
    uint32_t peak = 0;
    for (int i = 0; i < samples; ++i) {
        const uint32_t magnitude = static_cast<uint32_t>(std::abs(static_cast<int32_t>(input[i])));
        sum += magnitude;
        peak = std::max(peak, magnitude);
    }
    const uint32_t mean = sum / static_cast<uint32_t>(samples);
    AudioLevelHistory& history = (*m_levels)[client];
    const uint16_t next = static_cast<uint16_t>((history.writeIndex.load(std::memory_order_relaxed) + 1) % AudioLevelHistory::kEntries);
    if (next == history.readIndex.load(std::memory_order_acquire)) {
        // Nobody has read for 200 cycles: metering stops until a reader asks again.
        for (auto& entry : history.entries)
            entry.store(0, std::memory_order_relaxed);
        history.writeIndex.store(0, std::memory_order_relaxed);
        history.readIndex.store(0, std::memory_order_relaxed);
        history.metering.store(0, std::memory_order_release);
        return;
    }
    history.entries[next].store(mean | (peak << 16), std::memory_order_relaxed);
    history.writeIndex.store(next, std::memory_order_release);
}

bool CAudioMixerThread::GetSignalLevel(int client, uint32_t periodMs, float& averageDb, float& peakDb)
{
    if (client < 0 || client >= kClients)
        return false;
    AudioLevelHistory& history = (*m_levels)[client];
    if (!history.metering.load(std::memory_order_acquire)) {
        history.metering.store(1, std::memory_order_release);
        return false;
    }
    // A period shorter than one cycle holds no whole entry.
    const int wanted = static_cast<int>(periodMs / kCycleMs);
    if (wanted == 0)
        return false;
    uint16_t read = history.readIndex.load(std::memory_order_relaxed);
    int available = int(history.writeIndex.load(std::memory_order_acquire)) - int(read);
    if (available < 0)
        available += AudioLevelHistory::kEntries;
    if (available < wanted)
        return false;
    uint32_t sum = 0;
    uint32_t peak = 0;
    for (int i = 0; i < wanted; ++i) {
        read = static_cast<uint16_t>((read + 1) % AudioLevelHistory::kEntries);
        const uint32_t entry = history.entries[read].load(std::memory_order_relaxed);
        sum += entry & 0xFFFF;
        peak = std::max(peak, entry >> 16);
    }
    history.readIndex.store(read, std::memory_order_release);
    averageDb = LevelDb(sum / static_cast<uint32_t>(wanted));
    peakDb = LevelDb(peak);
    return true;
}

void CAudioMixerThread::WaitForNextCycle()
{
    const uint64_t next = m_scheduledStart + kCycleMs;
    const uint64_t before = MonotonicMs64();
    uint64_t now = before;
    if (now < next) {
        SleepUntilMs(next);
        now = MonotonicMs64();
        if (now > next + 1)
            Log::Detail("WARNING: Scheduled start time for next mix cycle missed ... Time differential: %d ms",
                        static_cast<int32_t>(now - next));
    } else if (now > next) {
        Log::Detail("WARNING: Scheduled start time for next mix cycle already missed ... Time differential: %d ms",
                    static_cast<int32_t>(now - next));
    }
    // The grid stays: late cycles do not move it, so after a stall the cycles run back to back.
    m_scheduledStart = next;
    AudioPerformanceStatistics& statistics = GetAudioPerformanceStatistics();
    if (statistics.IsMixerMonitoringOn())
        statistics.RecordStart(static_cast<uint16_t>(now - next), static_cast<uint16_t>(now - before));
}

CAudioMixerThread& GetAudioMixerThread()
{
    static CAudioMixerThread thread;
    return thread;
}

bool GetClientAudioSignalLevel(int client, uint32_t periodMs, float& averageDb, float& peakDb)
{
    return GetAudioMixerThread().GetSignalLevel(client, periodMs, averageDb, peakDb);
}
