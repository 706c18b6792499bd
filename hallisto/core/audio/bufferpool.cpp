#include "hallisto/core/audio/bufferpool.h"

#include "common/debuglog.h"

#include <cstring>
#include <new>

CBufferPool::CBufferPool(int32_t count, int32_t bufferSize)
{
    if (count <= 0 || bufferSize <= 0)
        return;
    // One block for all the data: 25,000 separate allocations would only fragment the heap.
    m_buffers.reset(new (std::nothrow) BufferRecord[count]);
    m_storage.reset(new (std::nothrow) uint8_t[size_t(count) * size_t(bufferSize)]);
    if (!m_buffers || !m_storage) {
        DebugPrint("CBufferPool::CBufferPool: ***ERROR*** Unable to allocate %d buffers of %d bytes", count, bufferSize);
        m_buffers.reset();
        m_storage.reset();
        return;
    }
    // Touched once here, before any datagram: the round-robin search reaches every buffer within
    // the first half second of a full house, and a first write to each page there would fault
    // while the socket's queue fills.
    std::memset(m_storage.get(), 0, size_t(count) * size_t(bufferSize));
    for (int32_t i = 0; i < count; ++i) {
        m_buffers[i].data = m_storage.get() + size_t(i) * size_t(bufferSize);
        m_buffers[i].capacity = bufferSize;
    }
    m_count = count;
}

CBufferPool::~CBufferPool() = default;

BufferRecord* CBufferPool::GetNextAvailable()
{
    // From the start a full round; after a buffer was handed out, every other one.
    const int32_t candidates = m_lastPosition < 0 ? m_count : m_count - 1;
    int32_t position = m_lastPosition;
    for (int32_t step = 0; step < candidates; ++step) {
        position = position + 1 >= m_count ? 0 : position + 1;
        BufferRecord& buffer = m_buffers[position];
        if (buffer.IsFree()) {
            buffer.inUse.store(1, std::memory_order_release);
            m_lastPosition = position;
            return &buffer;
        }
    }
    DebugPrint("CBufferPool::GetNextAvailable: Pool: %p: No more Buffers available", static_cast<const void*>(this));
    return nullptr;
}

int32_t CBufferPool::CountBusy() const
{
    int32_t busy = 0;
    for (int32_t i = 0; i < m_count; ++i)
        busy += m_buffers[i].IsFree() ? 0 : 1;
    return busy;
}

bool ReturnBuffer(BufferRecord& buffer)
{
    // Several consumers (the viewers of one relayed frame) may give the same buffer back at once:
    // the count is lowered only from the value seen, so that a return too many never wraps it.
    uint16_t queued = buffer.queuedCount.load(std::memory_order_acquire);
    do {
        if (queued == 0) {
            DebugPrint("***ERROR*** Attempting to decrement a reference count that is already at zero!");
            buffer.inUse.store(0, std::memory_order_release);
            return false;
        }
    } while (!buffer.queuedCount.compare_exchange_weak(queued, uint16_t(queued - 1), std::memory_order_acq_rel,
                                                       std::memory_order_acquire));
    if (queued == 1)
        buffer.inUse.store(0, std::memory_order_release);
    return true;
}
