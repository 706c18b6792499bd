#include "common/ringbuffer.h"

#include "support/debugcapture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>
#include <vector>

namespace {

const char* const kName = "[Desk 1]: Rx Audio ";

std::vector<uint8_t> Sequence(int count, uint8_t first = 0)
{
    std::vector<uint8_t> bytes(count);
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

bool WriteBytes(CRingBuffer& ring, int count, uint8_t first = 0)
{
    const std::vector<uint8_t> bytes = Sequence(count, first);
    return ring.Write(bytes.data(), count);
}

std::vector<uint8_t> ReadBytes(CRingBuffer& ring, int count)
{
    std::vector<uint8_t> bytes(count);
    int32_t length = count;
    ring.Read(bytes.data(), length);
    bytes.resize(length);
    return bytes;
}

TEST(RingBufferTest, NewRingAfterStartDrainWaitsForPrefill)
{
    CRingBuffer ring(1400, 16, kName);
    ring.StartDrain();
    EXPECT_TRUE(ring.IsWaitingForPrefill());
    EXPECT_TRUE(ReadBytes(ring, 32).empty());
    EXPECT_EQ(ring.GetUnderflowCount(), 0u);
}

TEST(RingBufferTest, FullRingRefusesWholeWritesAndReportsEachEpisodeOnce)
{
    DebugCapture capture;
    CRingBuffer ring(10, 1, kName);
    EXPECT_TRUE(WriteBytes(ring, 9));
    EXPECT_FALSE(WriteBytes(ring, 1));
    EXPECT_FALSE(WriteBytes(ring, 1));
    EXPECT_EQ(ring.GetUsedBytes(), 9);
    EXPECT_EQ(capture.Count("[Desk 1]: Rx Audio Ring Buffer full ... cannot add new packet!"), 1u);

    EXPECT_EQ(ReadBytes(ring, 4), Sequence(4));
    EXPECT_TRUE(WriteBytes(ring, 1, 9));
    EXPECT_EQ(capture.Count("[Desk 1]: Rx Audio Ring Buffer no longer full ..."), 1u);
    EXPECT_EQ(ReadBytes(ring, 6), Sequence(6, 4));
}

TEST(RingBufferTest, WritesAndReadsCrossTheEndInOrder)
{
    CRingBuffer ring(10, 1, kName);
    ASSERT_TRUE(WriteBytes(ring, 6));
    ASSERT_EQ(ReadBytes(ring, 6).size(), 6u);
    EXPECT_TRUE(WriteBytes(ring, 7, 100));
    EXPECT_EQ(ring.GetUsedBytes(), 7);
    EXPECT_EQ(ReadBytes(ring, 7), Sequence(7, 100));
    EXPECT_EQ(ring.GetUsedBytes(), 0);
}

TEST(RingBufferTest, UnderflowReturnsWhatThereIsAndInPrefillModeWaitsAgain)
{
    for (bool prefillMode : {false, true}) {
        SCOPED_TRACE(prefillMode);
        CRingBuffer ring(100, 1, kName);
        if (prefillMode)
            ring.EnablePrefill();
        WriteBytes(ring, 5);
        EXPECT_EQ(ReadBytes(ring, 8), Sequence(5));
        EXPECT_EQ(ring.GetUnderflowCount(), 1u);
        EXPECT_EQ(ring.IsWaitingForPrefill(), prefillMode);

        WriteBytes(ring, 3);
        EXPECT_EQ(ReadBytes(ring, 3).size(), prefillMode ? 0u : 3u);
        ring.ClearPrefillWait();
        EXPECT_EQ(ReadBytes(ring, 3).size(), prefillMode ? 3u : 0u);
    }
}

TEST(RingBufferTest, PrefillReleasesOnlyAboveTheThreshold)
{
    CRingBuffer ring(100, 2, kName);
    ring.SetPrefillElements(20); // 40 bytes
    ring.StartDrain();
    ASSERT_TRUE(WriteBytes(ring, 40));
    EXPECT_TRUE(ring.IsWaitingForPrefill());
    EXPECT_TRUE(ReadBytes(ring, 2).empty());
    ASSERT_TRUE(WriteBytes(ring, 1, 40));
    EXPECT_FALSE(ring.IsWaitingForPrefill());
    EXPECT_EQ(ring.GetUsedElements(), 20);
    EXPECT_EQ(ReadBytes(ring, 41), Sequence(41));
}

TEST(RingBufferTest, TwentyFifthConsecutiveWriteAtHighWaterIsDropped)
{
    CRingBuffer ring(200, 1, kName);
    ring.SetHighWaterElements(10);
    ASSERT_TRUE(WriteBytes(ring, 12));
    for (int i = 1; i <= 24; ++i)
        EXPECT_TRUE(WriteBytes(ring, 1)) << i;
    EXPECT_FALSE(WriteBytes(ring, 1));
    EXPECT_FALSE(WriteBytes(ring, 1));
    EXPECT_EQ(ring.GetUsedBytes(), 36);

    // One write below the mark starts the count over.
    ReadBytes(ring, 30);
    EXPECT_TRUE(WriteBytes(ring, 4));
    for (int i = 1; i <= 24; ++i)
        EXPECT_TRUE(WriteBytes(ring, 1)) << i;
    EXPECT_FALSE(WriteBytes(ring, 1));
}

TEST(RingBufferTest, DrainPlaysOutTheRestThenWaits)
{
    CRingBuffer ring(100, 1, kName);
    ring.StartDrain();
    EXPECT_TRUE(ring.IsWaitingForPrefill()) << "empty ring goes straight to waiting";
    ring.ClearPrefillWait();

    WriteBytes(ring, 6);
    ring.StartDrain();
    EXPECT_TRUE(ring.IsDraining());
    EXPECT_EQ(ReadBytes(ring, 4), Sequence(4));
    EXPECT_EQ(ReadBytes(ring, 4), Sequence(2, 4)); // underflow without prefill mode keeps draining
    EXPECT_TRUE(ring.IsDraining());
    EXPECT_TRUE(ReadBytes(ring, 4).empty());
    EXPECT_TRUE(ring.IsWaitingForPrefill());
}

TEST(RingBufferTest, FailedLevelTestEmptiesADrainingRing)
{
    CRingBuffer ring(100, 1, kName);
    ring.SetLevelThreshold(10);
    WriteBytes(ring, 12);
    EXPECT_TRUE(ring.IsLevelReached());
    ring.StartDrain();
    ReadBytes(ring, 4);
    EXPECT_FALSE(ring.IsLevelReached());
    EXPECT_TRUE(ring.IsWaitingForPrefill());
    EXPECT_EQ(ring.GetUsedBytes(), 0);

    // A flowing ring below the level keeps its bytes.
    ring.ClearPrefillWait();
    WriteBytes(ring, 5);
    EXPECT_FALSE(ring.IsLevelReached());
    EXPECT_EQ(ring.GetUsedBytes(), 5);
}

TEST(RingBufferTest, ResetKeepsStorageAndClearsTheRest)
{
    CRingBuffer ring(100, 1, kName);
    ring.EnablePrefill();
    ring.SetPrefillElements(50);
    WriteBytes(ring, 5);
    ReadBytes(ring, 8);
    ring.Reset();
    EXPECT_EQ(ring.GetUsedBytes(), 0);
    EXPECT_EQ(ring.GetUnderflowCount(), 0u);
    EXPECT_FALSE(ring.IsWaitingForPrefill());
    EXPECT_TRUE(WriteBytes(ring, 99));
    EXPECT_EQ(ring.GetCapacity(), 100);
}

TEST(RingBufferTest, StorageThatCannotBeHadRefusesEveryWrite)
{
    DebugCapture capture;
    CRingBuffer ring(65535, 65535, "[Huge]");
    EXPECT_EQ(ring.GetCapacity(), 0);
    EXPECT_EQ(capture.Count("[Huge]: ERROR: Unable to allocate memory for ring buffer!"), 1u);
    EXPECT_FALSE(WriteBytes(ring, 1));
    EXPECT_TRUE(ReadBytes(ring, 1).empty());
}

TEST(RingBufferTest, NameIsCutTo59Characters)
{
    CRingBuffer ring(1, 1, std::string(80, 'n'));
    EXPECT_EQ(ring.GetName(), std::string(59, 'n'));
}

// One writing and one reading thread, as the audio paths use it: every byte arrives once, in order.
TEST(RingBufferTest, ProducerAndConsumerThreadsPassEveryByteInOrder)
{
    CRingBuffer ring(64, 2, kName);
    constexpr int kTotal = 200000;
    std::atomic<bool> done{false};

    std::thread writer([&] {
        uint8_t chunk[37];
        int next = 0;
        while (next < kTotal) {
            const int count = std::min<int>(sizeof(chunk), kTotal - next);
            for (int i = 0; i < count; ++i)
                chunk[i] = static_cast<uint8_t>((next + i) * 7);
            if (ring.Write(chunk, count))
                next += count;
            else
                std::this_thread::yield();
            if (next % 5 == 0)
                ring.ClearPrefillWait();
        }
        done = true;
    });

    int received = 0;
    bool inOrder = true;
    uint8_t buffer[29];
    while (received < kTotal) {
        int32_t length = sizeof(buffer);
        ring.Read(buffer, length);
        for (int i = 0; i < length; ++i)
            inOrder = inOrder && buffer[i] == static_cast<uint8_t>((received + i) * 7);
        received += length;
        (void)ring.IsLevelReached();
        if (length == 0 && done && ring.GetUsedBytes() == 0)
            break;
        if (length == 0)
            std::this_thread::yield();
    }
    writer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(received, kTotal);
}

} // namespace
