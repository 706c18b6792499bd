/*
 * Serves MonotonicMs64, TimeGetTime and SleepUntilMs from the installed clock or else
 * CLOCK_MONOTONIC, while MonotonicMicroseconds and SleepMs keep to real time.
 */
#include "platform/clock.h"

#include <atomic>
#include <cerrno>
#include <ctime>

namespace {
std::atomic<IClock*> g_clock{nullptr};
}

uint64_t MonotonicMicroseconds()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

uint64_t MonotonicMs64()
{
    if (IClock* clock = g_clock.load(std::memory_order_acquire))
        return clock->NowMs64();
    return MonotonicMicroseconds() / 1000u;
}

uint32_t TimeGetTime()
{
    // Keeps the low 32 bits: after 4294967295 ms, about 49.7 days, comes 0.
    return uint32_t(MonotonicMs64());
}

bool IsClockReplaced()
{
    return g_clock.load(std::memory_order_acquire) != nullptr;
}

void SetClock(IClock* clock)
{
    // The clock is not owned, so it must live as long as it is installed.
    g_clock.store(clock, std::memory_order_release);
}

void IClock::SleepUntil(uint64_t dueMs)
{
    while (NowMs64() < dueMs)
        SleepMs(1);
}

void SleepUntilMs(uint64_t dueMs)
{
    if (IClock* clock = g_clock.load(std::memory_order_acquire)) {
        clock->SleepUntil(dueMs);
        return;
    }
    const timespec due{time_t(dueMs / 1000), long(dueMs % 1000) * 1000000L};
    // The due time is absolute, so an interrupted sleep restarts unchanged.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &due, nullptr) == EINTR) {
    }
}

void SleepMs(uint32_t ms)
{
    timespec ts{time_t(ms / 1000), long(ms % 1000) * 1000000L};
    // nanosleep leaves the remaining time in ts, so a signal does not lengthen the sleep.
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}
