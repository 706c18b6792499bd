/*
 * Gathers timing and load figures from the mixer and the audio buffers, and prints them to the
 * debug log. The recording methods keep only extremes and running totals, so memory does not grow
 * with the number of cycles. A report prints new historical highs as soon as reporting has
 * started, but interval figures only when the timer has expired, and those then begin afresh. One
 * lock covers recording and reporting, while the monitoring flags are atomics that can be read
 * without it.
 */
#include "hallisto/core/audioperformancestatistics.h"

#include "common/debugids.h"
#include "common/debuglog.h"

#include <utility>

namespace {

using MixerLog = ComponentDebugLog<DEBUG_ID_MIXER_PERFORMANCE>;
using BufferLog = ComponentDebugLog<DEBUG_ID_AUDIO_BUFFER_STATISTICS>;

/** Ticks as microseconds, printed as the 16-bit value the reports have always carried. */
uint16_t Microseconds(uint64_t ticks)
{
    // Multiplying before dividing keeps the fraction of a second. The cast wraps above 65535:
    // 70000 us prints as 4464.
    return static_cast<uint16_t>(ticks * 1000000 / AudioPerformanceStatistics::kCounterFrequency);
}

} // namespace

AudioPerformanceStatistics::AudioPerformanceStatistics() = default;

void AudioPerformanceStatistics::ReadMonitoringFlags()
{
    m_mixerMonitoring.store(GetDebugFilter().PassesInfo(DEBUG_ID_MIXER_PERFORMANCE), std::memory_order_release);
    m_bufferMonitoring.store(GetDebugFilter().PassesInfo(DEBUG_ID_AUDIO_BUFFER_STATISTICS), std::memory_order_release);
}

void AudioPerformanceStatistics::RecordCycle(const MixerCycleFigures& figures)
{
    std::lock_guard lock(m_lock);
    // The whole set of figures is replaced together, so the counts belong to the cycle with that
    // run time. The first cycle of an interval becomes both low and high; a tie keeps the earlier
    // one.
    if (!m_cycleLow.recorded || figures.runTime < m_cycleLow.figures.runTime)
        m_cycleLow = {true, figures};
    if (!m_cycleHigh.recorded || figures.runTime > m_cycleHigh.figures.runTime)
        m_cycleHigh = {true, figures};
    if (!m_historicalHigh.recorded || figures.runTime > m_historicalHigh.figures.runTime) {
        m_historicalHigh = {true, figures};
        m_historicalHighFlag = true;
    }
}

void AudioPerformanceStatistics::RecordStart(uint16_t deviation, uint16_t delay)
{
    std::lock_guard lock(m_lock);
    if (deviation > m_historicalDeviation) {
        m_historicalDeviation = deviation;
        m_historicalDelay = delay;
        m_historicalDeviationFlag = true;
    }
    ++m_cycles;
    // A start 1 ms late is tolerated. Deviations of 0, 1 and 3 give one late cycle out of three,
    // with 3 as the highest.
    if (deviation > 1) {
        ++m_lateCycles;
        if (deviation > m_cycleDeviation) {
            m_cycleDeviation = deviation;
            m_cycleDelay = delay;
        }
    }
}

void AudioPerformanceStatistics::RecordBufferPoolUse(int32_t inUse, int32_t size)
{
    std::lock_guard lock(m_lock);
    // A negative mark means no sample yet, since 0 buffers in use is a valid low.
    if (m_poolLow < 0 || inUse < m_poolLow)
        m_poolLow = inUse;
    if (m_poolHigh < 0 || inUse > m_poolHigh)
        m_poolHigh = inUse;
    m_poolSize = size;
}

void AudioPerformanceStatistics::AddReceivedTraffic(uint32_t packets, uint32_t bytes)
{
    std::lock_guard lock(m_lock);
    m_packets += packets;
    m_bytes += bytes;
}

void AudioPerformanceStatistics::Report()
{
    std::lock_guard lock(m_lock);
    if (m_reportingStarted)
        ReportHistoricalHighs();
    if (m_reportTimer.IsExpired())
        ReportDue();
}

// Needs m_lock held by the caller. Each flag is cleared once printed, but the high itself stays,
// so only a greater one prints again.
void AudioPerformanceStatistics::ReportHistoricalHighs()
{
    if (m_historicalHighFlag) {
        const MixerCycleFigures& f = m_historicalHigh.figures;
        MixerLog::Info("Mixer Performance Historical High ... Run Time: %d us, Input Transfers: %d, Output Mixes: %d, "
                       "Output Transfers: %d",
                       Microseconds(f.runTime), f.inputTransfers, f.outputMixes, f.outputTransfers);
        m_historicalHighFlag = false;
    }
    if (m_historicalDeviationFlag) {
        MixerLog::Info("Mixer Scheduling Historical High ... Start Deviation: %d ms, Scheduling Delay: %d ms,",
                       m_historicalDeviation, m_historicalDelay);
        m_historicalDeviationFlag = false;
    }
}

void AudioPerformanceStatistics::ReportDue()
{
    if (m_poolLow >= 0) {
        BufferLog::Info("Audio Buffer Pool Cycle Low ... In Use: %d, Allocated: %d", m_poolLow, m_poolSize);
        BufferLog::Info("Audio Buffer Pool Cycle High ... In Use: %d, Allocated: %d", m_poolHigh, m_poolSize);
        m_poolLow = m_poolHigh = -1;
    }
    if (m_packets != 0) {
        // Widened first, as the bit count can pass 32 bits. The rates take the totals as covering
        // 30 seconds, so they depend on kReportIntervalMs: 3750000 bytes give 30 mb and 1000 kbps.
        const uint64_t bits = uint64_t(m_bytes) * 8;
        BufferLog::Info("Audio Receive Packets Cycle High ... Packets Received: %d, Data Received: %d mb, Packet Rate: %d "
                        "/s, Data Rate: %d kbps/s",
                        m_packets, uint32_t(bits / 1000000), m_packets / 30, uint32_t(bits / 30000));
        m_packets = m_bytes = 0;
    }
    // The pairs hold pointers so that the reset at the end of the loop reaches the members.
    for (auto [record, name] : {std::pair{&m_cycleLow, "Low"}, std::pair{&m_cycleHigh, "High"}}) {
        if (!record->recorded)
            continue;
        const MixerCycleFigures& f = record->figures;
        MixerLog::Info("Mixer Performance Cycle %s ... Run Time: %d us, Mutex Time: %d us, Input Transfers: %d, Output "
                       "Mixes: %d, Output Transfers: %d",
                       name, Microseconds(f.runTime), Microseconds(f.mutexTime), f.inputTransfers, f.outputMixes,
                       f.outputTransfers);
        *record = CycleRecord{};
    }
    if (m_lateCycles != 0) {
        MixerLog::Info("Mixer Scheduling Cycle High ... Start Deviation: %d ms, Scheduling Delay: %d ms, Late Scheduling: "
                       "%d out of %d",
                       m_cycleDeviation, m_cycleDelay, m_lateCycles, m_cycles);
        m_cycleDeviation = m_lateCycles = m_cycles = 0;
    }
    // Highs reached before reporting starts are not announced; their values remain as the mark to
    // beat.
    if (!m_reportingStarted && (IsMixerMonitoringOn() || IsBufferMonitoringOn())) {
        m_historicalHighFlag = m_historicalDeviationFlag = false;
        m_reportingStarted = true;
    }
    m_reportTimer.Start(kReportIntervalMs);
    // Read last, so monitoring switched on here has an interval to record before the check above
    // sees it.
    ReadMonitoringFlags();
}

AudioPerformanceStatistics& GetAudioPerformanceStatistics()
{
    static AudioPerformanceStatistics statistics;
    return statistics;
}
