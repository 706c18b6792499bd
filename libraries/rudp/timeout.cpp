/*
 * Measures a timer by subtracting its start from the tick clock, unsigned.
 */
#include "libraries/rudp/timeout.h"

#include "libraries/rudp/executiv.h"

void Timeout::Start(uint32_t duration)
{
    m_start = rudp_ticks();
    m_duration = duration;
    m_active = true;
}

bool Timeout::Reached() const
{
    return m_active && rudp_ticks() - m_start >= m_duration;
}

uint32_t Timeout::Remaining() const
{
    if (!m_active)
        return 0xFFFFFFFFu;
    // Across the wrap, start 0xFFFFFFF0 and now 0x10 give 32 elapsed ticks.
    const uint32_t elapsed = rudp_ticks() - m_start;
    return elapsed >= m_duration ? 0 : m_duration - elapsed;
}
