/*
 * Decides whether a log line about a peer may be written now, by two limits at once: one for its
 * address and one for all addresses together. Allow finds the address's window, renews both
 * windows if their interval has passed, then either counts the line as written or adds it to the
 * held-back count.
 */
#include "common/addresslograte.h"

#include "common/peeraddress.h"

#include "platform/clock.h"
#include "platform/format.h"

#include <iterator>

void CAddressLogRate::Refresh(Window& window, uint64_t nowMs)
{
    if (!window.started || nowMs - window.startMs >= kIntervalMs) {
        window.started = true;
        window.startMs = nowMs;
        // heldBack is kept, so the count lasts across quiet intervals until a line is written.
        window.written = 0;
    }
}

CAddressLogRate::Window& CAddressLogRate::WindowOf(const std::string& address, uint64_t nowMs)
{
    if (auto found = m_byAddress.find(address); found != m_byAddress.end())
        return found->second;
    if (m_byAddress.size() >= kAddressesKept) {
        // Addresses that have gone quiet and owe no count make room.
        for (auto it = m_byAddress.begin(); it != m_byAddress.end();)
            it = it->second.heldBack == 0 && nowMs - it->second.startMs >= kIntervalMs ? m_byAddress.erase(it) : std::next(it);
        if (m_byAddress.size() >= kAddressesKept)
            return m_others;
    }
    return m_byAddress[address];
}

bool CAddressLogRate::Allow(const std::string& peerAddress, uint32_t& heldBack)
{
    // One host's /64 is one address, however many of its addresses it writes from.
    const std::string address = PeerAddressKey(peerAddress);
    const uint64_t now = MonotonicMs64();
    std::lock_guard lock(m_lock);
    Window& window = WindowOf(address, now);
    Refresh(window, now);
    Refresh(m_shared, now);
    // Both limits are tested before either is charged, so a refused line uses up no allowance.
    // Five lines in one fresh interval give three written and two held back; the next one allowed
    // reports 2.
    if (window.written >= kLinesPerAddress || m_shared.written >= kSharedLines) {
        ++window.heldBack;
        return false;
    }
    ++window.written;
    ++m_shared.written;
    heldBack = window.heldBack;
    window.heldBack = 0;
    return true;
}

CAddressLogRate& GetLoginRejectionLogRate()
{
    static CAddressLogRate rate;
    return rate;
}

bool AllowLoginRejectionLine(const std::string& address, std::string& heldBackLine)
{
    uint32_t heldBack = 0;
    heldBackLine.clear();
    if (!GetLoginRejectionLogRate().Allow(address, heldBack))
        return false;
    if (heldBack > 0)
        heldBackLine = FormatText("%u failed logins from %s not shown", heldBack, address);
    return true;
}
