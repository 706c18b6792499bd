#include "common/ringbuffer.h"

#include "common/ringstripes.h"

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
    // Two bytes stay, so the next write goes on from offset 6 and crosses the end.
    ASSERT_EQ(ReadBytes(ring, 4), Sequence(4));
    EXPECT_TRUE(WriteBytes(ring, 7, 6));
    EXPECT_EQ(ring.GetUsedBytes(), 9);
    EXPECT_EQ(ReadBytes(ring, 9), Sequence(9, 4));
    EXPECT_EQ(ring.GetUsedBytes(), 0);
}

/** Writes `count` bytes from `first` on in place; where they went (null when dropped). */
const uint8_t* WriteInPlaceAt(CRingBuffer& ring, int count, uint8_t first = 0)
{
    const uint8_t* at = nullptr;
    const bool stored = ring.WriteInPlace(count, [&](uint8_t* to, int32_t from, int32_t bytes) {
        if (from == 0)
            at = to;
        for (int32_t i = 0; i < bytes; ++i)
            to[i] = static_cast<uint8_t>(first + from + i);
    });
    return stored ? at : nullptr;
}

// A ring its reader empties keeps its bytes at its start, where they stay in the cache.
TEST(RingBufferTest, WriterStartsAgainAtTheStartOfADrainedRing)
{
    CRingBuffer ring(100, 1, kName);
    const uint8_t* start = WriteInPlaceAt(ring, 30);
    ASSERT_NE(start, nullptr);
    ASSERT_EQ(ReadBytes(ring, 30), Sequence(30));
    EXPECT_EQ(WriteInPlaceAt(ring, 20, 50), start);
    EXPECT_EQ(ring.GetUsedBytes(), 20);

    // Not empty: the writer goes on after its last bytes, also before the reader has seen the new start.
    EXPECT_EQ(WriteInPlaceAt(ring, 10, 70), start + 20);
    EXPECT_EQ(ring.GetUsedBytes(), 30);
    EXPECT_EQ(ReadBytes(ring, 25), Sequence(25, 50));
    EXPECT_EQ(WriteInPlaceAt(ring, 5, 80), start + 30);
    EXPECT_EQ(ReadBytes(ring, 10), Sequence(10, 75));

    // Emptied by a failed level test, and by an underflow that returns the rest.
    ring.SetLevelThreshold(10);
    WriteInPlaceAt(ring, 4);
    ring.StartDrain();
    EXPECT_FALSE(ring.IsLevelReached());
    ring.ClearPrefillWait();
    EXPECT_EQ(WriteInPlaceAt(ring, 6, 1), start);
    EXPECT_EQ(ReadBytes(ring, 8), Sequence(6, 1));
    EXPECT_EQ(WriteInPlaceAt(ring, 99, 0), start) << "the whole ring but one byte is free again";
    EXPECT_EQ(ring.GetUsedBytes(), 99);
    EXPECT_EQ(ReadBytes(ring, 99), Sequence(99));
}

// A reader that uses the bytes where they lie: they stay its own until it gives them back, and
// bytes that cross the end come copied.
TEST(RingBufferTest, BytesReadInPlaceStayUnwrittenUntilGivenBack)
{
    CRingBuffer ring(10, 1, kName);
    ASSERT_TRUE(WriteBytes(ring, 6));
    uint8_t spare[10] = {};
    int32_t length = 4;
    const uint8_t* at = ring.ReadInPlace(spare, length);
    ASSERT_EQ(length, 4);
    ASSERT_NE(at, spare);
    EXPECT_EQ(std::vector<uint8_t>(at, at + 4), Sequence(4));
    EXPECT_EQ(ring.GetUsedBytes(), 6);
    EXPECT_FALSE(WriteBytes(ring, 4, 50)) << "only 3 bytes are free while the 4 are in use";
    ring.EndReadInPlace();
    EXPECT_EQ(ring.GetUsedBytes(), 2);

    // The writer goes on from offset 6 across the end; the read that crosses it is copied.
    ASSERT_TRUE(WriteBytes(ring, 6, 6));
    length = 8;
    at = ring.ReadInPlace(spare, length);
    ASSERT_EQ(at, spare);
    EXPECT_EQ(std::vector<uint8_t>(at, at + 8), Sequence(8, 4));
    // A further read in place gives the last back first; an underflow returns what there is.
    length = 5;
    at = ring.ReadInPlace(spare, length);
    ASSERT_EQ(length, 0);
    EXPECT_EQ(at, nullptr);
    EXPECT_EQ(ring.GetUnderflowCount(), 1u);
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

TEST(RingBufferTest, ADataReaderIsWokenOnlyWhenTheRingBecomesReadable)
{
    // An armed word that a wake has cleared: the sleeping reader would have been woken.
    CWakeWord wake;
    auto wokenBy = [&](auto&& step) {
        wake.Arm();
        step();
        const bool woken = !wake.IsArmed();
        wake.Disarm();
        return woken;
    };
    CRingBuffer ring(100, 2, kName);
    ring.SetDataWake(&wake);
    ring.EnablePrefill();
    ring.SetPrefillElements(5); // 10 bytes
    ring.StartDrain();
    EXPECT_FALSE(wokenBy([&] { WriteBytes(ring, 10); })) << "still waiting for prefill";
    EXPECT_TRUE(wokenBy([&] { WriteBytes(ring, 2); })) << "the write that ends the prefill wait";
    EXPECT_FALSE(wokenBy([&] { WriteBytes(ring, 2); })) << "a ring that had bytes already";
    ReadBytes(ring, 14);
    EXPECT_TRUE(wokenBy([&] { WriteBytes(ring, 2); })) << "the first bytes of a flowing ring found empty";

    ReadBytes(ring, 4); // the underflow sends the ring back to waiting
    ring.SetPrefillElements(0);
    EXPECT_FALSE(wokenBy([&] { WriteBytes(ring, 4); }));
    EXPECT_TRUE(wokenBy([&] { ring.ClearPrefillWait(); })) << "released by its writer";
    EXPECT_FALSE(wokenBy([&] { ring.ClearPrefillWait(); })) << "already flowing";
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
void PassEveryByteInOrder(CRingBuffer& ring)
{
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

TEST(RingBufferTest, ProducerAndConsumerThreadsPassEveryByteInOrder)
{
    CRingBuffer ring(64, 2, kName);
    PassEveryByteInOrder(ring);
    // Laid out in segments of 8 bytes a stride apart, the writes and reads cross them too.
    CRingStripes stripes(4, 8, 16);
    CRingBuffer striped(64, 2, kName, stripes, 3, 8);
    ASSERT_EQ(stripes.Take(3, 128, 8), nullptr) << "the ring holds its slot";
    PassEveryByteInOrder(striped);
}

// The writer starts again at the start whenever it finds the ring drained, while the reader races
// it with other sizes: every byte still arrives once, in order.
TEST(RingBufferTest, RestartsAtTheStartRaceNoBytesWithTheReader)
{
    CRingBuffer ring(50, 4, kName);
    constexpr int kTotal = 400000;
    int restarts = 0;

    std::thread writer([&] {
        uint32_t random = 12345;
        const uint8_t* start = nullptr;
        int next = 0;
        while (next < kTotal) {
            random = random * 1103515245u + 12345u;
            const int count = std::min<int>(1 + int(random >> 16) % 61, kTotal - next);
            const uint8_t* at = nullptr;
            const bool stored = ring.WriteInPlace(count, [&](uint8_t* to, int32_t from, int32_t bytes) {
                if (from == 0)
                    at = to;
                for (int32_t i = 0; i < bytes; ++i)
                    to[i] = static_cast<uint8_t>((next + from + i) * 7);
            });
            if (!stored) {
                std::this_thread::yield();
                continue;
            }
            if (!start)
                start = at;
            else if (at == start)
                ++restarts;
            next += count;
        }
    });

    int received = 0;
    bool inOrder = true;
    uint32_t random = 777;
    uint8_t buffer[90];
    while (received < kTotal) {
        random = random * 1103515245u + 12345u;
        int32_t length = 1 + int32_t(random >> 16) % int32_t(sizeof(buffer));
        ring.Read(buffer, length);
        for (int i = 0; i < length; ++i)
            inOrder = inOrder && buffer[i] == static_cast<uint8_t>((received + i) * 7);
        received += length;
        if (length == 0)
            std::this_thread::yield();
    }
    writer.join();
    EXPECT_TRUE(inOrder);
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(ring.GetUsedBytes(), 0);
    EXPECT_GT(restarts, 0);
}

} // namespace
