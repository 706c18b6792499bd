#pragma once
// A process clock that runs `factor` times faster than real time, installed for its lifetime,
// so that a running server's seconds pass in milliseconds. Tests may also jump it forward.

#include "platform/clock.h"

#include <atomic>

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

private:
    const uint64_t m_factor;
    const uint64_t m_start;
    const uint64_t m_realStart;
    std::atomic<uint64_t> m_jumped{0};
};
