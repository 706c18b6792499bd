#pragma once
// Processor times of the machine and of this process, for the CPU-load sampler.

#include <cstdint>

/** Times in clock ticks since boot; kernel includes idle, as the load formulas expect. */
struct SystemCpuTimes {
    uint64_t idle = 0;
    uint64_t kernel = 0;
    uint64_t user = 0;
};

/** This process's times in the same ticks. */
struct ProcessCpuTimes {
    uint64_t kernel = 0;
    uint64_t user = 0;
};

class ICpuTimes {
public:
    virtual ~ICpuTimes() = default;
    /** False when the times cannot be read. */
    virtual bool ReadSystemTimes(SystemCpuTimes& times) = 0;
    virtual bool ReadProcessTimes(ProcessCpuTimes& times) = 0;
};

/** The machine's times from /proc/stat and /proc/self/stat. */
ICpuTimes& SystemCpuTimesSource();
