#include "common/deferreddebuglines.h"

#include <algorithm>
#include <cstring>

CDeferredDebugLines::CDeferredDebugLines() : m_slots(std::make_unique<Slot[]>(kSlots)) {}

void CDeferredDebugLines::TakeLine(std::string_view line)
{
    const uint32_t taken = m_taken.load(std::memory_order_relaxed);
    if (taken - m_flushed.load(std::memory_order_acquire) >= kSlots) {
        m_lost.fetch_add(1, std::memory_order_relaxed);
        AnnounceArrival();
        return;
    }
    size_t length = std::min(line.size(), kSlotBytes);
    // Cut at a character boundary, never inside a UTF-8 sequence.
    if (length < line.size())
        while (length > 0 && (static_cast<uint8_t>(line[length]) & 0xC0) == 0x80)
            --length;
    Slot& slot = m_slots[taken % kSlots];
    std::memcpy(slot.text, line.data(), length);
    slot.length = static_cast<uint16_t>(length);
    m_taken.store(taken + 1, std::memory_order_release);
    AnnounceArrival();
}

void CDeferredDebugLines::AnnounceArrival()
{
    // Once per flush: the lines that follow before it are written by the same flush.
    if (!m_waiting.load(std::memory_order_relaxed) && !m_waiting.exchange(true, std::memory_order_acq_rel))
        m_arrivalWake();
}

void CDeferredDebugLines::Flush()
{
    std::lock_guard lock(m_flushLock);
    // Cleared before the look at what was taken: a line taken after it announces itself again.
    m_waiting.exchange(false, std::memory_order_acq_rel);
    const uint32_t taken = m_taken.load(std::memory_order_acquire);
    for (uint32_t at = m_flushed.load(std::memory_order_relaxed); at != taken; ++at) {
        const Slot& slot = m_slots[at % kSlots];
        OutputDebugText(std::string_view(slot.text, slot.length));
        // The slot is free again only once it has been written out.
        m_flushed.store(at + 1, std::memory_order_release);
    }
    if (const uint32_t lost = m_lost.exchange(0, std::memory_order_relaxed); lost != 0)
        DebugPrint("%u debug lines lost: more than %u came between two writes", lost, kSlots);
}
