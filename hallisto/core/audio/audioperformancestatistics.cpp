/*
 * Keeps the lowest, highest and all-time highest figures of the mixer's cycles, its start delays,
 * the buffer pool and the received traffic, and prints them to the debug log. The Record and Add
 * methods only update one shared set of figures under a lock. Report copies that set under the
 * same lock, resets interval figures when the timer has run out, and prints from the copy. A new
 * all-time high sets a flag and fires a wake callback, so it can be printed before the interval
 * ends; the first due report with monitoring on opens that path.
 */
#include "hallisto/core/audio/audioperformancestatistics.h"

#include "common/debugids.h"
#include "common/debuglog.h"

#include <utility>

namespace {

using MixerLog = ComponentDebugLog<DEBUG_ID_MIXER_PERFORMANCE>;
using BufferLog = ComponentDebugLog<DEBUG_ID_AUDIO_BUFFER_STATISTICS>;

/** Ticks as microseconds, printed as the 16-bit value the reports have always carried. */
uint16_t Microseconds(uint64_t ticks)
{
    // Multiplying before dividing keeps the fraction of a second that the ticks hold. The cast
    // keeps the low 16 bits, so 70000 us comes out as 4464.
    return static_cast<uint16_t>(ticks * 1000000 / AudioPerformanceStatistics::kCounterFrequency);
}

} // namespace

AudioPerformanceStatistics::AudioPerformanceStatistics() = default;

void AudioPerformanceStatistics::ReadMonitoringFlags()
{
    m_mixerMonitoring.store(GetDebugFilter().PassesInfo(DEBUG_ID_MIXER_PERFORMANCE), std::memory_order_release);
    m_bufferMonitoring.store(GetDebugFilter().PassesInfo(DEBUG_ID_AUDIO_BUFFER_STATISTICS), std::memory_order_release);
}

// A run time equal to the current extreme replaces nothing, so the earliest cycle that reached it
// stays on record with its other figures.
void AudioPerformanceStatistics::RecordCycle(const MixerCycleFigures& figures)
{
    bool announce = false;
    {
        std::lock_guard lock(m_lock);
        Figures& f = m_figures;
        if (!f.cycleLow.recorded || figures.runTime < f.cycleLow.figures.runTime)
            f.cycleLow = {true, figures};
        if (!f.cycleHigh.recorded || figures.runTime > f.cycleHigh.figures.runTime)
            f.cycleHigh = {true, figures};
        if (!f.historicalHigh.recorded || figures.runTime > f.historicalHigh.figures.runTime) {
            f.historicalHigh = {true, figures};
            // Once until Report has printed it; highs are printed only once reporting has started.
            announce = m_reportingStarted && !f.historicalHighFlag && !f.historicalDeviationFlag;
            f.historicalHighFlag = true;
        }
    }
    // Called after the lock is released, so a thread woken by it can enter Report without waiting
    // for this one.
    if (announce)
        m_highWake();
}

// UINT32_MAX stands for no report to wait for, as both kinds of monitoring are off.
uint32_t AudioPerformanceStatistics::MsUntilReportDue()
{
    if (!IsMixerMonitoringOn() && !IsBufferMonitoringOn())
        return UINT32_MAX;
    std::lock_guard lock(m_lock);
    return m_reportTimer.Remaining();
}

void AudioPerformanceStatistics::RecordStart(uint16_t deviation, uint16_t delay)
{
    std::unique_lock lock(m_lock);
    Figures& f = m_figures;
    bool announce = false;
    if (deviation > f.historicalDeviation) {
        f.historicalDeviation = deviation;
        f.historicalDelay = delay;
        announce = m_reportingStarted && !f.historicalHighFlag && !f.historicalDeviationFlag;
        f.historicalDeviationFlag = true;
    }
    ++f.cycles;
    // A deviation of 1 still counts as on time. Deviations of 1, 3 and 2 in a fresh interval give
    // three cycles, two of them late, and a highest deviation of 3 with the delay that came with
    // it.
    if (deviation > 1) {
        ++f.lateCycles;
        if (deviation > f.cycleDeviation) {
            f.cycleDeviation = deviation;
            f.cycleDelay = delay;
        }
    }
    lock.unlock();
    if (announce)
        m_highWake();
}

void AudioPerformanceStatistics::RecordBufferPoolUse(int32_t inUse, int32_t size)
{
    std::lock_guard lock(m_lock);
    Figures& f = m_figures;
    // A negative value means no sample since the last due report, so the first one sets both ends.
    // Samples 12, 7, 9 leave low 7 and high 12.
    if (f.poolLow < 0 || inUse < f.poolLow)
        f.poolLow = inUse;
    if (f.poolHigh < 0 || inUse > f.poolHigh)
        f.poolHigh = inUse;
    f.poolSize = size;
}

void AudioPerformanceStatistics::AddReceivedTraffic(uint32_t packets, uint32_t bytes)
{
    std::lock_guard lock(m_lock);
    m_figures.packets += packets;
    m_figures.bytes += bytes;
}

void AudioPerformanceStatistics::Report()
{
    Figures reported;
    bool started = false;
    bool due = false;
    {
        std::lock_guard lock(m_lock);
        reported = m_figures;
        Figures& f = m_figures;
        // Read before the flag can be set below, so the call that starts reporting prints no highs
        // gathered until then. Their values remain as the mark that later ones must beat.
        started = m_reportingStarted;
        if (started)
            f.historicalHighFlag = f.historicalDeviationFlag = false;
        due = m_reportTimer.IsExpired();
        if (due) {
            f.poolLow = f.poolHigh = -1;
            f.packets = f.bytes = 0;
            f.cycleLow = f.cycleHigh = CycleRecord{};
            if (f.lateCycles != 0)
                f.cycleDeviation = f.lateCycles = f.cycles = 0;
            if (!m_reportingStarted && (IsMixerMonitoringOn() || IsBufferMonitoringOn())) {
                f.historicalHighFlag = f.historicalDeviationFlag = false;
                m_reportingStarted = true;
            }
            m_reportTimer.Start(kReportIntervalMs);
        }
    }
    // Printing works on the copy with the lock released, so recording threads never wait for the
    // log.
    if (started)
        ReportHistoricalHighs(reported);
    if (due) {
        ReportDue(reported);
        // Changes to the debug filter are picked up here, after printing, and so apply from the
        // next interval.
        ReadMonitoringFlags();
    }
}

void AudioPerformanceStatistics::ReportHistoricalHighs(const Figures& figures)
{
    if (figures.historicalHighFlag) {
        const MixerCycleFigures& f = figures.historicalHigh.figures;
        MixerLog::Info("Mixer Performance Historical High ... Run Time: %d us, Input Transfers: %d, Output Mixes: %d, "
                       "Output Transfers: %d",
                       Microseconds(f.runTime), f.inputTransfers, f.outputMixes, f.outputTransfers);
    }
    if (figures.historicalDeviationFlag) {
        MixerLog::Info("Mixer Scheduling Historical High ... Start Deviation: %d ms, Scheduling Delay: %d ms,",
                       figures.historicalDeviation, figures.historicalDelay);
    }
}

void AudioPerformanceStatistics::ReportDue(const Figures& figures)
{
    if (figures.poolLow >= 0) {
        BufferLog::Info("Audio Buffer Pool Cycle Low ... In Use: %d, Allocated: %d", figures.poolLow, figures.poolSize);
        BufferLog::Info("Audio Buffer Pool Cycle High ... In Use: %d, Allocated: %d", figures.poolHigh, figures.poolSize);
    }
    if (figures.packets != 0) {
        // The rates below divide by an interval of 30 seconds: 480000 bytes are 3840000 bits,
        // printed as 3 mb and 128 kbps/s.
        const uint64_t bits = uint64_t(figures.bytes) * 8;
        BufferLog::Info("Audio Receive Packets Cycle High ... Packets Received: %d, Data Received: %d mb, Packet Rate: %d "
                        "/s, Data Rate: %d kbps/s",
                        figures.packets, uint32_t(bits / 1000000), figures.packets / 30, uint32_t(bits / 30000));
    }
    for (auto [record, name] : {std::pair{&figures.cycleLow, "Low"}, std::pair{&figures.cycleHigh, "High"}}) {
        if (!record->recorded)
            continue;
        const MixerCycleFigures& f = record->figures;
        MixerLog::Info("Mixer Performance Cycle %s ... Run Time: %d us, Mutex Time: %d us, Input Transfers: %d, Output "
                       "Mixes: %d, Output Transfers: %d",
                       name, Microseconds(f.runTime), Microseconds(f.mutexTime), f.inputTransfers, f.outputMixes,
                       f.outputTransfers);
    }
    if (figures.lateCycles != 0) {
        MixerLog::Info("Mixer Scheduling Cycle High ... Start Deviation: %d ms, Scheduling Delay: %d ms, Late Scheduling: "
                       "%d out of %d",
                       figures.cycleDeviation, figures.cycleDelay, figures.lateCycles, figures.cycles);
    }
}

AudioPerformanceStatistics& GetAudioPerformanceStatistics()
{
    static AudioPerformanceStatistics statistics;
    return statistics;
}
