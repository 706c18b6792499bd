#pragma once
// A client's queue of received audio datagrams between the receive-buffering thread, which
// fills it, and the client's receive thread, which empties it. No lock: a slot is filled only
// while empty and emptied by clearing it, each side keeping its own index.

#include "hallisto/core/audio/bufferpool.h"
#include "platform/wakeword.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>

class CAudioReceiveWorker;

class CBufferQueue {
public:
    static constexpr int32_t kSlots = 120;
    static constexpr size_t kMaxNameChars = 49;

    /** Empty and disabled, without a name. */
    CBufferQueue() = default;
    /** A ring of fewer slots (1 to kSlots). */
    explicit CBufferQueue(int32_t slots) : m_slotCount(slots < 1 ? 1 : slots > kSlots ? kSlots : slots) {}
    CBufferQueue(const CBufferQueue&) = delete;
    CBufferQueue& operator=(const CBufferQueue&) = delete;

    /** Producer: queues the buffer and counts it queued; false (logged) when disabled or full. */
    bool QueueBuffer(BufferRecord* buffer);
    /** Consumer: the oldest queued buffer, taken out of its slot; null when none waits. */
    BufferRecord* TakeBuffer();

    // A consumer that sleeps until there is a buffer: it arms, looks once more (and for a stop),
    // then waits; the producer wakes it after queueing.

    void ArmConsumerWait() { m_consumerWake.Arm(); }
    void DisarmConsumerWait() { m_consumerWake.Disarm(); }
    /** Consumer: sleeps until woken or timeoutMs (CWakeWord::kForever: no limit) has passed. */
    void WaitForProducer(uint32_t timeoutMs) { m_consumerWake.Wait(timeoutMs); }
    /**
     * Producer, after queueing one or more buffers (or a stop request): wakes a waiting consumer,
     * or marks the queue with the worker that serves it.
     */
    void WakeConsumer();
    /** The consumer is a worker that serves many queues, this one as the client's (null: none). */
    void SetWorker(CAudioReceiveWorker* worker, int client);

    /** Consumer: named after the client's label (at most 49 characters) while its thread runs. */
    void SetName(std::string_view name);
    void Enable() { m_enabled.store(true, std::memory_order_release); }
    void Disable() { m_enabled.store(false, std::memory_order_release); }
    bool IsEnabled() const { return m_enabled.load(std::memory_order_acquire); }
    /** Slots holding a buffer at this moment. */
    int32_t CountQueued() const;

private:
    std::string GetName() const;

    // The consumer names the queue while the producer may be logging with the name.
    mutable std::mutex m_nameLock;
    std::string m_name;
    std::array<std::atomic<BufferRecord*>, kSlots> m_slots{};
    int32_t m_slotCount = kSlots;
    int32_t m_writeIndex = 0;   // producer's
    int32_t m_readIndex = 0;    // consumer's
    std::atomic<bool> m_enabled{false};
    CWakeWord m_consumerWake;
    std::atomic<CAudioReceiveWorker*> m_worker{nullptr};
    std::atomic<int> m_client{0};
};
