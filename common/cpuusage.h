#pragma once
// The processor load shown by the console's and the REST API's status reports: the machine's and
// this process's load in percent, averaged over the last five samples taken at most every 500 ms.

#include "platform/cputimes.h"

#include <atomic>
#include <cstdint>
#include <mutex>

class CCpuUsage {
public:
    static constexpr int kSamples = 5;
    static constexpr uint32_t kSampleIntervalMs = 500;

    /** Reads the times from `source`, or from the system when null. */
    explicit CCpuUsage(ICpuTimes* source = nullptr);

    /** Takes the first times as the baseline of the first sample and starts the interval. */
    void InitializeCpuUsage();

    /**
     * The averages of the stored samples; takes a new sample when more than 500 ms have passed. A
     * caller never waits for another's sample: it reads the averages as they stand.
     */
    void GetCpuUsage(int& systemPercent, int& processPercent);

private:
    void TakeSample();

    ICpuTimes& m_source;
    std::mutex m_lock;
    SystemCpuTimes m_previousSystem;
    ProcessCpuTimes m_previousProcess;
    int m_systemLoad[kSamples] = {};
    int m_processLoad[kSamples] = {};
    int m_sampleCount = 0;
    uint32_t m_sampleCounter = 0;
    std::atomic<int> m_averageSystem{0};
    std::atomic<int> m_averageProcess{0};
    std::atomic<uint32_t> m_lastSampleTime{0};
};

/** The process's one sampler, initialised on first use. */
CCpuUsage& ProcessCpuUsage();

/** The process sampler's averages: machine and process load in percent. */
void GetCpuUsage(int& systemPercent, int& processPercent);
