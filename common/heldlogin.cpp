#include "common/heldlogin.h"

#include "platform/clock.h"

#include <algorithm>

bool CHeldLogin::Offer(const std::string& address, const std::string& name, const uint8_t* payload, uint32_t length)
{
    m_address = address;
    m_name = name;
    const uint32_t wait = m_throttle.Admit(address, name);
    if (wait == 0) {
        m_holding = false;
        m_kept.clear();
        return true;
    }
    m_kept.assign(payload, payload + std::min(length, kLongestRequest));
    m_holding = true;
    m_dueMs = MonotonicMs64() + wait;
    return false;
}

bool CHeldLogin::TakeDue(std::vector<uint8_t>& request, uint32_t& putOffMs)
{
    putOffMs = 0;
    if (!m_holding || MonotonicMs64() < m_dueMs)
        return false;
    // Another connection of the address may have taken the turn meanwhile.
    if (const uint32_t wait = m_throttle.Admit(m_address, m_name); wait != 0) {
        m_dueMs = MonotonicMs64() + wait;
        putOffMs = wait;
        return false;
    }
    m_holding = false;
    request.swap(m_kept);
    m_kept.clear();
    return true;
}

uint32_t CHeldLogin::DueMs() const
{
    if (!m_holding)
        return UINT32_MAX;
    const uint64_t now = MonotonicMs64();
    return now >= m_dueMs ? 0 : uint32_t(m_dueMs - now);
}

bool CHeldLogin::Judged(Outcome outcome)
{
    switch (outcome) {
    case Outcome::Failed:
        m_throttle.Failed(m_address, m_name);
        ++m_failures;
        break;
    case Outcome::Succeeded:
        m_throttle.Succeeded(m_address, m_name);
        m_failures = 0;
        break;
    case Outcome::Other:
        break;
    }
    return m_failures >= kFailuresBeforeClose;
}
