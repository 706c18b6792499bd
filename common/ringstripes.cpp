/*
 * Reserves one anonymous mapping for all rings and hands out per-slot starting points within it,
 * guarded by one taken flag per slot. The constructor settles the sizes, Take claims a slot and
 * Give releases it. A failed reservation leaves m_base null, which Take answers with null.
 */
#include "common/ringstripes.h"

#include <new>

#include <sys/mman.h>

CRingStripes::CRingStripes(int slots, int32_t maxSegmentBytes, int maxSegments)
    : m_slots(slots > 0 ? slots : 0), m_maxSegmentBytes(maxSegmentBytes > 0 ? maxSegmentBytes : 0),
      m_maxSegments(maxSegments > 0 ? maxSegments : 0), m_stride(size_t(m_slots) * size_t(m_maxSegmentBytes)),
      m_taken(new (std::nothrow) std::atomic<bool>[size_t(m_slots)]())
{
    const size_t bytes = m_stride * size_t(m_maxSegments);
    if (bytes == 0 || !m_taken)
        return;
    // Reserved, not committed: only the segments rings reach are ever backed.
    void* base = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (base == MAP_FAILED)
        return;
    m_base = static_cast<uint8_t*>(base);
    m_bytes = bytes;
}

CRingStripes::~CRingStripes()
{
    if (m_base)
        munmap(m_base, m_bytes);
}

uint8_t* CRingStripes::Take(int slot, int32_t capacity, int32_t segmentBytes)
{
    if (!m_base || slot < 0 || slot >= m_slots || segmentBytes <= 0 || segmentBytes > m_maxSegmentBytes ||
        capacity <= 0 || capacity % segmentBytes != 0 || capacity / segmentBytes > m_maxSegments)
        return nullptr;
    // The exchange tests and claims in one step, so of two threads asking for one slot only one
    // gets it.
    if (m_taken[size_t(slot)].exchange(true, std::memory_order_acq_rel))
        return nullptr;
    // Slots lie segmentBytes apart: with 160-byte segments, slot 3 starts at byte 480.
    return m_base + size_t(slot) * size_t(segmentBytes);
}

void CRingStripes::Give(int slot)
{
    if (slot >= 0 && slot < m_slots)
        m_taken[size_t(slot)].store(false, std::memory_order_release);
}
