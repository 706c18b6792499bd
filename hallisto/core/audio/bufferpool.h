#pragma once
// A pool of equal receive buffers that a receiving thread takes round-robin and hands to the
// queues of the threads that consume them. A buffer is free when it is neither in use nor
// queued; its consumer gives it back (ReturnBuffer), which frees it once no queue holds it.

#include <atomic>
#include <cstdint>
#include <memory>

/** One received datagram or frame with its length and when it arrived. */
struct BufferRecord {
    uint8_t* data = nullptr;
    int32_t length = 0;
    int32_t capacity = 0;
    uint32_t receiveTime = 0;        // multimedia clock, ms
    uint32_t presentationSeconds = 0;
    uint32_t presentationMicroseconds = 0;
    std::atomic<uint8_t> inUse{0};
    std::atomic<uint16_t> queuedCount{0};

    bool IsFree() const
    {
        return inUse.load(std::memory_order_acquire) == 0 && queuedCount.load(std::memory_order_acquire) == 0;
    }
};

class CBufferPool {
public:
    /** `count` buffers of `bufferSize` bytes; none when the memory cannot be had (logged). */
    CBufferPool(int32_t count, int32_t bufferSize);
    ~CBufferPool();
    CBufferPool(const CBufferPool&) = delete;
    CBufferPool& operator=(const CBufferPool&) = delete;

    /**
     * The next free buffer after the last one handed out, marked in use; null (logged) when all
     * are busy. The buffer last handed out is not reconsidered.
     */
    BufferRecord* GetNextAvailable();

    int32_t GetCount() const { return m_count; }
    /** Buffers in use or queued at this moment. */
    int32_t CountBusy() const;

private:
    int32_t m_lastPosition = -1;
    int32_t m_count = 0;
    std::unique_ptr<BufferRecord[]> m_buffers;
    std::unique_ptr<uint8_t[]> m_storage;
};

/**
 * A consumer is done with a buffer: its queued count goes down and, at 0, it is no longer in use.
 * False (logged) when no queue held it; it is then freed all the same.
 */
bool ReturnBuffer(BufferRecord& buffer);
