#include "common/lograte.h"

#include "platform/clock.h"

bool CLogRate::Allow(uint32_t& heldBack)
{
    const uint32_t now = TimeGetTime();
    std::lock_guard lock(m_lock);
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
