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
#define SAMPLE_LOOP __attribute__((target_clones("arch=x86-64-v4", "avx2", "default")))
#endif

/** A talker gain at or below this is no gain at all. */
constexpr int kNoTalkerGain = -4;
/** Gain steps beyond this many bits would shift a sample out of any meaning (and out of range). */
constexpr int kMaxShift = 15;

/** A gain step as two shifts, (sample << left) >> right, so that one loop without branches serves every step. */
struct Shift {
    int32_t left;
    int32_t right;
};

Shift SourceShift(int step)
{
    return {std::max(step, 0), std::max(-step, 0)};
}

/**
 * The listener's output step with its clipping: clamp(sum >> right, low, high) << left, and a
 * clipped positive sum gets the low bits of 32767. A left shift is clipped before it is made, so
 * it cannot overflow.
 */
struct OutputShift {
    int32_t right;
    int32_t left;
    int32_t low;
    int32_t high;
    int32_t lowBits;
};

OutputShift MakeOutputShift(int step)
{
    if (step > 0) {
        step = std::min(step, kMaxShift);
        return {0, step, -(32768 >> step), 32767 >> step, (1 << step) - 1};
    }
    return {std::min(-step, 31), 0, -32768, 32767, 0};
}

/**
 * The sums wrap instead of overflowing, so that a sum taken apart again is exact; only absurd
 * gains on many loud sources reach 32 bits.
 */
[[gnu::always_inline]] inline int32_t Wrapped(int32_t a, int32_t b)
{
    return static_cast<int32_t>(static_cast<uint32_t>(a) + static_cast<uint32_t>(b));
}

[[gnu::always_inline]] inline int32_t Shifted(int16_t sample, Shift shift)
{
    return (static_cast<int32_t>(sample) << shift.left) >> shift.right;
}

// The loops are inline templates, made into each variant of the functions below that call them
// (clang takes no variants of a template). Written so that the compiler vectorises them: no
// branches, a plain integer count.

enum class Into { Load, Add, Subtract };

/** acc = in shifted (Load), acc += in shifted (Add) or acc -= in shifted (Subtract). */
template <Into How>
[[gnu::always_inline]] inline void SumLoop(int32_t* __restrict accumulator, const int16_t* __restrict input, int samples,
                                           Shift shift)
{
    for (int i = 0; i < samples; ++i) {
        const int32_t value = Shifted(input[i], shift);
        if constexpr (How == Into::Load)
            accumulator[i] = value;
        else
            accumulator[i] = Wrapped(accumulator[i], How == Into::Add ? value : -value);
    }
}

/** output = value(i) shifted by the output step and clipped to 16 bits; the clipped samples. */
template <typename Value>
[[gnu::always_inline]] inline uint32_t ClipLoop(int16_t* __restrict output, int samples, OutputShift shift, Value value)
{
    // Most frames clip nothing: the plain shift, with the range of the sums, is exact for them.
    int32_t lowest = shift.low;
    int32_t highest = shift.high;
    for (int i = 0; i < samples; ++i) {
        const int32_t sum = value(i) >> shift.right;
        lowest = std::min(lowest, sum);
        highest = std::max(highest, sum);
        output[i] = static_cast<int16_t>(sum << shift.left);
    }
    if (lowest == shift.low && highest == shift.high)
        return 0;
    int32_t clipped = 0;
    for (int i = 0; i < samples; ++i) {
        const int32_t sum = value(i) >> shift.right;
        const int32_t over = int32_t(sum > shift.high);
        clipped += over + int32_t(sum < shift.low);
        output[i] = static_cast<int16_t>((std::clamp(sum, shift.low, shift.high) << shift.left) | (over * shift.lowBits));
    }
    return uint32_t(clipped);
}

SAMPLE_LOOP void LoadShifted(int32_t* __restrict accumulator, const int16_t* __restrict input, int samples, Shift shift)
{
    SumLoop<Into::Load>(accumulator, input, samples, shift);
}

SAMPLE_LOOP void AddShifted(int32_t* __restrict accumulator, const int16_t* __restrict input, int samples, Shift shift)
{
    SumLoop<Into::Add>(accumulator, input, samples, shift);
}

SAMPLE_LOOP void SubtractShifted(int32_t* __restrict accumulator, const int16_t* __restrict input, int samples, Shift shift)
{
    SumLoop<Into::Subtract>(accumulator, input, samples, shift);
}

/** The accumulator's sum as output. */
SAMPLE_LOOP uint32_t ClipSum(const int32_t* __restrict accumulator, int16_t* __restrict output, int samples,
                             OutputShift shift)
{
    return ClipLoop(output, samples, shift, [&](int i) { return accumulator[i]; });
}

/** The accumulator's sum with one more source as output, in one pass. */
SAMPLE_LOOP uint32_t ClipSumWithSource(const int32_t* __restrict accumulator, const int16_t* __restrict input,
                                       Shift inputShift, int16_t* __restrict output, int samples, OutputShift shift)
{
    return ClipLoop(output, samples, shift,
                    [&](int i) { return Wrapped(accumulator[i], Shifted(input[i], inputShift)); });
}

/** A lone source as output. */
SAMPLE_LOOP uint32_t ClipSource(const int16_t* __restrict input, Shift inputShift, int16_t* __restrict output, int samples,
                                OutputShift shift)
{
    return ClipLoop(output, samples, shift, [&](int i) { return Shifted(input[i], inputShift); });
}

/** Calls f(bit) for each set bit in ascending order, a 64-bit word at a time. */
template <typename F>
void ForEachSetBit(const CBitSet& set, int limit, F&& f)
{
    const uint8_t* bytes = set.GetBytes();
    const int byteCount = std::min<int>(set.GetByteCount(), (limit + 7) / 8);
    for (int at = 0; at < byteCount; at += 8) {
        uint64_t word = 0;
        if (byteCount - at >= 8)
            std::memcpy(&word, bytes + at, 8);
        else
            for (int i = byteCount - at - 1; i >= 0; --i)
                word = word << 8 | bytes[at + i];
        while (word != 0) {
            const int bit = at * 8 + __builtin_ctzll(word);
            if (bit >= limit)
                return;
            f(bit);
            word &= word - 1;
        }
    }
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
    alignas(64) int32_t sum[CAudioMixerThread::kMaxFrameSamples];
};

/** A client whose ring the cycle reads or writes, found in the pass that precedes the work. */
struct RingUser {
    CClientPort* port;
    CRingBuffer* ring;
    uint16_t client;
};

namespace {

/** How many clients ahead of its use a ring's head and its bytes are asked for. */
constexpr int kRingHeadAhead = 8;
constexpr int kRingBytesAhead = 4;

[[gnu::always_inline]] inline void PrefetchObject(const void* object)
{
    __builtin_prefetch(object);
    __builtin_prefetch(static_cast<const uint8_t*>(object) + 64);
}

} // namespace

struct CAudioMixerThread::Frames {
    // Rows padded to whole cache lines, so that the wide loads of a frame start on one.
    static constexpr int kRowSamples = (kMaxFrameSamples + 31) / 32 * 32;

    alignas(64) int16_t input[kClients][kRowSamples];
    uint16_t inputBytes[kClients];
    int32_t inputGainStep[kClients];
    alignas(64) int32_t accumulator[kMaxFrameSamples];
    alignas(64) int16_t output[kMaxFrameSamples];
    RingUser users[kClients];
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
    // The ports are looked at in a pass of their own, whose loads do not wait on each other; the
    // rings are then asked for ahead of their turn. A cycle is otherwise a chain of cache misses.
    int count = 0;
    for (int client = 0; client < kClients; ++client) {
        frames.inputBytes[client] = 0;
        CClientPort* port = GetClientPort(client);
        CRingBuffer* ring = port ? port->GetReceiveRing() : nullptr;
        if (ring && port->IsLoggedIn())
            frames.users[count++] = {port, ring, static_cast<uint16_t>(client)};
    }
    for (int i = 0; i < count; ++i) {
        if (i + kRingHeadAhead < count)
            PrefetchObject(frames.users[i + kRingHeadAhead].ring);
        if (i + kRingBytesAhead < count)
            frames.users[i + kRingBytesAhead].ring->PrefetchRead(m_frameBytes);
        const RingUser& user = frames.users[i];
        if (user.ring->IsWaitingForPrefill())
            continue;
        int32_t length = m_frameBytes;
        user.ring->Read(frames.input[user.client], length);
        frames.inputBytes[user.client] = static_cast<uint16_t>(length);
        frames.inputGainStep[user.client] = user.port->GetInputGainStep();
        ++figures.inputTransfers;
        if ((*m_levels)[user.client].metering.load(std::memory_order_acquire) && length >= 2)
            RecordLevel(user.client, length / 2);
    }
}

void CAudioMixerThread::MixOutputs(MixerCycleFigures& figures, uint32_t& clipped)
{
    Frames& frames = *m_frames;
    CPreRecordedAudioSourceList& sounds = GetMixerSourceList();
    // While no sound plays, the last source of a listener goes straight into its output.
    const bool soundsListed = sounds.GetCount() != 0;
    int count = 0;
    for (int listener = 0; listener < kClients; ++listener) {
        CClientPort* port = GetClientPort(listener);
        CRingBuffer* ring = port ? port->GetSendRing() : nullptr;
        if (ring && port->IsConnected())
            frames.users[count++] = {port, ring, static_cast<uint16_t>(listener)};
    }
    for (int i = 0; i < count; ++i) {
        if (i + kRingHeadAhead < count) {
            PrefetchObject(frames.users[i + kRingHeadAhead].ring);
            PrefetchObject(&frames.users[i + kRingHeadAhead].port->GetMixerSources());
        }
        if (i + kRingBytesAhead < count) {
            frames.users[i + kRingBytesAhead].ring->PrefetchWrite(m_frameBytes);
            __builtin_prefetch(frames.users[i + kRingBytesAhead].port->GetMixerSources().GetBytes());
        }
        CClientPort* port = frames.users[i].port;
        const int listener = frames.users[i].client;
        const SourceList& list = ListSources(*port);
        figures.outputMixes = static_cast<uint16_t>(figures.outputMixes + list.count);
        const OutputShift shift = MakeOutputShift(port->GetOutputGainStep());
        const int32_t* sum = frames.accumulator;
        bool written = false;
        if (list.count >= kReuseFromSources || soundsListed) {
            if (list.count >= kReuseFromSources)
                sum = SumReusingKeptSums();
            else
                SumSources(list, list.count, frames.accumulator);
            if (soundsListed) {
                if (sum != frames.accumulator)
                    std::memcpy(frames.accumulator, sum, sizeof(int32_t) * size_t(m_frameSamples));
                sum = frames.accumulator;
                written = sounds.MixFirstSourceFor(static_cast<uint16_t>(listener), frames.accumulator, m_frameSamples);
            }
            if (written || list.count > 0) {
                clipped += WriteOutput(*port, static_cast<uint16_t>(listener), [&](int16_t* output, int at, int samples) {
                    return ClipSum(sum + at, output, samples, shift);
                });
                written = true;
            }
        } else if (list.count > 0) {
            // The sources before the last are summed; the last is added as the output is made.
            const uint16_t last = list.sources[list.count - 1];
            const Shift lastShift = SourceShift(list.steps[list.count - 1]);
            const bool lastWhole = frames.inputBytes[last] == m_frameBytes;
            const int summed = lastWhole ? list.count - 1 : list.count;
            if (summed > 0)
                SumSources(list, summed, frames.accumulator);
            clipped += WriteOutput(*port, static_cast<uint16_t>(listener), [&](int16_t* output, int at, int samples) {
                if (summed == 0)
                    return ClipSource(frames.input[last] + at, lastShift, output, samples, shift);
                if (lastWhole)
                    return ClipSumWithSource(sum + at, frames.input[last] + at, lastShift, output, samples, shift);
                return ClipSum(sum + at, output, samples, shift);
            });
            written = true;
        }
        if (written) {
            ++figures.outputTransfers;
        } else if (!port->GetSendRing()->IsWaitingForPrefill()) {
            // The send thread plays out what is left, then tells the client with an Audio Stop.
            port->GetSendRing()->StartDrain();
        }
    }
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

void CAudioMixerThread::SumSources(const SourceList& list, int count, int32_t* sum)
{
    Frames& frames = *m_frames;
    int i = 0;
    if (count > 0 && frames.inputBytes[list.sources[0]] == m_frameBytes) {
        LoadShifted(sum, frames.input[list.sources[0]], m_frameSamples, SourceShift(list.steps[0]));
        i = 1;
    } else {
        // A short first frame leaves the rest of the sum at 0.
        std::memset(sum, 0, sizeof(int32_t) * size_t(m_frameSamples));
    }
    for (; i < count; ++i)
        AddShifted(sum, frames.input[list.sources[i]], frames.inputBytes[list.sources[i]] / 2, SourceShift(list.steps[i]));
}

void CAudioMixerThread::ChangeSources(const SourceList& list, int sign, int32_t* sum)
{
    Frames& frames = *m_frames;
    for (int i = 0; i < list.count; ++i) {
        const uint16_t source = list.sources[i];
        const int samples = frames.inputBytes[source] / 2;
        if (sign > 0)
            AddShifted(sum, frames.input[source], samples, SourceShift(list.steps[i]));
        else
            SubtractShifted(sum, frames.input[source], samples, SourceShift(list.steps[i]));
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

const int32_t* CAudioMixerThread::SumReusingKeptSums()
{
    // Listeners of one party line hear nearly the same sources: a kept sum with a few sources
    // taken out or added costs a few frames instead of one per source. Integer sums make it exact.
    Frames& frames = *m_frames;
    const SourceList& list = frames.list;
    // Most listeners of a line hear exactly what an earlier one heard: that sum is the output.
    for (KeptSum& kept : frames.kept) {
        if (kept.valid && IsSameList(kept.list, list)) {
            kept.lastUse = ++frames.uses;
            return kept.sum;
        }
    }
    KeptSum* best = nullptr;
    int bestDifference = list.count / 2;
    for (KeptSum& kept : frames.kept) {
        if (!kept.valid || std::abs(kept.list.count - list.count) >= bestDifference)
            continue;
        if (DiffLists(kept.list, list, bestDifference - 1, frames.removed, frames.added)) {
            best = &kept;
            bestDifference = frames.removed.count + frames.added.count;
        }
    }
    if (best)
        best->lastUse = ++frames.uses;
    // The sum is made in place of the sum unused the longest, and kept there.
    KeptSum* slot = &frames.kept[0];
    for (KeptSum& kept : frames.kept)
        if (!kept.valid || (slot->valid && kept.lastUse < slot->lastUse))
            slot = &kept;
    if (best) {
        DiffLists(best->list, list, bestDifference, frames.removed, frames.added);
        if (slot != best)
            std::memcpy(slot->sum, best->sum, sizeof(int32_t) * size_t(m_frameSamples));
        ChangeSources(frames.removed, -1, slot->sum);
        ChangeSources(frames.added, 1, slot->sum);
    } else {
        SumSources(list, list.count, slot->sum);
    }
    slot->valid = true;
    slot->lastUse = ++frames.uses;
    slot->list.count = list.count;
    std::memcpy(slot->list.sources, list.sources, sizeof(uint16_t) * size_t(list.count));
    std::memcpy(slot->list.steps, list.steps, size_t(list.count));
    return slot->sum;
}

template <typename Clip>
uint32_t CAudioMixerThread::WriteOutput(CClientPort& port, uint16_t listener, Clip&& clip)
{
    uint32_t clipped = 0;
    CRingBuffer* ring = port.GetSendRing();
    ring->ClearPrefillWait();
    // The frame is made in the ring.
    const bool stored = ring->WriteInPlace(m_frameBytes, [&](uint8_t* to, int32_t at, int32_t bytes) {
        clipped += clip(reinterpret_cast<int16_t*>(to), at / 2, bytes / 2);
    });
    // A frame the ring drops has its clipped samples counted all the same.
    if (!stored)
        clipped = clip(m_frames->output, 0, m_frameSamples);
    if (clipped != 0)
        GetClientStatistics().AddClipCount(listener, clipped);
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
