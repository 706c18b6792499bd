/*
 * Limits log lines per time window and tells the next line let through how many were suppressed
 * before it. The per-address table puts one such window behind each address and falls back to a
 * shared one when no place can be freed. A connection's line passes its own rate first and then
 * its address's, and a count taken from the first is handed on when the second refuses. The
 * table's lock is taken before a rate's own, never the other way round.
 */
#include "common/lograte.h"

#include "platform/clock.h"

#include <iterator>

bool CLogRate::Allow(uint32_t& heldBack)
{
    const uint32_t now = TimeGetTime();
    std::lock_guard lock(m_lock);
    // Unsigned subtraction keeps the age right when the 32-bit clock wraps: a start of 0xFFFFFFF0
    // and a now of 0x10 give 32 ms. The flag is needed because 0 is also a valid start.
    if (m_started && now - m_windowStartMs < m_intervalMs) {
        if (m_writtenInWindow >= m_burst) {
            ++m_heldBack;
            return false;
        }
    } else {
        m_started = true;
        m_windowStartMs = now;
        m_writtenInWindow = 0;
    }
    ++m_writtenInWindow;
    heldBack = m_heldBack;
    m_heldBack = 0;
    return true;
}

void CLogRate::Carry(uint32_t heldBack)
{
    std::lock_guard lock(m_lock);
    m_heldBack += heldBack;
}

void CLogRate::Forget()
{
    std::lock_guard lock(m_lock);
    m_started = false;
    m_windowStartMs = 0;
    m_writtenInWindow = 0;
    m_heldBack = 0;
}

bool CAddressLogRates::Allow(uint32_t address, uint32_t& heldBack)
{
    const uint32_t now = TimeGetTime();
    std::lock_guard lock(m_lock);
    auto found = m_rates.find(address);
    if (found == m_rates.end()) {
        if (m_rates.size() >= m_maxAddresses) {
            for (auto it = m_rates.begin(); it != m_rates.end();)
                it = now - it->second.lastMs >= m_intervalMs ? m_rates.erase(it) : std::next(it);
        }
        if (m_rates.size() >= m_maxAddresses)
            return m_shared.Allow(heldBack);
        found = m_rates.try_emplace(address, m_intervalMs, m_burst).first;
    }
    // Refused lines refresh this too, so an address that keeps provoking lines keeps its place in
    // the table.
    found->second.lastMs = now;
    return found->second.rate.Allow(heldBack);
}

void CAddressLogRates::Carry(uint32_t address, uint32_t heldBack)
{
    if (heldBack == 0)
        return;
    std::lock_guard lock(m_lock);
    auto found = m_rates.find(address);
    (found == m_rates.end() ? m_shared : found->second.rate).Carry(heldBack);
}

void CAddressLogRates::Forget()
{
    std::lock_guard lock(m_lock);
    m_rates.clear();
    m_shared.Forget();
}

CAddressLogRates& GetPeerAddressLogRates()
{
    // Never destroyed: connections may still end while the process exits.
    static CAddressLogRates& rates = *new CAddressLogRates;
    return rates;
}

bool AllowPeerLine(CLogRate& connectionRate, uint32_t address, uint32_t& heldBack)
{
    uint32_t connectionHeldBack = 0;
    if (!connectionRate.Allow(connectionHeldBack))
        return false;
    uint32_t addressHeldBack = 0;
    if (!GetPeerAddressLogRates().Allow(address, addressHeldBack)) {
        GetPeerAddressLogRates().Carry(address, connectionHeldBack);
        return false;
    }
    heldBack = connectionHeldBack + addressHeldBack;
    return true;
}
