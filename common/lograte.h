#pragma once
// Holds back a log line that a peer can provoke at will (a malformed datagram, a refused
// connection): the first is written, then at most one per interval, which tells how many were
// held back since the last one written. Without it a flood of such input fills the disk and
// keeps the thread that writes the lines from its real work. A burst above 1 lets that many lines
// through in each interval, for lines a working peer may cause a few of at once.

#include <cstdint>
#include <mutex>
#include <unordered_map>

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

    /**
     * For a line another rate let through that this one then held back: the count the other's
     * Allow gave goes with this rate's next line written, so that no line is left out of every count.
     */
    void Carry(uint32_t heldBack);

    /** Starts afresh, as a new rate: a process that serves again from the start (the tests). */
    void Forget();

private:
    std::mutex m_lock;
    const uint32_t m_intervalMs;
    const uint32_t m_burst;
    bool m_started = false;
    uint32_t m_windowStartMs = 0;
    uint32_t m_writtenInWindow = 0;
    uint32_t m_heldBack = 0;
};

/**
 * One CLogRate for each peer address, for lines a peer can provoke from many connections at once
 * (before login, at a refused accept): an address's connections together write at most one such
 * line per interval. The table holds at most maxAddresses; beyond them, addresses whose interval
 * has passed make room, and while none has, the newcomers share one rate.
 */
class CAddressLogRates {
public:
    static constexpr size_t kDefaultMaxAddresses = 1024;

    /** burst: lines of each address in each interval (and of the newcomers' shared rate). */
    explicit CAddressLogRates(uint32_t intervalMs = CLogRate::kDefaultIntervalMs,
                              size_t maxAddresses = kDefaultMaxAddresses, uint32_t burst = 1)
        : m_intervalMs(intervalMs), m_burst(burst), m_maxAddresses(maxAddresses), m_shared(intervalMs, burst)
    {
    }

    /** CLogRate::Allow for the address (network order). */
    bool Allow(uint32_t address, uint32_t& heldBack);

    /** CLogRate::Carry for the address, whose next line written tells the count. */
    void Carry(uint32_t address, uint32_t heldBack);

    /** Starts afresh, as new rates. */
    void Forget();

private:
    struct Rate {
        Rate(uint32_t intervalMs, uint32_t burst) : rate(intervalMs, burst) {}
        CLogRate rate;
        uint32_t lastMs = 0;
    };

    std::mutex m_lock;
    const uint32_t m_intervalMs;
    const uint32_t m_burst;
    const size_t m_maxAddresses;
    std::unordered_map<uint32_t, Rate> m_rates;
    CLogRate m_shared;
};

/** The process's rates for lines peers provoke before they log in (and for refused connections). */
CAddressLogRates& GetPeerAddressLogRates();

/**
 * A line one connection of the address provokes: written when neither the connection's own rate
 * nor its address's holds it back; heldBack then counts the lines held back by either.
 */
bool AllowPeerLine(CLogRate& connectionRate, uint32_t address, uint32_t& heldBack);
