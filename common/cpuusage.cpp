#include "common/cpuusage.h"

#include "platform/clock.h"

#include <algorithm>

CCpuUsage::CCpuUsage(ICpuTimes* source) : m_source(source ? *source : SystemCpuTimesSource()) {}

void CCpuUsage::InitializeCpuUsage()
{
    std::lock_guard<std::mutex> lock(m_lock);
    // Without a baseline the first sample would be the average since boot.
    m_source.ReadSystemTimes(m_previousSystem);
    m_source.ReadProcessTimes(m_previousProcess);
    m_lastSampleTime.store(TimeGetTime());
}

void CCpuUsage::GetCpuUsage(int& systemPercent, int& processPercent)
{
    // Polled by every status request of the web server's I/O threads: the sample's lock is only
    // tried, so that no reader waits while another reads the times from the kernel.
    const uint32_t now = TimeGetTime();
    if (((now - m_lastSampleTime.load(std::memory_order_relaxed)) & 0x7FFFFFFF) > kSampleIntervalMs) {
        std::unique_lock<std::mutex> lock(m_lock, std::try_to_lock);
        if (lock.owns_lock() && ((now - m_lastSampleTime.load()) & 0x7FFFFFFF) > kSampleIntervalMs) {
            TakeSample();
            m_lastSampleTime.store(now);
        }
    }
    systemPercent = m_averageSystem.load();
    processPercent = m_averageProcess.load();
}

void CCpuUsage::TakeSample()
{
    // Times that cannot be read stand still, which gives a sample of 0.
    SystemCpuTimes system;
    ProcessCpuTimes process;
    if (!m_source.ReadSystemTimes(system))
        system = m_previousSystem;
    if (!m_source.ReadProcessTimes(process))
        process = m_previousProcess;

    const uint64_t total = (system.kernel + system.user) - (m_previousSystem.kernel + m_previousSystem.user);
    int systemLoad = 0, processLoad = 0;
    if (total != 0) {
        const uint64_t idle = system.idle - m_previousSystem.idle;
        const uint64_t used = (process.kernel + process.user) - (m_previousProcess.kernel + m_previousProcess.user);
        // The counters are read one after the other, so a share may exceed the total a little.
        systemLoad = idle >= total ? 0 : int((total - idle) * 100 / total);
        processLoad = int(std::min<uint64_t>(used, total) * 100 / total);
    }
    m_previousSystem = system;
    m_previousProcess = process;

    const int slot = int(m_sampleCounter++ % kSamples);
    m_systemLoad[slot] = systemLoad;
    m_processLoad[slot] = processLoad;
    if (m_sampleCount < kSamples)
        ++m_sampleCount;
    int systemSum = 0, processSum = 0;
    for (int i = 0; i < m_sampleCount; ++i) {
        systemSum += m_systemLoad[i];
        processSum += m_processLoad[i];
    }
    m_averageSystem.store(systemSum / m_sampleCount);
    m_averageProcess.store(processSum / m_sampleCount);
}

CCpuUsage& ProcessCpuUsage()
{
    static CCpuUsage usage;
    static const bool initialized = (usage.InitializeCpuUsage(), true);
    (void)initialized;
    return usage;
}

void GetCpuUsage(int& systemPercent, int& processPercent)
{
    ProcessCpuUsage().GetCpuUsage(systemPercent, processPercent);
}
