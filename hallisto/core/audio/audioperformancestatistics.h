#pragma once
// Timing of the audio mixer and use of the receive-buffer pools, gathered while the debug filter
// asks for them (category 12: subcategory 0 mixer, 1 buffers, at INFO) and reported by the
// application thread every 30 seconds, with new historical highs as they occur (a wake tells it of one).

#include "common/intervaltimer.h"
#include "common/wakehook.h"

#include <atomic>
#include <cstdint>
#include <mutex>

/** What one mixer cycle cost: times in performance-counter ticks (microseconds). */
struct MixerCycleFigures {
    uint64_t runTime = 0;
    uint64_t mutexTime = 0;
    uint16_t inputTransfers = 0;
    uint16_t outputMixes = 0;
    uint16_t outputTransfers = 0;
};

class AudioPerformanceStatistics {
public:
    static constexpr uint32_t kFirstReportMs = 1000;
    static constexpr uint32_t kReportIntervalMs = 30000;
    /** Performance-counter ticks per second. */
    static constexpr uint64_t kCounterFrequency = 1000000;

    AudioPerformanceStatistics();
    AudioPerformanceStatistics(const AudioPerformanceStatistics&) = delete;
    AudioPerformanceStatistics& operator=(const AudioPerformanceStatistics&) = delete;

    bool IsMixerMonitoringOn() const { return m_mixerMonitoring.load(std::memory_order_acquire); }
    bool IsBufferMonitoringOn() const { return m_bufferMonitoring.load(std::memory_order_acquire); }
    /** Reads both monitoring flags from the debug filter. */
    void ReadMonitoringFlags();

    /** Mixer, each cycle while mixer monitoring is on. */
    void RecordCycle(const MixerCycleFigures& figures);
    /** Mixer, each cycle while mixer monitoring is on: how late it started (ms) and how long it waited. */
    void RecordStart(uint16_t deviation, uint16_t delay);

    /** Receive-buffering threads: the busy buffers of a pool of `size`. */
    void RecordBufferPoolUse(int32_t inUse, int32_t size);
    void AddReceivedTraffic(uint32_t packets, uint32_t bytes);

    /** The application thread: the historical highs at once, the rest when due. */
    void Report();
    /** Milliseconds until Report has figures due; UINT32_MAX while neither kind of monitoring is on. */
    uint32_t MsUntilReportDue();
    /** Called on the recording thread when a new historical high waits for Report; must not wait. Null for none. */
    void SetHighWake(void (*wake)()) { m_highWake.Set(wake); }

private:
    struct CycleRecord {
        bool recorded = false;
        MixerCycleFigures figures;
    };
    /** Everything the reports print, copied out under the lock and printed after it. */
    struct Figures {
        int32_t poolLow = -1;
        int32_t poolHigh = -1;
        int32_t poolSize = -1;
        uint32_t packets = 0;
        uint32_t bytes = 0;
        CycleRecord cycleLow;
        CycleRecord cycleHigh;
        CycleRecord historicalHigh;
        bool historicalHighFlag = false;
        uint16_t historicalDeviation = 0;
        uint16_t historicalDelay = 0;
        bool historicalDeviationFlag = false;
        uint16_t cycleDeviation = 0;
        uint16_t cycleDelay = 0;
        uint16_t lateCycles = 0;
        uint16_t cycles = 0;
    };

    static void ReportHistoricalHighs(const Figures& figures);
    static void ReportDue(const Figures& figures);

    std::atomic<bool> m_mixerMonitoring{false};
    std::atomic<bool> m_bufferMonitoring{false};
    // Called after a historical-high flag was raised, outside the lock.
    CWakeHook<> m_highWake;

    // Held only to record or copy figures, never while a line is written: the mixer records
    // every cycle and must not wait on the log file.
    std::mutex m_lock;
    bool m_reportingStarted = false;
    CIntervalTimer m_reportTimer{kFirstReportMs};
    Figures m_figures;
};

AudioPerformanceStatistics& GetAudioPerformanceStatistics();
