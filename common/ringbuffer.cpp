/*
 * Moves bytes from one writer thread to one reader thread without locks. A write is admitted,
 * copied piece by piece and then published by storing the write position; a read mirrors this, and
 * its bytes become free only when the read position is stored. Beside the positions runs a flow
 * state, flowing, draining or waiting, which both sides change: while it is waiting, reads give
 * nothing until a write passes the prefill mark or the wait is cleared. Storage is either one
 * block of the ring's own or segments lent by a stripe set, and the copying code treats both
 * alike.
 */
#include "common/ringbuffer.h"

#include "common/debuglog.h"
#include "common/ringstripes.h"
#include "platform/text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

namespace {

/** Bytes of a ring; -1 beyond what a ring can hold. */
int32_t CapacityOf(uint16_t elementCount, uint16_t elementSize)
{
    // Computed in 64 bits, as 65535 * 65535 does not fit in an int32_t.
    const int64_t bytes = int64_t(elementCount) * elementSize;
    return bytes <= INT32_MAX ? static_cast<int32_t>(bytes) : -1;
}

} // namespace

CRingBuffer::CRingBuffer(uint16_t elementCount, uint16_t elementSize, std::string_view name)
    : m_capacity(CapacityOf(elementCount, elementSize)), m_elementSize(elementSize), m_name(name)
{
    TruncateUtf8(m_name, kMaxNameChars);
    AllocateStorage();
}

CRingBuffer::CRingBuffer(uint16_t elementCount, uint16_t elementSize, std::string_view name, CRingStripes& stripes,
                         int slot, int32_t segmentBytes)
    : m_capacity(CapacityOf(elementCount, elementSize)), m_elementSize(elementSize), m_name(name)
{
    TruncateUtf8(m_name, kMaxNameChars);
    // The segment of an offset is found by a multiply: exact while offset * segment size < 2^32.
    if (segmentBytes > 0 && segmentBytes < m_capacity && uint64_t(m_capacity) * uint64_t(segmentBytes) < (uint64_t(1) << 32)) {
        m_storage = stripes.Take(slot, m_capacity, segmentBytes);
        if (m_storage) {
            m_stripes = &stripes;
            m_stripeSlot = slot;
            m_segmentBytes = segmentBytes;
            // 2^32 / segment size, rounded up so that the first byte of a segment does not land in
            // the one before. For 960 bytes it is 4473925: offset 1919 gives segment 1 and offset
            // 1920 gives segment 2.
            m_segmentReciprocal = static_cast<uint32_t>(((uint64_t(1) << 32) + uint64_t(segmentBytes) - 1) / uint64_t(segmentBytes));
            m_segmentStride = static_cast<uint32_t>(stripes.Stride());
            return;
        }
    }
    AllocateStorage();
}

CRingBuffer::~CRingBuffer()
{
    // Set only when the slot was really taken; storage of the ring's own is freed by its
    // unique_ptr.
    if (m_stripes)
        m_stripes->Give(m_stripeSlot);
}

bool CRingBuffer::AllocateStorage()
{
    // An empty ring is not an error and is not logged; a capacity of -1 falls through to the
    // message below and ends as 0.
    if (m_capacity == 0)
        return false;
    if (m_capacity > 0)
        m_ownStorage.reset(new (std::nothrow) uint8_t[size_t(m_capacity)]);
    if (!m_ownStorage) {
        DebugPrint("%s: ERROR: Unable to allocate memory for ring buffer!", m_name);
        m_capacity = 0;
        return false;
    }
    m_storage = m_ownStorage.get();
    // The stride stays 0, which makes every offset fall into segment 0.
    m_segmentBytes = m_capacity;
    return true;
}

int32_t CRingBuffer::Used(Position write, Position read) const
{
    const int32_t written = OffsetOf(write);
    const int32_t readTo = OffsetOf(ReadPosition(write, read));
    // With capacity 1000, a write offset of 100 and a read offset of 900 give 100 - 900 + 1000 =
    // 200 bytes. Equal offsets mean empty, which is why a write may not fill the last byte.
    return written >= readTo ? written - readTo : written - readTo + m_capacity;
}

int32_t CRingBuffer::GetUsedBytes() const
{
    return Used(m_writePosition.load(std::memory_order_acquire), m_readPosition.load(std::memory_order_acquire));
}

void CRingBuffer::PrefetchRead(int32_t length) const
{
    const Position read = ReadPosition(m_writePosition.load(std::memory_order_relaxed), m_readPosition.load(std::memory_order_relaxed));
    Prefetch(OffsetOf(read), length, false);
}

void CRingBuffer::PrefetchWrite(int32_t length) const
{
    // Relaxed loads are enough here, since a stale position only makes the hint less useful.
    const Position write = m_writePosition.load(std::memory_order_relaxed);
    const int32_t used = Used(write, m_readPosition.load(std::memory_order_relaxed));
    Prefetch(OffsetOf(NextWritePosition(write, used)), length, true);
}

bool CRingBuffer::Write(const void* source, int32_t length)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(source);
    return WriteInPlace(length, [bytes](uint8_t* to, int32_t at, int32_t count) { std::memcpy(to, bytes + at, size_t(count)); });
}

CRingBuffer::Admission CRingBuffer::AdmitWrite(int32_t length, Position& write, int32_t& used)
{
    write = m_writePosition.load(std::memory_order_relaxed);
    // Acquire: an empty ring's bytes have all been copied out before they are written over.
    used = Used(write, m_readPosition.load(std::memory_order_acquire));

    // Checked before the length, so an empty write counts towards the limit too. The first 24
    // writes in a row at or above the mark still pass this check.
    const int32_t highWater = m_highWaterBytes.load(std::memory_order_acquire);
    if (highWater != 0) {
        if (used < highWater) {
            if (m_highWaterCount.load(std::memory_order_relaxed) != 0)
                m_highWaterCount.store(0, std::memory_order_relaxed);
        } else {
            // Saturates: the drop goes on until a write finds the ring below the mark.
            uint16_t count = m_highWaterCount.load(std::memory_order_relaxed);
            if (count != UINT16_MAX)
                m_highWaterCount.store(++count, std::memory_order_relaxed);
            if (count >= kHighWaterDropAfter)
                return ADMISSION_DROPPED;
        }
    }
    if (length <= 0)
        return length == 0 ? ADMISSION_EMPTY : ADMISSION_DROPPED;

    // One byte always stays free, because a full ring would look empty. With capacity 1000 and 200
    // bytes used, 799 bytes fit and 800 are dropped.
    if (length >= m_capacity - used) {
        if (!m_fullNotice.exchange(true, std::memory_order_relaxed))
            DebugPrint("%sRing Buffer full ... cannot add new packet!", m_name);
        return ADMISSION_DROPPED;
    }
    // Read first: the exchange is a locked instruction, and this runs for every frame.
    if (m_fullNotice.load(std::memory_order_relaxed) && m_fullNotice.exchange(false, std::memory_order_relaxed))
        DebugPrint("%sRing Buffer no longer full ...", m_name);
    // If the ring was emptied at offset 640 of one round, the bytes go to offset 0 of the other;
    // the reader's stored 640 then counts as offset 0 of the new round.
    write = NextWritePosition(write, used);
    return ADMISSION_ADMITTED;
}

void CRingBuffer::PublishWrite(Position write, int32_t length, int32_t used)
{
    // One subtraction is enough, as an admitted length is below the capacity: 900 + 200 in a ring
    // of 1000 gives 100.
    int32_t next = OffsetOf(write) + length;
    if (next >= m_capacity)
        next -= m_capacity;
    m_writePosition.store(Position(next) | (write & kRoundBit), std::memory_order_release);

    // The fill must exceed the mark, not just reach it: with a prefill of 1920 bytes and frames of
    // 640, the fourth write releases the ring. This comes after the position is stored, so a
    // reader that sees the ring flowing also finds the bytes.
    const int32_t prefill = m_prefillBytes.load(std::memory_order_acquire);
    const bool released = prefill != 0 && used + length > prefill && m_flow.load(std::memory_order_acquire) == FLOW_WAITING &&
                          Transition(FLOW_WAITING, FLOW_FLOWING);
    // A reader of many rings may sleep while this one had nothing for it.
    CWakeWord* wake = m_dataWake.load(std::memory_order_relaxed);
    // Wakes only when the ring turns readable, not for each frame added to a ring that already
    // holds some.
    if (wake && (released || (used == 0 && m_flow.load(std::memory_order_acquire) != FLOW_WAITING)))
        wake->Wake();
}

bool CRingBuffer::BeginRead(int32_t& length, Position& from)
{
    if (m_flow.load(std::memory_order_acquire) == FLOW_WAITING || length < 0) {
        length = 0;
        return false;
    }
    // One look at the writer's position: a ring found empty may start a new round right after.
    const Position write = m_writePosition.load(std::memory_order_acquire);
    from = ReadPosition(write, m_readPosition.load(std::memory_order_relaxed));
    const int32_t used = Used(write, from);
    // A short read still delivers what is there: asked for 640 with 300 stored, it gives 300 and
    // counts an underflow. In prefill mode the next read gives nothing until the wait ends.
    if (used < length) {
        if (m_prefillMode.load(std::memory_order_acquire))
            m_flow.store(FLOW_WAITING, std::memory_order_release);
        m_underflows.fetch_add(1, std::memory_order_relaxed);
        length = used;
    }
    if (length == 0) {
        // Applies only to a draining ring that has run out; a flowing one keeps its state.
        Transition(FLOW_DRAINING, FLOW_WAITING);
        return false;
    }
    return true;
}

void CRingBuffer::EndRead(Position from, int32_t length)
{
    int32_t next = OffsetOf(from) + length;
    if (next >= m_capacity)
        next -= m_capacity;
    // Stores the round of the position just read, which is how the reader follows the writer into
    // a new round.
    m_readPosition.store(Position(next) | (from & kRoundBit), std::memory_order_release);
}

void CRingBuffer::Read(void* destination, int32_t& length)
{
    Position from = 0;
    if (!BeginRead(length, from))
        return;
    uint8_t* bytes = static_cast<uint8_t*>(destination);
    ForEachPiece(OffsetOf(from), length, [bytes](const uint8_t* place, int32_t done, int32_t count) { std::memcpy(bytes + done, place, size_t(count)); });
    EndRead(from, length);
}

const uint8_t* CRingBuffer::ReadInPlace(void* spare, int32_t& length)
{
    // The read position has not moved since the last in-place read, so without this the same bytes
    // would be handed out again.
    EndReadInPlace();
    Position from = 0;
    if (!BeginRead(length, from))
        return nullptr;
    m_inPlaceFrom = from;
    // Recorded even when the bytes are copied to the spare buffer, so both cases are finished by
    // the same call.
    m_inPlaceLength.store(length, std::memory_order_relaxed);
    const int32_t at = OffsetOf(from);
    const int32_t segment = SegmentOf(at);
    const int32_t within = at - segment * m_segmentBytes;
    // The bytes can be used in place only if they end within the segment they start in.
    if (within + length <= m_segmentBytes)
        return m_storage + size_t(segment) * m_segmentStride + size_t(within);
    uint8_t* bytes = static_cast<uint8_t*>(spare);
    ForEachPiece(at, length, [bytes](const uint8_t* place, int32_t done, int32_t count) { std::memcpy(bytes + done, place, size_t(count)); });
    return bytes;
}

void CRingBuffer::EndReadInPlace()
{
    // Only the reader changes it while it runs (a reset waits until neither side does): a load and a
    // store, not a locked exchange, which would cost two such instructions per ring and mix cycle.
    const int32_t length = m_inPlaceLength.load(std::memory_order_relaxed);
    if (length == 0)
        return;
    m_inPlaceLength.store(0, std::memory_order_relaxed);
    EndRead(m_inPlaceFrom, length);
}

void CRingBuffer::StartDrain()
{
    Flow current = m_flow.load(std::memory_order_acquire);
    while (current != FLOW_WAITING) {
        // A failed exchange reloads the state, and the fill is looked at again because the other
        // side may have moved on. A ring already waiting is left as it is.
        const Flow next = GetUsedBytes() > 0 ? FLOW_DRAINING : FLOW_WAITING;
        if (m_flow.compare_exchange_weak(current, next, std::memory_order_acq_rel))
            break;
    }
    // The reader plays out what is left, or ends the stream.
    WakeReader();
}

void CRingBuffer::ClearPrefillWait()
{
    // Read first: the writer calls this for every frame, and a store takes the line from the reader.
    if (m_flow.load(std::memory_order_acquire) != FLOW_FLOWING) {
        m_flow.store(FLOW_FLOWING, std::memory_order_release);
        WakeDataReader();
    }
}

bool CRingBuffer::IsLevelReached()
{
    const Position write = m_writePosition.load(std::memory_order_acquire);
    if (Used(write, m_readPosition.load(std::memory_order_relaxed)) >= m_levelBytes.load(std::memory_order_acquire))
        return true;
    Flow draining = FLOW_DRAINING;
    // Taking over the writer's position, round included, discards the rest of the old stream. If
    // the state is no longer draining, the bytes are kept.
    if (m_flow.compare_exchange_strong(draining, FLOW_WAITING, std::memory_order_acq_rel))
        m_readPosition.store(write, std::memory_order_release);
    return false;
}

void CRingBuffer::Reset()
{
    // These stores do not order anything between threads, so the caller must have stopped both
    // sides. The storage and the wake targets are kept.
    m_writePosition.store(0, std::memory_order_relaxed);
    m_readPosition.store(0, std::memory_order_relaxed);
    // Otherwise a later end of an in-place read would move the read position of the emptied ring.
    m_inPlaceLength.store(0, std::memory_order_relaxed);
    m_flow.store(FLOW_FLOWING, std::memory_order_relaxed);
    m_prefillMode.store(false, std::memory_order_relaxed);
    m_prefillBytes.store(0, std::memory_order_relaxed);
    m_highWaterBytes.store(0, std::memory_order_relaxed);
    m_levelBytes.store(0, std::memory_order_relaxed);
    m_fullNotice.store(false, std::memory_order_relaxed);
    m_highWaterCount.store(0, std::memory_order_relaxed);
    m_underflows.store(0, std::memory_order_release);
}
