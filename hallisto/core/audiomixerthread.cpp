#include "hallisto/core/audiomixerthread.h"

#include "common/debugids.h"
#include "common/deferreddebuglines.h"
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

// The sample loops are also made for AVX2 and the variant chosen when the program loads. Not under
// a sanitizer: the choice runs before the sanitizer's run time is set up.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
#define SAMPLE_LOOP
#else
#define SAMPLE_LOOP __attribute__((target_clones("avx2", "default")))
#endif

/** A talker gain at or below this is no gain at all. */
constexpr int kNoTalkerGain = -4;
/** Gain steps beyond this many bits would shift a sample out of any meaning (and out of range). */
constexpr int kMaxShift = 15;

/**
 * acc += in shifted by step (acc -= with Sign -1). The sums wrap instead of overflowing, so that
 * a sum taken apart again is exact; only absurd gains on many loud sources reach 32 bits.
 * Inlined into each variant of the functions below: clang takes no variants of a template.
 */
template <int Sign>
[[gnu::always_inline]] inline void AddShiftedLoop(int32_t* __restrict accumulator, const int16_t* __restrict input,
                                                  int samples, int step)
{
    auto add = [](int32_t a, int32_t b) {
        return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(Sign * b));
    };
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

SAMPLE_LOOP void AddShifted(int32_t* __restrict accumulator, const int16_t* __restrict input, int samples, int step)
{
    AddShiftedLoop<1>(accumulator, input, samples, step);
}

SAMPLE_LOOP void SubtractShifted(int32_t* __restrict accumulator, const int16_t* __restrict input, int samples, int step)
{
    AddShiftedLoop<-1>(accumulator, input, samples, step);
}

/** Calls f(bit) for each set bit in ascending order, a 64-bit word at a time. */
template <typename F>
void ForEachSetBit(const CBitSet& set, int limit, F&& f)
{
    const uint8_t* bytes = set.GetBytes();
    const int byteCount = std::min<int>(set.GetByteCount(), (limit + 7) / 8);
    for (int at = 0; at < byteCount; at += 8) {
        uint64_t word = 0;
        std::memcpy(&word, bytes + at, size_t(std::min(8, byteCount - at)));
        while (word != 0) {
            const int bit = at * 8 + __builtin_ctzll(word);
            if (bit >= limit)
                return;
            f(bit);
            word &= word - 1;
        }
    }
}

/**
 * output = accumulator shifted by step and clipped to 16 bits; the accumulator is cleared. Returns
 * the clipped samples. A left shift is clipped before it is made, so it cannot overflow.
 */
SAMPLE_LOOP uint32_t ShiftAndClip(int32_t* __restrict accumulator, int16_t* __restrict output, int samples, int step)
{
    // Written so that the compiler vectorises each loop: no branches, a plain integer count.
    int32_t clipped = 0;
    if (step > 0) {
        step = std::min(step, kMaxShift);
        const int32_t high = 32767 >> step;
        const int32_t low = -(32768 >> step);
        const int32_t lowBits = (1 << step) - 1;
        for (int i = 0; i < samples; ++i) {
            const int32_t value = accumulator[i];
            const int32_t over = int32_t(value > high);
            // Clipped before the shift; a clipped positive value then gets the low bits of 32767.
            const int32_t limited = (std::clamp(value, low, high) << step) | (over * lowBits);
            clipped += over + int32_t(value < low);
            output[i] = static_cast<int16_t>(limited);
            accumulator[i] = 0;
        }
        return uint32_t(clipped);
    }
    const int right = std::min(-step, 31);
    for (int i = 0; i < samples; ++i) {
        const int32_t value = accumulator[i] >> right;
        const int32_t limited = std::clamp(value, -32768, 32767);
        clipped += int32_t(limited != value);
        output[i] = static_cast<int16_t>(limited);
        accumulator[i] = 0;
    }
    return uint32_t(clipped);
}

float LevelDb(uint32_t level)
{
    return level == 0 ? -100.0f : static_cast<float>(20.0 * std::log10(static_cast<double>(level) / 32768.0));
}

} // namespace

/** The sources one listener hears this cycle, each with its gain step, in ascending order. */
struct SourceList {
    int count = 0;
    uint16_t sources[CAudioMixerThread::kClients];
    int8_t steps[CAudioMixerThread::kClients];
};

/** A listener's sum of sources, kept for the listeners after it in the same cycle. */
struct KeptSum {
    bool valid = false;
    uint32_t lastUse = 0;
    SourceList list;
    int32_t sum[CAudioMixerThread::kMaxFrameSamples];
};

struct CAudioMixerThread::Frames {
    int16_t input[kClients][kMaxFrameSamples];
    uint16_t inputBytes[kClients];
    int32_t inputGainStep[kClients];
    int32_t accumulator[kMaxFrameSamples];
    int16_t output[kMaxFrameSamples];
    SourceList list;
    SourceList removed;
    SourceList added;
    KeptSum kept[kKeptSums];
    uint32_t uses = 0;
};

CAudioMixerThread::CAudioMixerThread()
    : CThread("Audio Mixer Thread")
    , m_frames(std::make_unique<Frames>())
    , m_deferredLines(std::make_unique<CDeferredDebugLines>())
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
    m_deferredLines->Flush();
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
    m_deferredLines->Flush();
    Log::Info("[-]: Audio Mix Thread stopped.");
}

void CAudioMixerThread::BeginRun()
{
    Frames& frames = *m_frames;
    std::memset(frames.input, 0, sizeof frames.input);
    std::memset(frames.inputBytes, 0, sizeof frames.inputBytes);
    std::memset(frames.accumulator, 0, sizeof frames.accumulator);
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
    // Whatever prints during the cycle (here, in the rings, in the sound list) is written out by
    // the application thread: the cycle never waits on the log file or the lock that guards it.
    const CScopedDebugLineSink deferred(*m_deferredLines);
    if (!AcquireControlMutex()) {
        Log::Error("[-]: Unable to acquire access to proceed with Audio Mix Thread.");
        return false;
    }
    const uint64_t acquired = MonotonicMicroseconds();
    MixerCycleFigures figures;
    uint32_t clipped = 0;
    for (KeptSum& kept : m_frames->kept)
        kept.valid = false;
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
    const SourceList& list = ListSources(port);
    figures.outputMixes = static_cast<uint16_t>(figures.outputMixes + list.count);
    if (list.count >= kReuseFromSources)
        SumReusingKeptSums();
    else
        SumSources(list, 1);
    const bool sound = GetMixerSourceList().MixFirstSourceFor(listener, frames.accumulator, m_frameSamples);
    return list.count > 0 || sound;
}

const SourceList& CAudioMixerThread::ListSources(const CClientPort& port)
{
    Frames& frames = *m_frames;
    SourceList& list = frames.list;
    list.count = 0;
    const CBitSet& sources = port.GetMixerSources();
    // Most listeners hear nobody most of the time; the set knows it without a scan.
    if (sources.IsEmpty())
        return list;
    ForEachSetBit(sources, kClients, [&](int source) {
        if (frames.inputBytes[source] == 0)
            return;
        const int talkerGain = port.GetTalkerGain(source);
        const int step = frames.inputGainStep[source] + (talkerGain <= kNoTalkerGain ? 0 : talkerGain);
        list.sources[list.count] = static_cast<uint16_t>(source);
        list.steps[list.count] = static_cast<int8_t>(std::clamp(step, -kMaxShift, kMaxShift));
        ++list.count;
    });
    return list;
}

void CAudioMixerThread::SumSources(const SourceList& list, int sign)
{
    Frames& frames = *m_frames;
    for (int i = 0; i < list.count; ++i) {
        const uint16_t source = list.sources[i];
        const int samples = frames.inputBytes[source] / 2;
        if (sign > 0)
            AddShifted(frames.accumulator, frames.input[source], samples, list.steps[i]);
        else
            SubtractShifted(frames.accumulator, frames.input[source], samples, list.steps[i]);
    }
}

namespace {

bool IsSameList(const SourceList& a, const SourceList& b)
{
    return a.count == b.count && std::memcmp(a.sources, b.sources, sizeof(uint16_t) * size_t(a.count)) == 0 &&
           std::memcmp(a.steps, b.steps, size_t(a.count)) == 0;
}

/**
 * The sources in `from` but not in `to` (or with another step) go to `removed`, those in `to` but
 * not in `from` to `added`; false once there are more than `limit` in all.
 */
bool DiffLists(const SourceList& from, const SourceList& to, int limit, SourceList& removed, SourceList& added)
{
    removed.count = added.count = 0;
    int i = 0;
    int j = 0;
    auto take = [&](SourceList& into, const SourceList& list, int at) {
        into.sources[into.count] = list.sources[at];
        into.steps[into.count] = list.steps[at];
        ++into.count;
        return removed.count + added.count <= limit;
    };
    while (i < from.count || j < to.count) {
        if (j == to.count || (i < from.count && from.sources[i] < to.sources[j])) {
            if (!take(removed, from, i++))
                return false;
        } else if (i == from.count || to.sources[j] < from.sources[i]) {
            if (!take(added, to, j++))
                return false;
        } else {
            if (from.steps[i] != to.steps[j] && (!take(removed, from, i) || !take(added, to, j)))
                return false;
            ++i;
            ++j;
        }
    }
    return true;
}

} // namespace

void CAudioMixerThread::SumReusingKeptSums()
{
    // Listeners of one party line hear nearly the same sources: a kept sum with a few sources
    // taken out or added costs a few frames instead of one per source. Integer sums make it exact.
    Frames& frames = *m_frames;
    const SourceList& list = frames.list;
    KeptSum* best = nullptr;
    int bestDifference = list.count / 2;
    for (KeptSum& kept : frames.kept) {
        if (!kept.valid || std::abs(kept.list.count - list.count) >= bestDifference)
            continue;
        if (IsSameList(kept.list, list)) {
            std::memcpy(frames.accumulator, kept.sum, sizeof(int32_t) * size_t(m_frameSamples));
            kept.lastUse = ++frames.uses;
            return;
        }
        if (DiffLists(kept.list, list, bestDifference - 1, frames.removed, frames.added)) {
            best = &kept;
            bestDifference = frames.removed.count + frames.added.count;
        }
    }
    if (best) {
        DiffLists(best->list, list, bestDifference, frames.removed, frames.added);
        std::memcpy(frames.accumulator, best->sum, sizeof(int32_t) * size_t(m_frameSamples));
        SumSources(frames.removed, -1);
        SumSources(frames.added, 1);
        best->lastUse = ++frames.uses;
    } else {
        SumSources(list, 1);
    }
    // Kept in place of the sum unused the longest.
    KeptSum* slot = &frames.kept[0];
    for (KeptSum& kept : frames.kept)
        if (!kept.valid || (slot->valid && kept.lastUse < slot->lastUse))
            slot = &kept;
    slot->valid = true;
    slot->lastUse = ++frames.uses;
    slot->list.count = list.count;
    std::memcpy(slot->list.sources, list.sources, sizeof(uint16_t) * size_t(list.count));
    std::memcpy(slot->list.steps, list.steps, size_t(list.count));
    std::memcpy(slot->sum, frames.accumulator, sizeof(int32_t) * size_t(m_frameSamples));
}

uint32_t CAudioMixerThread::WriteOutput(CClientPort& port, uint16_t listener)
{
    Frames& frames = *m_frames;
    const uint32_t clipped = ShiftAndClip(frames.accumulator, frames.output, m_frameSamples, port.GetOutputGainStep());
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
    const CScopedDebugLineSink deferred(*m_deferredLines);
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
