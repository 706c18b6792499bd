/*
 * Keeps RTP payloads in a ring of slots indexed by sequence number and hands them out in order.
 * Insert decides where the stream starts and fills slots at or ahead of m_next; Next empties the
 * slot at m_next and moves on. Neither takes a lock, so callers on different threads must
 * serialise them.
 */
#include "hallisto/media/webrtc/rtpreorderbuffer.h"

#include <cstring>

bool CRtpReorderBuffer::Insert(uint32_t ssrc, uint16_t sequence, const uint8_t* payload, size_t length)
{
    if (!payload || length == 0 || length > kMaxPayloadBytes)
        return false;
    if (!m_started || ssrc != m_ssrc)
        Restart(ssrc, sequence);
    // The signed 16-bit difference survives wraparound: with m_next 65535, sequence 1 is 2 ahead.
    const auto ahead = int16_t(uint16_t(sequence - m_next));
    if (ahead < 0 && ahead >= -kRestartBehind)
        return false;
    if (ahead < 0 || size_t(ahead) >= kSlots)
        Restart(ssrc, sequence);
    // Inside the 16-packet window each sequence has its own slot, so a used one means a duplicate.
    Slot& slot = SlotOf(sequence);
    if (slot.used)
        return false;
    slot.used = true;
    slot.sequence = sequence;
    slot.length = uint16_t(length);
    std::memcpy(slot.data.data(), payload, length);
    ++m_waiting;
    return true;
}

CRtpReorderBuffer::Result CRtpReorderBuffer::Next(uint8_t* out, size_t& length)
{
    length = 0;
    // Nine waiting packets are cut to three; gaps passed on the way are not counted as trimmed.
    if (m_waiting > kTrimAbove) {
        while (m_waiting > kTrimKeep) {
            Slot& slot = SlotOf(m_next++);
            if (slot.used) {
                slot.used = false;
                --m_waiting;
                ++m_trimmed;
            }
        }
    }
    if (m_waiting == 0) {
        m_gapLooks = 0;
        return Result::NONE;
    }
    Slot& slot = SlotOf(m_next);
    if (slot.used) {
        std::memcpy(out, slot.data.data(), slot.length);
        length = slot.length;
        slot.used = false;
        --m_waiting;
        ++m_next;
        m_gapLooks = 0;
        return Result::PACKET;
    }
    if (++m_gapLooks < kGapLooks)
        return Result::NONE;
    m_gapLooks = 0;
    ++m_next;
    return Result::LOST;
}

void CRtpReorderBuffer::Restart(uint32_t ssrc, uint16_t sequence)
{
    for (Slot& slot : m_slots)
        slot.used = false;
    m_started = true;
    m_ssrc = ssrc;
    m_next = sequence;
    m_waiting = 0;
    m_gapLooks = 0;
}
