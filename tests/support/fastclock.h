#pragma once
// A process clock that runs `factor` times faster than real time, installed for its lifetime,
// so that a running server's seconds pass in milliseconds. Tests may also jump it forward, or
// change its pace where a peer outside the process must keep up with it.

#include "platform/clock.h"

#include <ctime>
#include <mutex>

class FastClock : public IClock {
public:
    explicit FastClock(uint64_t factor, uint64_t start = 1000000)
        : m_factor(factor), m_start(start), m_realStart(MonotonicMicroseconds())
    {
        SetClock(this);
    }
    ~FastClock() override
    {
        s_lastEnd = NowMs64();
        SetClock(nullptr);
    }

    /**
     * A start `gapMs` past where the last clock of the process stopped (or `first` when none ran):
     * the server's process-wide timed state (log rates by address, at most a line an interval) is
     * left by an earlier case as a running server would leave it, and never sees its clock run back.
     */
    static uint64_t StartAfterLast(uint64_t gapMs, uint64_t first = 1000000)
    {
        return s_lastEnd == 0 ? first : s_lastEnd + gapMs;
    }

    uint64_t NowMs64() override
    {
        std::lock_guard lock(m_lock);
        return NowLocked();
    }
    void Advance(uint64_t ms)
    {
        std::lock_guard lock(m_lock);
        m_start += ms;
    }
    /** From now on the clock runs `factor` times faster than real time, on from where it stands. */
    void SetFactor(uint64_t factor)
    {
        std::lock_guard lock(m_lock);
        m_start = NowLocked();
        m_realStart = MonotonicMicroseconds();
        m_factor = factor;
    }
    /** Sleeps the real time that remains, so that a fixed grid keeps its pace at the clock's speed. */
    void SleepUntil(uint64_t dueMs) override
    {
        for (uint64_t now = NowMs64(); now < dueMs; now = NowMs64()) {
            uint64_t factor;
            {
                std::lock_guard lock(m_lock);
                factor = m_factor;
            }
            const uint64_t realMicroseconds = (dueMs - now) * 1000 / factor;
            timespec wait{time_t(realMicroseconds / 1000000), long(realMicroseconds % 1000000) * 1000L + 1000L};
            nanosleep(&wait, nullptr);
        }
    }

private:
    uint64_t NowLocked() const { return m_start + (MonotonicMicroseconds() - m_realStart) * m_factor / 1000; }

    static inline uint64_t s_lastEnd = 0;

    std::mutex m_lock;
    uint64_t m_factor;
    uint64_t m_start;
    uint64_t m_realStart;
};
