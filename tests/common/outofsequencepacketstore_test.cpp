/*
 * Saves frames in a COutOfSequencePacketStore and checks which ones come back, by sequence or by
 * packet ID. MakeFrame writes the four-byte header, length then ID, that the store reads. Taking a
 * frame removes it, so the tests watch GetCount beside the returned pointer. The remaining tests
 * cover the wrap of the 16-bit ID, a full store with its limited logging, and length fields that
 * disagree with the bytes received.
 */
#include "common/outofsequencepacketstore.h"

#include "support/debugcapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Store = COutOfSequencePacketStore;

// The length must be at least 4, as the header is written unconditionally, low byte first: 300
// becomes 2C 01 in hex. The filler depends on the ID, so frames with neighbouring IDs differ in
// their bodies too.
std::vector<uint8_t> MakeFrame(uint16_t packetId, uint16_t length = 8)
{
    std::vector<uint8_t> frame(length, static_cast<uint8_t>(packetId * 3));
    frame[0] = static_cast<uint8_t>(length);
    frame[1] = static_cast<uint8_t>(length >> 8);
    frame[2] = static_cast<uint8_t>(packetId);
    frame[3] = static_cast<uint8_t>(packetId >> 8);
    return frame;
}

bool Save(Store& store, uint16_t packetId)
{
    // This vector is gone when the function returns, so the frames taken later show that the store
    // keeps its own copy.
    const std::vector<uint8_t> frame = MakeFrame(packetId);
    return store.Save(frame.data(), frame.size());
}

/** The packet ID of a taken frame, or -1 for none. */
int IdOf(const uint8_t* frame)
{
    return frame == nullptr ? -1 : Store::FramePacketId(frame);
}

TEST(OutOfSequencePacketStoreTest, TakeNextReturnsTheFramesInSequence)
{
    Store store;
    for (uint16_t id : {7, 5, 6})
        ASSERT_TRUE(Save(store, id));
    EXPECT_EQ(IdOf(store.TakeNext(4)), 5);
    EXPECT_EQ(IdOf(store.TakeNext(5)), 6);
    EXPECT_EQ(IdOf(store.TakeNext(6)), 7);
    // Nothing is left after 7, and an empty store answers with null.
    EXPECT_EQ(store.TakeNext(7), nullptr);
    EXPECT_EQ(store.GetCount(), 0);
}

TEST(OutOfSequencePacketStoreTest, TakeNextCountsAcrossTheWrap)
{
    struct Case {
        std::vector<uint16_t> stored;
        uint16_t last;
        int expected;
    };
    // The stored ID with the smallest 16-bit distance ahead of the last one wins, and gaps are
    // allowed. After 65534, ID 2 is 4 ahead and ID 100 is 102 ahead, so 2 is taken although it was
    // stored second.
    const Case cases[] = {
        {{100, 2}, 65534, 2},
        {{3, 0, 65535}, 65534, 65535},
        {{3, 0}, 65535, 0},
        {{9, 5}, 5, 5},             // the last ID itself has distance 0
        {{4}, 5, -1},               // just behind the last ID: distance 65535
        {{65535, 1}, 0, 1},
        {{}, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.last);
        Store store;
        for (uint16_t id : c.stored)
            ASSERT_TRUE(Save(store, id));
        EXPECT_EQ(IdOf(store.TakeNext(c.last)), c.expected);
        // A successful take removes exactly one frame; a failed one removes none.
        EXPECT_EQ(store.GetCount(), int(c.stored.size()) - (c.expected >= 0 ? 1 : 0));
    }
}

TEST(OutOfSequencePacketStoreTest, TakeByIdReturnsTheFrameBytes)
{
    Store store;
    const std::vector<uint8_t> frame = MakeFrame(42, 300);
    ASSERT_TRUE(store.Save(frame.data(), frame.size()));
    ASSERT_TRUE(Save(store, 43));
    EXPECT_EQ(store.TakeById(41), nullptr);
    EXPECT_EQ(store.GetCount(), 2);
    const uint8_t* taken = store.TakeById(42);
    ASSERT_NE(taken, nullptr);
    // The bytes are compared before the next Save, which reuses the slot that the pointer refers
    // to.
    EXPECT_EQ(std::vector<uint8_t>(taken, taken + 300), frame);
    EXPECT_EQ(store.GetCount(), 1);
    // The freed slot is the lowest and is filled first.
    ASSERT_TRUE(Save(store, 44));
    EXPECT_EQ(IdOf(store.TakeById(44)), 44);
    store.Clear();
    EXPECT_EQ(store.GetCount(), 0);
    EXPECT_EQ(store.TakeById(43), nullptr);
}

TEST(OutOfSequencePacketStoreTest, EleventhFrameIsRefusedAndListsTheStore)
{
    DebugCapture capture;
    Store store;
    for (uint16_t id = 100; id < 110; ++id)
        ASSERT_TRUE(Save(store, id));
    // Ten frames fill the store. The refusal logs every position, and the loop below shows that
    // none of the ten was overwritten.
    EXPECT_FALSE(Save(store, 110));
    EXPECT_EQ(capture.Count("ERROR: Unable to save out of sequence packet!!!"), 1u);
    EXPECT_EQ(capture.Count("Postion: 0:, Packet ID: 100"), 1u);
    EXPECT_EQ(capture.Count("Postion: 9:, Packet ID: 109"), 1u);
    EXPECT_EQ(store.GetCount(), 10);
    for (uint16_t id = 100; id < 110; ++id)
        EXPECT_EQ(IdOf(store.TakeById(id)), id);
}

TEST(OutOfSequencePacketStoreTest, AFloodOfRefusedFramesIsLoggedOnlyAFewTimes)
{
    DebugCapture capture;
    Store store;
    for (uint16_t id = 100; id < 110; ++id)
        ASSERT_TRUE(Save(store, id));
    for (uint16_t id = 110; id < 1110; ++id)
        EXPECT_FALSE(Save(store, id));
    // A thousand frames are refused, yet the error and the listing that goes with it appear twice
    // each.
    EXPECT_EQ(capture.Count("ERROR: Unable to save out of sequence packet!!!"), 2u);
    EXPECT_EQ(capture.Count("Postion: 0:, Packet ID: 100"), 2u);
}

TEST(OutOfSequencePacketStoreTest, LengthFieldMustLieWithinTheBytesReceived)
{
    struct Case {
        uint16_t lengthField;
        size_t available;
        bool saved;
        const char* message;
    };
    // The length field may be 4 to 1405 and no more than the bytes available; surplus bytes, as in
    // 20 of 1948, do no harm. 1406 is refused although enough bytes are there, and 3 available
    // bytes are too few even for the header.
    const Case cases[] = {
        {4, 4, true, nullptr},
        {1405, 1405, true, nullptr},
        {20, 1948, true, nullptr},
        {1406, 1948, false, "ERROR: Source packet size too large!!!!"},
        {3, 8, false, "length 3 invalid"},
        {0, 8, false, "length 0 invalid"},
        {100, 60, false, "length 100 invalid"},
        {8, 3, false, "truncated"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lengthField);
        DebugCapture capture;
        Store store;
        // The buffer is as large as the greatest available value in the table, so Save is never
        // told of more bytes than exist. The length field is then overwritten with the one under
        // test.
        std::vector<uint8_t> frame = MakeFrame(1, 1948);
        frame[0] = static_cast<uint8_t>(c.lengthField);
        frame[1] = static_cast<uint8_t>(c.lengthField >> 8);
        EXPECT_EQ(store.Save(frame.data(), c.available), c.saved);
        EXPECT_EQ(store.GetCount(), c.saved ? 1 : 0);
        if (c.message != nullptr) {
            EXPECT_EQ(capture.Count(c.message), 1u);
        }
    }
}

} // namespace
