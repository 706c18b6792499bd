#pragma once
// The processor time a process has used, from /proc/<pid>/stat, for the load tools' figures.

#include <cstdint>
#include <sys/types.h>

/** utime + stime of the process in clock ticks. */
struct CpuTicks {
    uint64_t user = 0;
    uint64_t system = 0;
};

/** The process's ticks so far; zero when it cannot be read. */
CpuTicks ProcessCpu(pid_t pid);
