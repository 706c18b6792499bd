#pragma once
// The multimedia clock: milliseconds since an arbitrary start as a wrapping u32,
// replaceable by tests so that time can run forward on demand.

#include <cstdint>

class IClock {
public:
    virtual ~IClock() = default;
    /** Milliseconds since an arbitrary start; never wraps. */
    virtual uint64_t NowMs64() = 0;
    /** Returns once NowMs64 reads at least dueMs; by default polls every millisecond of real time. */
    virtual void SleepUntil(uint64_t dueMs);
};

/** Milliseconds of the process clock (CLOCK_MONOTONIC unless a test clock is installed), wrapping. */
uint32_t TimeGetTime();

/** The same clock as 64-bit milliseconds, for due times that must not wrap. */
uint64_t MonotonicMs64();

/** Installs a clock for TimeGetTime; null restores the monotonic clock. */
void SetClock(IClock* clock);

/** True while a replacement clock is installed: its time need not pass with real time. */
bool IsClockReplaced();

/**
 * Sleeps until the process clock reads at least dueMs (a MonotonicMs64 value): an absolute sleep
 * on CLOCK_MONOTONIC, so that a fixed grid of cycles does not drift with the time each cycle took.
 */
void SleepUntilMs(uint64_t dueMs);

/** Sleeps for the given number of milliseconds of real time. */
void SleepMs(uint32_t ms);

/** Microseconds of the monotonic clock, for measurements. */
uint64_t MonotonicMicroseconds();
