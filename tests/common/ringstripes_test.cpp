#include "common/ringstripes.h"

#include "common/ringbuffer.h"

#include <gtest/gtest.h>

#include <memory>
#include <numeric>
#include <vector>

namespace {

std::vector<uint8_t> Counting(int count, uint8_t first)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    std::iota(bytes.begin(), bytes.end(), first);
    return bytes;
}

std::vector<uint8_t> ReadOut(CRingBuffer& ring, int count)
{
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    int32_t length = count;
    ring.Read(bytes.data(), length);
    bytes.resize(size_t(length));
    return bytes;
}

// Two neighbouring slots' rings of 5 segments of 4 bytes: writes and reads of every length cross
// segments and the end, and each ring keeps its own bytes in order.
TEST(RingStripesTest, StripedRingsPassTheirBytesInOrderAcrossSegmentsAndTheEnd)
{
    CRingStripes stripes(3, 4, 5);
    CRingBuffer first(10, 2, "[One]", stripes, 1, 4);
    CRingBuffer second(10, 2, "[Two]", stripes, 2, 4);
    ASSERT_EQ(first.GetCapacity(), 20);
    uint8_t next = 0;
    uint8_t expected = 0;
    for (int length = 1; length < 20; ++length) {
        // One byte stays behind, so the writer goes on around the ring instead of restarting.
        const std::vector<uint8_t> bytes = Counting(length, next);
        ASSERT_TRUE(first.Write(bytes.data(), length)) << length;
        ASSERT_TRUE(second.Write(Counting(length, 200).data(), length));
        next = uint8_t(next + length);
        EXPECT_EQ(ReadOut(first, length), Counting(length, expected)) << length;
        expected = uint8_t(expected + length);
        EXPECT_EQ(ReadOut(second, length), Counting(length, 200)) << length;
    }

    // Made in place: one call for each stretch, each within a segment, the stretches of one slot a
    // stride apart and the neighbouring slot's beside them.
    EXPECT_EQ(ReadOut(first, 20).size(), 0u);
    std::vector<std::pair<uint8_t*, int32_t>> pieces;
    ASSERT_TRUE(first.WriteInPlace(10, [&](uint8_t* to, int32_t at, int32_t bytes) {
        pieces.emplace_back(to, bytes);
        for (int32_t i = 0; i < bytes; ++i)
            to[i] = uint8_t(100 + at + i);
    }));
    for (size_t i = 0; i + 1 < pieces.size(); ++i)
        EXPECT_LE(pieces[i].second, 4);
    EXPECT_EQ(ReadOut(first, 10), Counting(10, 100));
}

TEST(RingStripesTest, ATakenSlotOrSizesThatDoNotFitGiveARingOfItsOwn)
{
    CRingStripes stripes(2, 4, 5);
    auto ring = std::make_unique<CRingBuffer>(10, 2, "[One]", stripes, 0, 4);
    // The slot is taken, the segments too large or too many, the slot beyond the last.
    CRingBuffer taken(10, 2, "[Two]", stripes, 0, 4);
    CRingBuffer wide(10, 2, "[Three]", stripes, 1, 8);
    CRingBuffer deep(12, 2, "[Four]", stripes, 1, 4);
    CRingBuffer outside(10, 2, "[Five]", stripes, 2, 4);
    for (CRingBuffer* each : {ring.get(), &taken, &wide, &deep, &outside}) {
        ASSERT_TRUE(each->Write(Counting(15, 1).data(), 15)) << each->GetName();
        EXPECT_EQ(ReadOut(*each, 15), Counting(15, 1)) << each->GetName();
    }
    EXPECT_EQ(stripes.Take(0, 20, 4), nullptr);
    ring.reset();
    EXPECT_NE(stripes.Take(0, 20, 4), nullptr) << "the slot is given back when its ring ends";
    EXPECT_NE(stripes.Take(1, 20, 4), nullptr) << "a ring of its own never took it";
}

} // namespace
