#include "common/ringbuffer.h"

#include "common/debuglog.h"
#include "platform/text.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <new>

CRingBuffer::CRingBuffer(uint16_t elementCount, uint16_t elementSize, std::string_view name)
    : m_elementSize(elementSize), m_name(name)
{
    TruncateUtf8(m_name, kMaxNameChars);
    const int64_t bytes = int64_t(elementCount) * elementSize;
    if (bytes == 0)
        return;
    if (bytes <= INT32_MAX)
        m_storage.reset(new (std::nothrow) uint8_t[bytes]);
    if (!m_storage) {
        DebugPrint("%s: ERROR: Unable to allocate memory for ring buffer!", m_name);
        return;
    }
    m_capacity = static_cast<int32_t>(bytes);
}

int32_t CRingBuffer::Used(Position write, Position read) const
{
    const int32_t written = OffsetOf(write);
    const int32_t readTo = OffsetOf(ReadPosition(write, read));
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

    if (length >= m_capacity - used) {
        if (!m_fullNotice.exchange(true, std::memory_order_relaxed))
            DebugPrint("%sRing Buffer full ... cannot add new packet!", m_name);
        return ADMISSION_DROPPED;
    }
    // Read first: the exchange is a locked instruction, and this runs for every frame.
    if (m_fullNotice.load(std::memory_order_relaxed) && m_fullNotice.exchange(false, std::memory_order_relaxed))
        DebugPrint("%sRing Buffer no longer full ...", m_name);
    write = NextWritePosition(write, used);
    return ADMISSION_ADMITTED;
}

void CRingBuffer::PublishWrite(Position write, int32_t length, int32_t used)
{
    int32_t next = OffsetOf(write) + length;
    if (next >= m_capacity)
        next -= m_capacity;
    m_writePosition.store(Position(next) | (write & kRoundBit), std::memory_order_release);

    const int32_t prefill = m_prefillBytes.load(std::memory_order_acquire);
    if (prefill != 0 && used + length > prefill)
        Transition(FLOW_WAITING, FLOW_FLOWING);
}

void CRingBuffer::Read(void* destination, int32_t& length)
{
    if (m_flow.load(std::memory_order_acquire) == FLOW_WAITING || length < 0) {
        length = 0;
        return;
    }
    // One look at the writer's position: a ring found empty may start a new round right after.
    const Position write = m_writePosition.load(std::memory_order_acquire);
    const Position readPosition = ReadPosition(write, m_readPosition.load(std::memory_order_relaxed));
    const int32_t read = OffsetOf(readPosition);
    const int32_t used = Used(write, readPosition);
    if (used < length) {
        if (m_prefillMode.load(std::memory_order_acquire))
            m_flow.store(FLOW_WAITING, std::memory_order_release);
        m_underflows.fetch_add(1, std::memory_order_relaxed);
        length = used;
    }
    if (length == 0) {
        Transition(FLOW_DRAINING, FLOW_WAITING);
        return;
    }

    uint8_t* bytes = static_cast<uint8_t*>(destination);
    const int32_t first = std::min(length, m_capacity - read);
    std::memcpy(bytes, m_storage.get() + read, first);
    std::memcpy(bytes + first, m_storage.get(), length - first);
    int32_t next = read + length;
    if (next >= m_capacity)
        next -= m_capacity;
    m_readPosition.store(Position(next) | (readPosition & kRoundBit), std::memory_order_release);
}

void CRingBuffer::StartDrain()
{
    Flow current = m_flow.load(std::memory_order_acquire);
    while (current != FLOW_WAITING) {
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
    if (m_flow.load(std::memory_order_acquire) != FLOW_FLOWING)
        m_flow.store(FLOW_FLOWING, std::memory_order_release);
}

bool CRingBuffer::IsLevelReached()
{
    const Position write = m_writePosition.load(std::memory_order_acquire);
    if (Used(write, m_readPosition.load(std::memory_order_relaxed)) >= m_levelBytes.load(std::memory_order_acquire))
        return true;
    Flow draining = FLOW_DRAINING;
    if (m_flow.compare_exchange_strong(draining, FLOW_WAITING, std::memory_order_acq_rel))
        m_readPosition.store(write, std::memory_order_release);
    return false;
}

void CRingBuffer::Reset()
{
    m_writePosition.store(0, std::memory_order_relaxed);
    m_readPosition.store(0, std::memory_order_relaxed);
    m_flow.store(FLOW_FLOWING, std::memory_order_relaxed);
    m_prefillMode.store(false, std::memory_order_relaxed);
    m_prefillBytes.store(0, std::memory_order_relaxed);
    m_highWaterBytes.store(0, std::memory_order_relaxed);
    m_levelBytes.store(0, std::memory_order_relaxed);
    m_fullNotice.store(false, std::memory_order_relaxed);
    m_highWaterCount.store(0, std::memory_order_relaxed);
    m_underflows.store(0, std::memory_order_release);
}
