#pragma once
// A clock that tests move by hand; installed for its lifetime.

#include "platform/clock.h"

#include <atomic>

class FakeClock : public IClock {
public:
    explicit FakeClock(uint64_t start = 1000) : m_now(start) { SetClock(this); }
    ~FakeClock() override { SetClock(nullptr); }

    uint64_t NowMs64() override { return m_now.load(); }
    void Advance(uint64_t ms) { m_now.fetch_add(ms); }
    /** Sets the time; TimeGetTime() reads its low 32 bits. */
    void Set(uint64_t ms) { m_now.store(ms); }

private:
    std::atomic<uint64_t> m_now;
};
