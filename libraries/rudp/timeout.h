#pragma once
// One timer of the reliable-UDP library, counted in ticks of the executive's clock.

#include <cstdint>

class Timeout {
public:
    /** Starts now with the given duration in ticks. */
    void Start(uint32_t duration);
    void Stop() { m_active = false; }
    bool Is_Active() const { return m_active; }
    /** Active and the duration has passed (an unsigned tick difference, safe across the wrap). */
    bool Reached() const;
    /** Ticks left: 0xFFFFFFFF when inactive, 0 when reached. */
    uint32_t Remaining() const;

private:
    uint32_t m_start = 0;
    bool m_active = false;
    uint32_t m_duration = 0;
};
