// The receive-buffer pool and a client's queue: round-robin hand-out, exhaustion and return,
// the queue's 120 slots and its refusal when full or disabled.

#include "hallisto/core/bufferqueue.h"

#include "support/debugcapture.h"

#include <gtest/gtest.h>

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
