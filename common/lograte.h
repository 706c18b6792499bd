#pragma once
// Holds back a log line that a peer can provoke at will (a malformed datagram, a refused
// connection): the first is written, then at most one per interval, which tells how many were
// held back since the last one written. Without it a flood of such input fills the disk and
// keeps the thread that writes the lines from its real work. A burst above 1 lets that many lines
// through in each interval, for lines a working peer may cause a few of at once.

#include <cstdint>
#include <mutex>

class CLogRate {
public:
    static constexpr uint32_t kDefaultIntervalMs = 10000;

    explicit CLogRate(uint32_t intervalMs = kDefaultIntervalMs, uint32_t burst = 1)
        : m_intervalMs(intervalMs), m_burst(burst ? burst : 1)
    {
    }

    /**
     * True when the line is to be written now; heldBack is then the number of lines not written
     * since the last one that was.
     */
    bool Allow(uint32_t& heldBack);

private:
    std::mutex m_lock;
    const uint32_t m_intervalMs;
    const uint32_t m_burst;
    bool m_started = false;
    uint32_t m_windowStartMs = 0;
    uint32_t m_writtenInWindow = 0;
    uint32_t m_heldBack = 0;
};
