// The receive-buffer pool and a client's queue: round-robin hand-out, exhaustion and return,
// the queue's 120 slots and its refusal when full or disabled.

#include "hallisto/core/audio/bufferqueue.h"

#include "support/debugcapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <thread>
#include <vector>

namespace {

TEST(BufferPool, HandsOutRoundRobinUntilExhaustedAndAgainWhenBuffersComeBack)
{
    DebugCapture debug;
    CBufferPool pool(3, 100);
    BufferRecord* first = pool.GetNextAvailable();
    BufferRecord* second = pool.GetNextAvailable();
    BufferRecord* third = pool.GetNextAvailable();
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(second - first, 1);
    EXPECT_EQ(third - second, 1);
    EXPECT_EQ(pool.CountBusy(), 3);
    EXPECT_EQ(pool.GetNextAvailable(), nullptr);
    EXPECT_EQ(debug.Count("No more Buffers available"), 1u);

    // A buffer queued twice is free only when both consumers are done with it.
    CBufferQueue a;
    CBufferQueue b;
    a.Enable();
    b.Enable();
    ASSERT_TRUE(a.QueueBuffer(first));
    ASSERT_TRUE(b.QueueBuffer(first));
    EXPECT_TRUE(ReturnBuffer(*a.TakeBuffer()));
    EXPECT_EQ(pool.GetNextAvailable(), nullptr);
    EXPECT_TRUE(ReturnBuffer(*b.TakeBuffer()));
    EXPECT_EQ(pool.GetNextAvailable(), first) << "the search goes on after the last one handed out";

    // A buffer that no queue held is freed all the same, with an error.
    EXPECT_FALSE(ReturnBuffer(*second));
    EXPECT_EQ(debug.Count("***ERROR*** Attempting to decrement a reference count that is already at zero!"), 1u);
    EXPECT_EQ(pool.GetNextAvailable(), second);

    CBufferPool none(0, 100);
    EXPECT_EQ(none.GetNextAvailable(), nullptr);
}

TEST(BufferPool, ReturnsRacingOneTooManyLeaveTheCountAtZeroNeverWrapped)
{
    DebugCapture debug;
    CBufferPool pool(1, 16);
    BufferRecord* buffer = pool.GetNextAvailable();
    ASSERT_NE(buffer, nullptr);
    constexpr int kConsumers = 3;
    // 2000 rounds, fewer (never under 200) once 20 s have passed: on a machine with a fraction of a
    // core each round waits for all four threads to be scheduled, twice.
    constexpr int kRounds = 2000;
    constexpr int kMinRounds = 200;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each round the buffer is held twice and three consumers give it back at once.
    std::barrier sync(kConsumers + 1);
    std::atomic<bool> more{true};
    std::atomic<int> accepted{0};
    std::vector<std::thread> consumers;
    for (int c = 0; c < kConsumers; ++c)
        consumers.emplace_back([&] {
            for (;;) {
                sync.arrive_and_wait();
                if (!more.load())
                    return;
                if (ReturnBuffer(*buffer))
                    accepted.fetch_add(1);
                sync.arrive_and_wait();
            }
        });
    int wrapped = 0;
    int rounds = 0;
    for (;; ++rounds) {
        const bool go = rounds < kRounds && (rounds < kMinRounds || std::chrono::steady_clock::now() < deadline);
        more.store(go);
        if (go) {
            buffer->inUse.store(1);
            buffer->queuedCount.store(2);
        }
        sync.arrive_and_wait();
        if (!go)
            break;
        sync.arrive_and_wait();
        wrapped += buffer->queuedCount.load() != 0 ? 1 : 0;
    }
    for (std::thread& consumer : consumers)
        consumer.join();
    EXPECT_EQ(wrapped, 0);
    EXPECT_EQ(accepted.load(), 2 * rounds);
    EXPECT_EQ(debug.Count("already at zero"), size_t(rounds));
    EXPECT_TRUE(buffer->IsFree());
}

TEST(BufferQueue, RefusesWhileDisabledAndWhenAllSlotsAreTaken)
{
    DebugCapture debug;
    CBufferPool pool(CBufferQueue::kSlots + 1, 16);
    CBufferQueue queue;
    queue.SetName("Panel");
    BufferRecord* buffer = pool.GetNextAvailable();
    EXPECT_FALSE(queue.QueueBuffer(buffer));
    EXPECT_EQ(debug.Count("[Panel]: ***WARNING***: Buffer Queue"), 1u);

    queue.Enable();
    std::vector<BufferRecord*> queued{buffer};
    for (int i = 1; i < CBufferQueue::kSlots; ++i)
        queued.push_back(pool.GetNextAvailable());
    for (BufferRecord* b : queued)
        ASSERT_TRUE(queue.QueueBuffer(b));
    BufferRecord* extra = pool.GetNextAvailable();
    extra->length = 5;
    EXPECT_FALSE(queue.QueueBuffer(extra));
    EXPECT_EQ(debug.Count("[Panel]: ***ERROR***: Queue"), 1u);
    EXPECT_EQ(debug.Count("position not available ... # Buffers: 120, Index: 0, Length 5"), 1u);
    EXPECT_EQ(extra->queuedCount.load(), 0);

    // Taken in the order queued; a freed slot takes the next buffer.
    EXPECT_EQ(queue.TakeBuffer(), queued[0]);
    EXPECT_TRUE(queue.QueueBuffer(extra));
    for (int i = 1; i < CBufferQueue::kSlots; ++i)
        EXPECT_EQ(queue.TakeBuffer(), queued[size_t(i)]);
    EXPECT_EQ(queue.TakeBuffer(), extra);
    EXPECT_EQ(queue.TakeBuffer(), nullptr);
}

} // namespace
