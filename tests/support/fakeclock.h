#pragma once
// A clock that tests move by hand; installed for its lifetime.

#include "platform/clock.h"

#include <atomic>

class FakeClock : public IClock {
public:
    explicit FakeClock(uint32_t start = 1000) : m_now(start) { SetClock(this); }
    ~FakeClock() override { SetClock(nullptr); }

    uint32_t NowMs() override { return m_now.load(); }
    void Advance(uint32_t ms) { m_now.fetch_add(ms); }
    void Set(uint32_t ms) { m_now.store(ms); }

private:
    std::atomic<uint32_t> m_now;
};
