#pragma once
// The processor time a process has used, from /proc/<pid>/stat, for the load tools' figures, and
// what it holds (descriptors, threads) for the tests that look for leaks.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>

/** utime + stime of the process in clock ticks. */
struct CpuTicks {
    uint64_t user = 0;
    uint64_t system = 0;
};

/** The process's ticks so far; zero when it cannot be read. */
CpuTicks ProcessCpu(pid_t pid);

/**
 * Context switches (voluntary and not) of the process's threads so far, summed by thread name;
 * under "~name" the same threads' processor time in clock ticks.
 */
std::map<std::string, uint64_t> ThreadSwitches(pid_t pid);

/** The names that switched most between two readings, "name: N/s (threads)" each, the most first. */
std::string BusiestThreads(const std::map<std::string, uint64_t>& before, const std::map<std::string, uint64_t>& after,
                           double seconds, size_t count);

/** The process's resident memory in bytes (VmRSS); 0 when it cannot be read. */
uint64_t ResidentBytes(pid_t pid);

/** Entries of /proc/<pid>/<folder>: its open descriptors ("fd") or its threads ("task"); 0 when unreadable. */
size_t ProcessEntries(pid_t pid, const char* folder);

/**
 * The process's open descriptors, each "fd -> target"; a socket's target also names its protocol
 * and its local and remote addresses as /proc/net shows them ("tcp 0A01C80A:0050 ..."), so that a
 * leak's failure message says what the descriptors are.
 */
std::map<int, std::string> ProcessDescriptors(pid_t pid);

/** The descriptors of after that before lacks or that point elsewhere, one a line. */
std::string NewDescriptors(const std::map<int, std::string>& before, const std::map<int, std::string>& after);
