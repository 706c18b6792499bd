/*
 * Passes received buffers from one producer to one consumer through a ring in which a null slot
 * means free. QueueBuffer raises the buffer's queued count, and TakeBuffer leaves it raised until
 * the consumer calls ReturnBuffer. Queueing wakes nobody by itself: the producer calls
 * WakeConsumer afterwards.
 */
#include "hallisto/core/audio/bufferqueue.h"

#include "common/debuglog.h"
#include "hallisto/core/audio/audioreceiveworker.h"
#include "platform/text.h"

bool CBufferQueue::QueueBuffer(BufferRecord* buffer)
{
    if (!IsEnabled()) {
        DebugPrint("[%s]: ***WARNING***: Buffer Queue %p disabled ... failed to queue buffer %p!!!", GetName(),
                   static_cast<const void*>(this), static_cast<const void*>(buffer));
        return false;
    }
    // The indices are not compared: the ring is full when the slot to write next is still
    // occupied. With 120 slots and nothing taken, the 121st buffer meets slot 0 again and is
    // refused, its count unchanged.
    std::atomic<BufferRecord*>& slot = m_slots[m_writeIndex];
    if (slot.load(std::memory_order_acquire) != nullptr) {
        const uint8_t* d = buffer->data;
        DebugPrint("[%s]: ***ERROR***: Queue %p, position not available ... # Buffers: %d, Index: %d, Length %d, Data: "
                   "%02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x %02x!!!",
                   GetName(), static_cast<const void*>(this), CountQueued(), m_writeIndex, buffer->length, d[0], d[1],
                   d[2], d[3], d[4], d[5], d[6], d[7], d[8], d[9], d[10], d[11]);
        return false;
    }
    // Counted before the slot shows it, since the consumer may take and return the buffer at once
    // and ReturnBuffer must not find zero.
    buffer->queuedCount.fetch_add(1, std::memory_order_acq_rel);
    slot.store(buffer, std::memory_order_release);
    m_writeIndex = m_writeIndex + 1 >= m_slotCount ? 0 : m_writeIndex + 1;
    return true;
}

BufferRecord* CBufferQueue::TakeBuffer()
{
    std::atomic<BufferRecord*>& slot = m_slots[m_readIndex];
    BufferRecord* buffer = slot.load(std::memory_order_acquire);
    if (!buffer)
        return nullptr;
    slot.store(nullptr, std::memory_order_release);
    m_readIndex = m_readIndex + 1 >= m_slotCount ? 0 : m_readIndex + 1;
    return buffer;
}

void CBufferQueue::SetName(std::string_view name)
{
    std::string text(name);
    TruncateUtf8(text, kMaxNameChars);
    std::lock_guard lock(m_nameLock);
    m_name = std::move(text);
}

std::string CBufferQueue::GetName() const
{
    std::lock_guard lock(m_nameLock);
    return m_name;
}

int32_t CBufferQueue::CountQueued() const
{
    int32_t count = 0;
    // Slots beyond m_slotCount stay null, so scanning the whole array is harmless.
    for (const auto& slot : m_slots)
        count += slot.load(std::memory_order_acquire) != nullptr ? 1 : 0;
    return count;
}

void CBufferQueue::WakeConsumer()
{
    if (CAudioReceiveWorker* worker = m_worker.load(std::memory_order_acquire))
        worker->MarkQueued(m_client.load(std::memory_order_relaxed));
    else
        m_consumerWake.Wake();
}

void CBufferQueue::SetWorker(CAudioReceiveWorker* worker, int client)
{
    // The client is stored before the worker is released, so WakeConsumer, on seeing the worker,
    // also sees its client.
    m_client.store(client, std::memory_order_relaxed);
    m_worker.store(worker, std::memory_order_release);
}
