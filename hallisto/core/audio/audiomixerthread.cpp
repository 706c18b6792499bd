#include "hallisto/core/audio/audiomixerthread.h"

#include "common/debugids.h"
#include "common/deferreddebuglines.h"
#include "common/debuglog.h"
#include "common/ringbuffer.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/audio/audioperformancestatistics.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/core/routing/controlmutex.h"
#include "hallisto/core/audio/prerecordedaudiosource.h"
#include "hallisto/core/audio/prerecordedaudiosourcelist.h"
#include "platform/clock.h"
#include "platform/wakeword.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <vector>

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

// A lone source at shifts that only go one way needs neither the 32-bit sum nor a second pass:
// most listeners hear one talker at neutral levels.

/** output = input >> right: a lone source whose shifts all go right cannot clip. */
SAMPLE_LOOP void LowerSource(const int16_t* __restrict input, int16_t* __restrict output, int samples, int right)
{
    for (int i = 0; i < samples; ++i)
        output[i] = static_cast<int16_t>(input[i] >> right);
}

/**
 * output = input << left, saturated to 16 bits, for a lone source whose shifts all go left; the
 * clipped samples. The same as the shift and clip of the sum, sample for sample.
 */
SAMPLE_LOOP uint32_t RaiseSource(const int16_t* __restrict input, int16_t* __restrict output, int samples, int left)
{
    const int32_t high = 32767 >> left;
    const int32_t low = -(32768 >> left);
    int32_t clipped = 0;
    for (int i = 0; i < samples; ++i) {
        const int32_t sample = input[i];
        const int32_t over = int32_t(sample > high);
        const int32_t under = int32_t(sample < low);
        clipped += over + under;
        const int16_t raised = static_cast<int16_t>(static_cast<uint32_t>(sample) << left);
        output[i] = over ? int16_t(32767) : under ? int16_t(-32768) : raised;
    }
    return uint32_t(clipped);
}

/** A lone source as output; the clipped samples. */
uint32_t OutputSource(const int16_t* input, Shift inputShift, int16_t* output, int samples, OutputShift shift)
{
    if (inputShift.left == 0 && shift.left == 0) {
        const int right = std::min(inputShift.right + shift.right, kMaxShift);
        if (right == 0)
            std::memcpy(output, input, sizeof(int16_t) * size_t(samples));
        else
            LowerSource(input, output, samples, right);
        return 0;
    }
    if (inputShift.right == 0 && shift.right == 0)
        return RaiseSource(input, output, samples, inputShift.left + shift.left);
    return ClipSource(input, inputShift, output, samples, shift);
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

/** A listener's sources with their gain steps, in ascending order. */
struct SourceSpan {
    const uint16_t* sources = nullptr;
    const int8_t* steps = nullptr;
    int count = 0;
};

/** Sources gathered during a cycle: those taken away from and added to a kept sum. */
struct SourceList {
    int count = 0;
    uint16_t sources[CAudioMixerThread::kClients];
    int8_t steps[CAudioMixerThread::kClients];

    SourceSpan Span() const { return {sources, steps, count}; }
};

/** A listener's sum of sources, kept for the listeners after it in the same cycle. */
struct KeptSum {
    bool valid = false;
    uint32_t lastUse = 0;
    /** The group of listeners that hear exactly these sources at these steps. */
    uint16_t group = 0;
    SourceSpan list;
    alignas(64) int32_t sum[CAudioMixerThread::kMaxFrameSamples];
};

/** A client whose receive ring the cycle reads: logged in, with rings. */
struct MixerInput {
    CRingBuffer* ring;
    uint16_t client;
};

/** A client whose send ring the cycle writes: connected, with rings. */
struct MixerOutput {
    CClientPort* port;
    CRingBuffer* ring;
    OutputShift shift;
    uint16_t client;
    /** Its sources that have input: `listCount` from `listAt` in the cycle's lists. */
    uint16_t listCount;
    uint32_t listAt;
    /** The first listener (index among the outputs) that hears exactly the same sources at the same steps. */
    uint16_t group;
};

namespace {

/** How many clients ahead of its use a ring's head and its bytes are asked for. */
constexpr int kRingHeadAhead = 8;
constexpr int kRingBytesAhead = 4;
constexpr int kPresenceWords = (CAudioMixerThread::kClients + 63) / 64;
/** Open addressing over the listeners' lists, at most half full. */
constexpr int kGroupSlots = 2048;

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
    /**
     * Each client's frame of the cycle: where it lies in its receive ring, which the cycle gives
     * back when it ends, or its row of `input` when it was copied there.
     */
    const int16_t* inputAt[kClients];
    uint16_t inputBytes[kClients];
    alignas(64) int32_t accumulator[kMaxFrameSamples];
    alignas(64) int16_t output[kMaxFrameSamples];

    // What the cycle reads of the clients, copied from their objects when the mixer state version
    // changes: a cycle then walks two dense arrays instead of a thousand large objects.
    uint32_t stateVersion = 0;
    bool refreshNeeded = true;
    int32_t inputGainStep[kClients];
    int inputCount = 0;
    MixerInput inputs[kClients];
    int outputCount = 0;
    MixerOutput outputs[kClients];

    // The listeners' lists of sources with input, made again when the state changes or a source
    // starts or stops delivering frames; otherwise a cycle reads them as they are.
    bool listsStale = true;
    uint64_t listsPresence[kPresenceWords];
    std::vector<uint16_t> listSources;
    std::vector<int8_t> listSteps;
    /** Output index + 1 of the first listener of each distinct list; 0 free. */
    uint16_t groups[kGroupSlots];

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
    , m_metering(std::make_unique<std::array<std::atomic<uint8_t>, kClients>>())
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

void CAudioMixerThread::SetDebugLinesWake(void (*wake)())
{
    m_deferredLines->SetArrivalWake(wake);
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
        if (m_quietCycles >= kQuietCyclesBeforeSleep && SleepWhileQuiet())
            continue;
        WaitForNextCycle();
    }
    m_deferredLines->Flush();
    Log::Info("[-]: Audio Mix Thread stopped.");
}

void CAudioMixerThread::WakeForStop()
{
    GetAudioMixerWake().Wake();
}

bool CAudioMixerThread::SleepWhileQuiet()
{
    CWakeWord& wake = GetAudioMixerWake();
    // Armed before the last look: a ring that gets its first frame meanwhile wakes the wait.
    wake.Arm();
    if (IsStopRequested() || HasWork()) {
        wake.Disarm();
        return false;
    }
    m_sleeps.fetch_add(1, std::memory_order_release);
    wake.Wait(CWakeWord::kForever);
    // The first cycle runs at once and starts the grid. A wake that brings nothing (a change of
    // the clients while all are silent) costs that one cycle before the next sleep.
    m_quietCycles = kQuietCyclesBeforeSleep - 1;
    m_scheduledStart = MonotonicMs64();
    return true;
}

bool CAudioMixerThread::HasWork()
{
    const CScopedDebugLineSink deferred(*m_deferredLines);
    if (!AcquireControlMutex())
        return true;
    const Frames& frames = *m_frames;
    bool work = frames.refreshNeeded || GetMixerStateVersion() != frames.stateVersion || GetMixerSourceList().GetCount() != 0;
    for (int i = 0; !work && i < frames.inputCount; ++i)
        work = frames.inputs[i].ring->HasReadableBytes();
    ReleaseControlMutex();
    return work;
}

void CAudioMixerThread::BeginRun()
{
    Frames& frames = *m_frames;
    std::memset(frames.input, 0, sizeof frames.input);
    for (int client = 0; client < kClients; ++client)
        frames.inputAt[client] = frames.input[client];
    std::memset(frames.inputBytes, 0, sizeof frames.inputBytes);
    std::memset(frames.accumulator, 0, sizeof frames.accumulator);
    frames.refreshNeeded = true;
    int rate = 16000;
    if (CConfigurationData* configuration = GetConfigurationData()) {
        // Once, before the first cycle: consoles store the system options under the exchange lock.
        std::lock_guard exchange(configuration->GetExchangeLock());
        rate = configuration->GetSystemOptions().audioMixSampleRate;
    }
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
    RefreshClients();
    TransferInputs(figures);
    MixOutputs(figures, clipped);
    // The frames read in place go back to their receive rings' writers.
    for (int i = 0; i < m_frames->inputCount; ++i)
        m_frames->inputs[i].ring->EndReadInPlace();
    GetMixerSourceList().RemoveFinishedSources();
    bool active = figures.outputTransfers != 0 || GetMixerSourceList().GetCount() != 0;
    for (const uint64_t word : m_frames->listsPresence)
        active = active || word != 0;
    m_quietCycles = active ? 0 : m_quietCycles + 1;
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

void CAudioMixerThread::RefreshClients()
{
    Frames& frames = *m_frames;
    const uint32_t version = GetMixerStateVersion();
    if (!frames.refreshNeeded && version == frames.stateVersion)
        return;
    // Read after the version: a change made meanwhile raises it again, and the next cycle reads anew.
    frames.refreshNeeded = false;
    frames.stateVersion = version;
    frames.listsStale = true;
    frames.inputCount = 0;
    frames.outputCount = 0;
    for (int client = 0; client < kClients; ++client) {
        frames.inputGainStep[client] = 0;
        CClientPort* port = GetClientPort(client);
        if (!port)
            continue;
        frames.inputGainStep[client] = port->GetInputGainStep();
        CRingBuffer* receiveRing = port->GetReceiveRing();
        if (receiveRing && port->IsLoggedIn())
            frames.inputs[frames.inputCount++] = {receiveRing, static_cast<uint16_t>(client)};
        CRingBuffer* sendRing = port->GetSendRing();
        if (sendRing && port->IsConnected())
            frames.outputs[frames.outputCount++] = {port, sendRing, MakeOutputShift(port->GetOutputGainStep()),
                                                    static_cast<uint16_t>(client), 0, 0, 0};
    }
}

void CAudioMixerThread::TransferInputs(MixerCycleFigures& figures)
{
    Frames& frames = *m_frames;
    std::memset(frames.inputBytes, 0, sizeof frames.inputBytes);
    uint64_t presence[kPresenceWords] = {};
    // The rings are asked for ahead of their turn: a cycle is otherwise a chain of cache misses.
    const int count = frames.inputCount;
    for (int i = 0; i < count; ++i) {
        if (i + kRingHeadAhead < count)
            PrefetchObject(frames.inputs[i + kRingHeadAhead].ring);
        if (i + kRingBytesAhead < count)
            frames.inputs[i + kRingBytesAhead].ring->PrefetchRead(m_frameBytes);
        const MixerInput& input = frames.inputs[i];
        if (input.ring->IsWaitingForPrefill())
            continue;
        int32_t length = m_frameBytes;
        // Read where it lies: only frames that do not lie in one stretch are copied.
        const uint8_t* at = input.ring->ReadInPlace(frames.input[input.client], length);
        if (at && (reinterpret_cast<uintptr_t>(at) & 1) != 0) {
            std::memcpy(frames.input[input.client], at, size_t(length));
            at = reinterpret_cast<const uint8_t*>(frames.input[input.client]);
        }
        frames.inputAt[input.client] = at ? reinterpret_cast<const int16_t*>(at) : frames.input[input.client];
        frames.inputBytes[input.client] = static_cast<uint16_t>(length);
        ++figures.inputTransfers;
        if (length > 0)
            presence[input.client / 64] |= uint64_t(1) << (input.client % 64);
        if ((*m_metering)[input.client].load(std::memory_order_acquire) && length >= 2)
            RecordLevel(input.client, length / 2);
    }
    if (std::memcmp(presence, frames.listsPresence, sizeof presence) != 0) {
        std::memcpy(frames.listsPresence, presence, sizeof presence);
        frames.listsStale = true;
    }
}

void CAudioMixerThread::MixOutputs(MixerCycleFigures& figures, uint32_t& clipped)
{
    Frames& frames = *m_frames;
    CPreRecordedAudioSourceList& sounds = GetMixerSourceList();
    // While no sound plays, the last source of a listener goes straight into its output.
    const bool soundsListed = sounds.GetCount() != 0;
    if (frames.listsStale)
        BuildSourceLists();
    const int count = frames.outputCount;
    std::array<uint16_t, kClients> resumed;
    int resumedCount = 0;
    for (int i = 0; i < count; ++i) {
        if (i + kRingHeadAhead < count)
            PrefetchObject(frames.outputs[i + kRingHeadAhead].ring);
        if (i + kRingBytesAhead < count)
            frames.outputs[i + kRingBytesAhead].ring->PrefetchWrite(m_frameBytes);
        const MixerOutput& target = frames.outputs[i];
        const bool stopped = target.ring->IsWaitingForPrefill() || target.ring->IsDraining();
        const SourceSpan list{frames.listSources.data() + target.listAt, frames.listSteps.data() + target.listAt,
                              target.listCount};
        const uint16_t listener = target.client;
        figures.outputMixes = static_cast<uint16_t>(figures.outputMixes + list.count);
        const OutputShift shift = target.shift;
        const int32_t* sum = frames.accumulator;
        bool written = false;
        if (list.count >= kReuseFromSources || soundsListed) {
            if (list.count >= kReuseFromSources)
                sum = SumReusingKeptSums(list, target.group);
            else
                SumSources(list, list.count, frames.accumulator);
            if (soundsListed) {
                if (sum != frames.accumulator)
                    std::memcpy(frames.accumulator, sum, sizeof(int32_t) * size_t(m_frameSamples));
                sum = frames.accumulator;
                written = sounds.MixFirstSourceFor(listener, frames.accumulator, m_frameSamples);
            }
            if (written || list.count > 0) {
                clipped += WriteOutput(*target.ring, listener, [&](int16_t* output, int at, int samples) {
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
            clipped += WriteOutput(*target.ring, listener, [&](int16_t* output, int at, int samples) {
                if (summed == 0)
                    return OutputSource(frames.inputAt[last] + at, lastShift, output, samples, shift);
                if (lastWhole)
                    return ClipSumWithSource(sum + at, frames.inputAt[last] + at, lastShift, output, samples, shift);
                return ClipSum(sum + at, output, samples, shift);
            });
            written = true;
        }
        if (written) {
            ++figures.outputTransfers;
            if (stopped)
                resumed[size_t(resumedCount++)] = static_cast<uint16_t>(i);
        } else if (!target.ring->IsWaitingForPrefill()) {
            // The send thread plays out what is left, then tells the client with an Audio Stop.
            target.ring->StartDrain();
        }
    }
    // A send thread sleeps between streams: the first frame of its next stream wakes it.
    for (int i = 0; i < resumedCount; ++i)
        frames.outputs[resumed[size_t(i)]].ring->WakeReader();
}

namespace {

bool IsSameList(const SourceSpan& a, const SourceSpan& b)
{
    return a.count == b.count && std::memcmp(a.sources, b.sources, sizeof(uint16_t) * size_t(a.count)) == 0 &&
           std::memcmp(a.steps, b.steps, size_t(a.count)) == 0;
}

uint32_t ListHash(const SourceSpan& list)
{
    uint64_t hash = uint64_t(list.count) * 0x9E3779B97F4A7C15u;
    for (int i = 0; i < list.count; ++i)
        hash = (hash ^ (uint64_t(list.sources[i]) << 8 | uint8_t(list.steps[i]))) * 0xFF51AFD7ED558CCDu;
    return uint32_t(hash >> 32);
}

} // namespace

void CAudioMixerThread::BuildSourceLists()
{
    Frames& frames = *m_frames;
    frames.listsStale = false;
    std::memset(frames.groups, 0, sizeof frames.groups);
    uint32_t at = 0;
    for (int i = 0; i < frames.outputCount; ++i) {
        MixerOutput& target = frames.outputs[i];
        // Room for every source; the lists only grow while the routing does.
        if (frames.listSources.size() < size_t(at) + kClients) {
            frames.listSources.resize(size_t(at) + kClients);
            frames.listSteps.resize(size_t(at) + kClients);
        }
        const CClientPort& port = *target.port;
        const CBitSet& sources = port.GetMixerSources();
        int count = 0;
        // Most listeners hear nobody most of the time; the set knows it without a scan.
        if (!sources.IsEmpty()) {
            uint16_t* listed = frames.listSources.data() + at;
            int8_t* steps = frames.listSteps.data() + at;
            ForEachSetBit(sources, kClients, [&](int source) {
                if (frames.inputBytes[source] == 0)
                    return;
                const int talkerGain = port.GetTalkerGain(source);
                const int step = frames.inputGainStep[source] + (talkerGain <= kNoTalkerGain ? 0 : talkerGain);
                listed[count] = static_cast<uint16_t>(source);
                steps[count] = static_cast<int8_t>(std::clamp(step, -kMaxShift, kMaxShift));
                ++count;
            });
        }
        target.listAt = at;
        target.listCount = static_cast<uint16_t>(count);
        target.group = static_cast<uint16_t>(i);
        at += uint32_t(count);
        if (count < kReuseFromSources)
            continue;
        // Listeners that hear exactly the same share one group, and so one sum in a cycle.
        const SourceSpan list{frames.listSources.data() + target.listAt, frames.listSteps.data() + target.listAt, count};
        for (uint32_t slot = ListHash(list) % kGroupSlots;; slot = (slot + 1) % kGroupSlots) {
            if (frames.groups[slot] == 0) {
                frames.groups[slot] = static_cast<uint16_t>(i + 1);
                break;
            }
            const MixerOutput& first = frames.outputs[frames.groups[slot] - 1];
            const SourceSpan other{frames.listSources.data() + first.listAt, frames.listSteps.data() + first.listAt,
                                   first.listCount};
            if (IsSameList(list, other)) {
                target.group = first.group;
                break;
            }
        }
    }
}

void CAudioMixerThread::SumSources(const SourceSpan& list, int count, int32_t* sum)
{
    Frames& frames = *m_frames;
    int i = 0;
    if (count > 0 && frames.inputBytes[list.sources[0]] == m_frameBytes) {
        LoadShifted(sum, frames.inputAt[list.sources[0]], m_frameSamples, SourceShift(list.steps[0]));
        i = 1;
    } else {
        // A short first frame leaves the rest of the sum at 0.
        std::memset(sum, 0, sizeof(int32_t) * size_t(m_frameSamples));
    }
    for (; i < count; ++i)
        AddShifted(sum, frames.inputAt[list.sources[i]], frames.inputBytes[list.sources[i]] / 2, SourceShift(list.steps[i]));
}

void CAudioMixerThread::ChangeSources(const SourceSpan& list, int sign, int32_t* sum)
{
    Frames& frames = *m_frames;
    for (int i = 0; i < list.count; ++i) {
        const uint16_t source = list.sources[i];
        const int samples = frames.inputBytes[source] / 2;
        if (sign > 0)
            AddShifted(sum, frames.inputAt[source], samples, SourceShift(list.steps[i]));
        else
            SubtractShifted(sum, frames.inputAt[source], samples, SourceShift(list.steps[i]));
    }
}

namespace {

/**
 * The sources in `from` but not in `to` (or with another step) go to `removed`, those in `to` but
 * not in `from` to `added`; false once there are more than `limit` in all.
 */
bool DiffLists(const SourceSpan& from, const SourceSpan& to, int limit, SourceList& removed, SourceList& added)
{
    removed.count = added.count = 0;
    int i = 0;
    int j = 0;
    auto take = [&](SourceList& into, const SourceSpan& list, int at) {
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

const int32_t* CAudioMixerThread::SumReusingKeptSums(const SourceSpan& list, uint16_t group)
{
    // Listeners of one party line hear nearly the same sources: a kept sum with a few sources
    // taken out or added costs a few frames instead of one per source. Integer sums make it exact.
    Frames& frames = *m_frames;
    // Most listeners of a line hear exactly what an earlier one heard: that sum is the output.
    for (KeptSum& kept : frames.kept) {
        if (kept.valid && kept.group == group) {
            kept.lastUse = ++frames.uses;
            return kept.sum;
        }
    }
    KeptSum* best = nullptr;
    int bestDifference = list.count / 2;
    // The sum made last is the likeliest to be near (a party line's members one after another):
    // one that differs in a source each way is taken without comparing the others.
    KeptSum* latest = nullptr;
    for (KeptSum& kept : frames.kept)
        if (kept.valid && (!latest || kept.lastUse > latest->lastUse))
            latest = &kept;
    if (latest && std::abs(latest->list.count - list.count) < bestDifference &&
        DiffLists(latest->list, list, bestDifference - 1, frames.removed, frames.added)) {
        best = latest;
        bestDifference = frames.removed.count + frames.added.count;
    }
    for (KeptSum& kept : frames.kept) {
        if (bestDifference <= 2)
            break;
        if (!kept.valid || &kept == latest || std::abs(kept.list.count - list.count) >= bestDifference)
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
        ChangeSources(frames.removed.Span(), -1, slot->sum);
        ChangeSources(frames.added.Span(), 1, slot->sum);
    } else {
        SumSources(list, list.count, slot->sum);
    }
    slot->valid = true;
    slot->lastUse = ++frames.uses;
    slot->group = group;
    slot->list = list;
    return slot->sum;
}

template <typename Clip>
uint32_t CAudioMixerThread::WriteOutput(CRingBuffer& ring, uint16_t listener, Clip&& clip)
{
    uint32_t clipped = 0;
    ring.ClearPrefillWait();
    // The frame is made in the ring.
    const bool stored = ring.WriteInPlace(m_frameBytes, [&](uint8_t* to, int32_t at, int32_t bytes) {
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
    const int16_t* input = m_frames->inputAt[client];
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
        (*m_metering)[client].store(0, std::memory_order_release);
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
    if (!(*m_metering)[client].load(std::memory_order_acquire)) {
        (*m_metering)[client].store(1, std::memory_order_release);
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

CWakeWord& GetAudioMixerWake()
{
    static CWakeWord wake;
    return wake;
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
