#pragma once
// The heart of the audio path. Every 5 ms the mixer takes one frame from the receive ring of
// every logged-in client and writes into the send ring of every connected client the sum of the
// sources it hears, each shifted by its gain step, plus the first pre-recorded sound addressed to
// it, shifted by the listener's output gain step and clipped to 16 bits. Client panels, SIP lines
// and browser peers all meet here through their rings. It also keeps a short level history per
// client for the level meters, and its timing figures while the debug filter asks for them.
// While no client sends audio and no sound plays, the mixer sleeps: the first frame written into
// a receive ring, a sound added or a change of the clients wakes it, and its 5 ms grid starts
// again from that moment.

#include "common/thread.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>

class CBitSet;
class CClientPort;
class CDeferredDebugLines;
class CRingBuffer;
class CWakeWord;
struct MixerCycleFigures;
struct SourceSpan;

/** Level of one client's audio: one {mean, peak} of absolute samples per cycle while a meter reads. */
struct AudioLevelHistory {
    static constexpr uint16_t kEntries = 200;

    /** Mean in the low 16 bits, peak in the high 16 bits. */
    std::array<std::atomic<uint32_t>, kEntries> entries{};
    std::atomic<uint16_t> writeIndex{0};
    std::atomic<uint16_t> readIndex{0};
};

class CAudioMixerThread : public CThread {
public:
    static constexpr int kMaxFrameSamples = 240;
    static constexpr int kClients = 1000;
    static constexpr uint32_t kCycleMs = 5;
    /** Listeners with at least this many sources may start from another listener's sum. */
    static constexpr int kReuseFromSources = 8;
    /** Sums of earlier listeners kept during a cycle. */
    static constexpr int kKeptSums = 8;
    /** Cycles without input, output or sound before the body sleeps: a short gap keeps the grid. */
    static constexpr int kQuietCyclesBeforeSleep = 20;

    CAudioMixerThread();
    ~CAudioMixerThread() override;

    /**
     * Waits up to 200 ms for the audio-mix control mutex; true when taken (the caller releases it).
     * Everything the cycle reads besides the rings is changed only while holding it.
     */
    bool AcquireControlMutex();
    void ReleaseControlMutex();

    /**
     * The application thread, when woken for it: writes out the lines the cycles printed (a cycle
     * never waits on the log itself), then the timing and buffer reports when due.
     */
    void ReportPerformanceStatistics();
    /** Called on the mixer's thread when a debug line waits for ReportPerformanceStatistics; must not wait. */
    void SetDebugLinesWake(void (*wake)());

    /**
     * The client's level over the last `periodMs`, in dB of full scale (-100 for silence). The first
     * request starts the recording and returns false; so does a period without enough entries yet.
     */
    bool GetSignalLevel(int client, uint32_t periodMs, float& averageDb, float& peakDb);

    // The body in its steps, so that tests and the benchmark can run cycles without the thread.

    /** Clears the frames, reads the mix rate and starts the 5 ms grid now. */
    void BeginRun();
    /** One mix cycle: inputs, mixes, clean-up of the sound list; false (logged) when the mutex could not be had. */
    bool RunCycle();
    /** Waits for the next start on the 5 ms grid; runs on at once while behind it. */
    void WaitForNextCycle();
    int GetFrameSamples() const { return m_frameSamples; }
    /** How often the body has gone to sleep for want of anything to mix. */
    uint32_t GetSleepCount() const { return m_sleeps.load(std::memory_order_acquire); }

protected:
    void Thread() override;
    void WakeForStop() override;

private:
    struct Frames;

    /** Copies what the cycle reads of the clients when the mixer state version has changed. */
    void RefreshClients();
    void TransferInputs(MixerCycleFigures& figures);
    void MixOutputs(MixerCycleFigures& figures, uint32_t& clipped);
    /** Each listener's sources that have input, with their gain steps, and the groups that hear the same. */
    void BuildSourceLists();
    /** sum = the first `count` listed sources, each shifted by its step. */
    void SumSources(const SourceSpan& list, int count, int32_t* sum);
    /** Adds (sign 1) or takes away (sign -1) each listed source, shifted by its step. */
    void ChangeSources(const SourceSpan& list, int sign, int32_t* sum);
    /** The listener's sum, from the nearest kept sum when that is cheaper; it is kept in turn. */
    const int32_t* SumReusingKeptSums(const SourceSpan& list, uint16_t group);
    /**
     * Writes the listener's frame to its send ring, made in place by clip(output, first sample,
     * samples); the clipped samples.
     */
    template <typename Clip>
    uint32_t WriteOutput(CRingBuffer& ring, uint16_t listener, Clip&& clip);
    void RecordLevel(int client, int samples);
    /**
     * After enough quiet cycles: sleeps until a source may have something to mix, then starts the
     * grid anew; false (no sleep) when something turned up meanwhile.
     */
    bool SleepWhileQuiet();
    /** Under the control mutex: a logged-in client's ring has bytes, a sound is listed or the clients changed. */
    bool HasWork();

    std::unique_ptr<Frames> m_frames;
    std::unique_ptr<CDeferredDebugLines> m_deferredLines;
    std::unique_ptr<std::array<AudioLevelHistory, kClients>> m_levels;
    /** Per client: the mixer records its level only while set; a reader's first request sets it. */
    std::unique_ptr<std::array<std::atomic<uint8_t>, kClients>> m_metering;
    int m_frameSamples = 160;
    int32_t m_frameBytes = 320;
    uint64_t m_scheduledStart = 0;
    int m_quietCycles = 0;
    std::atomic<uint32_t> m_sleeps{0};
};

/**
 * The word the mixer sleeps on while nothing plays: the client receive rings wake it with their
 * first frame, the mixer's sound list with a sound added, a change of the clients it reads likewise.
 */
CWakeWord& GetAudioMixerWake();

/** The process-wide mixer ("Audio Mixer Thread"). */
CAudioMixerThread& GetAudioMixerThread();

/** The level of a client's audio as the mixer records it (see CAudioMixerThread::GetSignalLevel). */
bool GetClientAudioSignalLevel(int client, uint32_t periodMs, float& averageDb, float& peakDb);
