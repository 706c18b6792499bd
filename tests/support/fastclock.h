#pragma once
// A process clock that runs `factor` times faster than real time, installed for its lifetime,
// so that a running server's seconds pass in milliseconds. Tests may also jump it forward.

#include "platform/clock.h"

#include <atomic>
#include <ctime>

class FastClock : public IClock {
public:
    explicit FastClock(uint64_t factor, uint64_t start = 1000000)
        : m_factor(factor), m_start(start), m_realStart(MonotonicMicroseconds())
    {
        SetClock(this);
    }
    ~FastClock() override { SetClock(nullptr); }

    uint64_t NowMs64() override { return m_start + m_jumped.load() + (MonotonicMicroseconds() - m_realStart) * m_factor / 1000; }
    void Advance(uint64_t ms) { m_jumped.fetch_add(ms); }
    /** Sleeps the real time that remains, so that a fixed grid keeps its pace at the clock's speed. */
    void SleepUntil(uint64_t dueMs) override
    {
        for (uint64_t now = NowMs64(); now < dueMs; now = NowMs64()) {
            const uint64_t realMicroseconds = (dueMs - now) * 1000 / m_factor;
            timespec wait{time_t(realMicroseconds / 1000000), long(realMicroseconds % 1000000) * 1000L + 1000L};
            nanosleep(&wait, nullptr);
        }
    }

private:
    const uint64_t m_factor;
    const uint64_t m_start;
    const uint64_t m_realStart;
    std::atomic<uint64_t> m_jumped{0};
};
