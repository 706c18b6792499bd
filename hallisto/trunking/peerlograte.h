#pragma once
// The log lines a peer can provoke at will (malformed or unwanted messages), held back per kind
// of line for each peer, and with the lines of the peer's other connections for its address: the
// first of a kind is written, then at most one per interval.

#include "common/lograte.h"

#include <cstdint>
#include <map>
#include <mutex>

class CPeerLogRates {
public:
    /**
     * True when a line of the kind (its format, one per call site) is to be written now; heldBack
     * is then the number of that kind not written since the last one that was.
     */
    bool Allow(const void* kind, uint32_t& heldBack)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        if (!m_rates[kind].Allow(heldBack))
            return false;
        uint32_t addressHeldBack = 0;
        if (m_address != 0 && !GetPeerAddressLogRates().Allow(m_address, addressHeldBack))
            return false;
        heldBack += addressHeldBack;
        return true;
    }
    /** The peer's address (network order): its connections' lines share its rate. */
    void SetAddress(uint32_t address)
    {
        std::lock_guard<std::mutex> lock(m_lock);
        m_address = address;
    }

private:
    std::mutex m_lock;
    uint32_t m_address = 0;
    // Keyed by call site: as many entries as there are such lines in the code.
    std::map<const void*, CLogRate> m_rates;
};

/** Writes a peer-provoked line through log(format, args...) unless its kind is held back. */
template <typename LogFunction, typename... Args>
void LogPeerLineOfKind(CPeerLogRates& rates, const void* kind, LogFunction log, const char* format, const Args&... args)
{
    uint32_t heldBack = 0;
    if (!rates.Allow(kind, heldBack))
        return;
    log(format, args...);
    if (heldBack != 0)
        log("... %u more such lines held back", heldBack);
}

/** The same, the line's format being its kind. */
template <typename LogFunction, typename... Args>
void LogPeerLine(CPeerLogRates& rates, LogFunction log, const char* format, const Args&... args)
{
    LogPeerLineOfKind(rates, format, log, format, args...);
}
