#pragma once
// A start time and an interval on the multimedia clock; all arithmetic wraps with the u32 clock.

#include "platform/clock.h"

#include <cstdint>

class CIntervalTimer {
public:
    /** Starts now with the interval; 0 gives an inactive timer. */
    explicit CIntervalTimer(uint32_t interval = 0) : m_start(TimeGetTime()), m_interval(interval) {}

    void Start(uint32_t interval)
    {
        m_start = TimeGetTime();
        m_interval = interval;
    }
    void Restart() { m_start = TimeGetTime(); }
    void Stop() { m_interval = 0; }
    bool IsActive() const { return m_interval != 0; }
    uint32_t Elapsed() const { return TimeGetTime() - m_start; }
    /** An inactive timer is always expired. */
    bool IsExpired() const { return Elapsed() >= m_interval; }
    uint32_t GetInterval() const { return m_interval; }
    /** Milliseconds until it expires; 0 once expired (or inactive). */
    uint32_t Remaining() const
    {
        const uint32_t elapsed = Elapsed();
        return elapsed >= m_interval ? 0 : m_interval - elapsed;
    }

private:
    uint32_t m_start;
    uint32_t m_interval;
};
