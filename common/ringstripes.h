#pragma once
// Storage for one ring per slot (a client's receive or send ring), laid out so that the same
// segment of every slot's ring lies side by side: segment k of slot s at
// base + k * stride + s * segment bytes. A thread that visits every slot's ring at about the same
// place each cycle (the mixer, at the start of drained rings) then walks one dense stretch of memory
// instead of a page per ring. The address space is reserved once; pages are backed when touched.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>

class CRingStripes {
public:
    /** Room for `slots` rings of up to `maxSegments` segments of up to `maxSegmentBytes` bytes. */
    CRingStripes(int slots, int32_t maxSegmentBytes, int maxSegments);
    ~CRingStripes();

    CRingStripes(const CRingStripes&) = delete;
    CRingStripes& operator=(const CRingStripes&) = delete;

    /**
     * The slot's storage for a ring of `capacity` bytes in segments of `segmentBytes`: segment 0,
     * with the others every Stride() bytes on. Null when the slot is taken, the sizes do not fit
     * or the address space could not be had; the caller then keeps storage of its own.
     */
    uint8_t* Take(int slot, int32_t capacity, int32_t segmentBytes);
    /** Gives the slot back; its bytes are left as they are. */
    void Give(int slot);
    size_t Stride() const { return m_stride; }

private:
    uint8_t* m_base = nullptr;
    size_t m_bytes = 0;
    const int m_slots;
    const int32_t m_maxSegmentBytes;
    const int m_maxSegments;
    const size_t m_stride;
    std::unique_ptr<std::atomic<bool>[]> m_taken;
};
