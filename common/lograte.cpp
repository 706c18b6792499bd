#include "common/lograte.h"

#include "platform/clock.h"

bool CLogRate::Allow(uint32_t& heldBack)
{
    const uint32_t now = TimeGetTime();
    std::lock_guard lock(m_lock);
    if (m_started && now - m_lastWrittenMs < m_intervalMs) {
        ++m_heldBack;
        return false;
    }
    m_started = true;
    m_lastWrittenMs = now;
    heldBack = m_heldBack;
    m_heldBack = 0;
    return true;
}
