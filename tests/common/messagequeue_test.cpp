/*
 * Tests a CMessageQueue by pushing payloads and comparing what SerializeFront writes, byte for
 * byte, with frames that Frame builds independently. Front sends one entry per call and thereby
 * removes it, so the order of the Front calls checks the order of the queue as well. The fixture's
 * tests start with an enabled queue of 50 entries, while the state tests build their own queues to
 * reach the disabled, full, byte-limited and wrapped cases. The last test drains one queue while
 * several threads push into it.
 */
#include "common/messagequeue.h"

#include "support/debugcapture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Returns just the bytes written, so a frame that did not fit, and therefore stays queued, comes
// back as an empty vector.
Bytes Front(CMessageQueue& queue, int form = 1, int32_t space = 1000)
{
    // At least one byte is allocated so that data() points at real memory even for a space of 0;
    // the queue is still told the true space. The 0xEE filler exposes bytes that were counted as
    // written but never set.
    Bytes buffer(space > 0 ? space : 1, 0xEE);
    const int32_t written = queue.SerializeFront(form, buffer.data(), space);
    buffer.resize(written);
    return buffer;
}

Bytes Frame(uint16_t id, uint16_t parameter, const Bytes& payload)
{
    // The 20 bytes around the payload are the two markers, the length, four zero bytes, the ID and
    // the parameter: 4 + 4 + 4 + 4 + 2 + 2. A payload of "abc" gives 23, pushed low byte first as
    // 17 00 00 00 in hex.
    const uint32_t total = static_cast<uint32_t>(payload.size() + 20);
    Bytes frame = {0x55, 0xAA, 0x00, 0xFF};
    for (int i = 0; i < 4; ++i)
        frame.push_back(static_cast<uint8_t>(total >> (8 * i)));
    frame.insert(frame.end(), {0, 0, 0, 0});
    frame.insert(frame.end(), {uint8_t(id), uint8_t(id >> 8), uint8_t(parameter), uint8_t(parameter >> 8)});
    frame.insert(frame.end(), payload.begin(), payload.end());
    frame.insert(frame.end(), {0xFF, 0x00, 0xAA, 0x55});
    return frame;
}

class MessageQueueTest : public ::testing::Test {
protected:
    // A new queue refuses pushes until it is enabled.
    MessageQueueTest() { queue.Enable(); }
    CMessageQueue queue{50};
};

TEST_F(MessageQueueTest, FramesAreByteExactInBothForms)
{
    ASSERT_TRUE(queue.PushCopy(0x1234, 0xABCD, "abc", 3));
    EXPECT_EQ(Front(queue), Frame(0x1234, 0xABCD, {'a', 'b', 'c'}));

    ASSERT_TRUE(queue.PushCopy(0x1234, 0xABCD, "abc", 3));
    // The legacy form has no markers: ID, parameter and a four-byte total, here 8 + 3 = 11, then
    // the payload.
    EXPECT_EQ(Front(queue, CMessageQueue::kLegacyForm), (Bytes{0x34, 0x12, 0xCD, 0xAB, 11, 0, 0, 0, 'a', 'b', 'c'}));
    EXPECT_FALSE(queue.HasMessages());
}

TEST_F(MessageQueueTest, CopiesOfInlineAndHeapPayloadsAreTakenAtPush)
{
    for (int32_t length : {0, 1, 10, 11, 5000}) {
        SCOPED_TRACE(length);
        Bytes payload(length);
        for (int32_t i = 0; i < length; ++i)
            payload[i] = static_cast<uint8_t>(i + 1);
        const Bytes expected = Frame(7, 9, payload);
        ASSERT_TRUE(queue.PushCopy(7, 9, payload.data(), length));
        // Wiping the source after the push proves that the queue took a copy; a kept pointer would
        // send zeros.
        std::fill(payload.begin(), payload.end(), 0);
        // The longest frame is 5000 + 20 bytes, more than the default space of Front.
        EXPECT_EQ(Front(queue, 1, 6000), expected);
    }
}

TEST_F(MessageQueueTest, WordsSplitIntoIdAndParameter)
{
    const uint8_t shared[12] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    // The low half of the word is the ID and the high half the parameter: 0x00050004 gives ID 4
    // and parameter 5.
    ASSERT_TRUE(queue.PushCopyWord(0x00050004u, shared, 2));
    ASSERT_TRUE(queue.PushSharedWord(0x00070006u, shared, 12));
    EXPECT_EQ(Front(queue), Frame(4, 5, {1, 2}));
    EXPECT_EQ(Front(queue), Frame(6, 7, Bytes(shared, shared + 12)));
}

TEST_F(MessageQueueTest, SharedPayloadIsReadWhenSent)
{
    uint8_t data[3] = {1, 2, 3};
    ASSERT_TRUE(queue.PushShared(8, 1, data, 3));
    // The change made after the push must appear in the frame. A shared payload is not copied, so
    // its memory has to stay valid until the entry is sent or dropped.
    data[0] = 9;
    EXPECT_EQ(Front(queue), Frame(8, 1, {9, 2, 3}));
}

TEST_F(MessageQueueTest, OwnedBlockIsSentWithParameterZero)
{
    std::unique_ptr<uint8_t[]> block(new uint8_t[20]);
    std::memset(block.get(), 0x42, 20);
    ASSERT_TRUE(queue.PushOwned(30, 77, std::move(block), 20));
    // The 77 given to PushOwned does not reach the frame, whose parameter is 0.
    EXPECT_EQ(Front(queue), Frame(30, 0, Bytes(20, 0x42)));
}

TEST_F(MessageQueueTest, FrameThatDoesNotFitStaysQueued)
{
    struct Case {
        int form;
        int32_t payload;
        int32_t space;
        int32_t written;
    };
    // Each pair straddles the exact frame size: 20 bytes of overhead in form 1, 8 in the legacy
    // form, and 11 + 20 = 31 with a payload. One byte too few writes nothing at all, not a partial
    // frame.
    const Case cases[] = {
        {1, 0, 19, 0}, {1, 0, 20, 20}, {CMessageQueue::kLegacyForm, 0, 7, 0},
        {CMessageQueue::kLegacyForm, 0, 8, 8}, {1, 11, 30, 0}, {1, 11, 31, 31},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "form " << c.form << " space " << c.space);
        const Bytes payload(c.payload, 0x11);
        ASSERT_TRUE(queue.PushCopy(3, 4, payload.data(), c.payload));
        EXPECT_EQ(Front(queue, c.form, c.space).size(), size_t(c.written));
        EXPECT_EQ(queue.HasMessages(), c.written == 0);
        // Removes the entry that did not fit, so that the next case starts empty. After a frame
        // that did fit, this call meets an empty queue.
        queue.PopFront();
    }
}

TEST(MessageQueueStateTest, NewQueueIsDisabledAndRefusesPushes)
{
    CMessageQueue queue(5);
    EXPECT_FALSE(queue.IsEnabled());
    EXPECT_FALSE(queue.PushCopy(1, 0, "x", 1));
    EXPECT_FALSE(queue.PushOwned(1, 0, std::unique_ptr<uint8_t[]>(new uint8_t[16]), 16));
    EXPECT_FALSE(queue.HasMessages());
    queue.Enable();
    EXPECT_TRUE(queue.PushCopy(1, 0, "x", 1));
    // Even an enabled queue refuses a null payload with a positive length, and a negative length;
    // neither adds to the count.
    EXPECT_FALSE(queue.PushCopy(1, 0, nullptr, 4));
    EXPECT_FALSE(queue.PushCopy(1, 0, "x", -1));
    EXPECT_EQ(queue.GetCount(), 1u);
}

TEST(MessageQueueStateTest, FullQueueRefusesPushesAndKeepsItsEntries)
{
    DebugCapture capture;
    CMessageQueue queue(3);
    queue.Enable();
    const char payload[] = "twelve bytes";
    for (uint16_t id = 1; id <= 3; ++id)
        ASSERT_TRUE(queue.PushCopy(id, 0, payload, 12));
    EXPECT_FALSE(queue.PushCopy(4, 0, payload, 12));
    EXPECT_FALSE(queue.PushOwned(5, 0, std::unique_ptr<uint8_t[]>(new uint8_t[16]), 16));
    // Two pushes were refused, but only one line is logged.
    EXPECT_EQ(capture.Count("Message queue full"), 1u);
    EXPECT_EQ(queue.GetCount(), 3u);

    for (uint16_t id = 1; id <= 3; ++id)
        EXPECT_EQ(Front(queue), Frame(id, 0, Bytes(payload, payload + 12)));
    EXPECT_FALSE(queue.HasMessages());
    EXPECT_TRUE(queue.PushCopy(6, 0, payload, 12));
}

TEST(MessageQueueStateTest, ByteLimitRefusesWhatWouldNotFitAndTakesItOnceSent)
{
    DebugCapture capture;
    CMessageQueue queue(100);
    queue.Enable();
    queue.SetByteLimit(1000);
    const std::vector<uint8_t> block(400, 7);
    ASSERT_TRUE(queue.PushCopy(1, 0, block.data(), 400));
    ASSERT_TRUE(queue.PushShared(2, 0, block.data(), 400));
    // The limit counts payload bytes without frame overhead: 400 + 400. A further 201 would make
    // 1001 and is refused, while 200 reaches exactly 1000 and is taken.
    EXPECT_EQ(queue.GetQueuedBytes(), 800u);
    // Every kind of payload counts, and a refusal says why.
    EXPECT_EQ(queue.TryPushCopy(3, 0, block.data(), 201), CMessageQueue::PushResult::NoRoom);
    EXPECT_FALSE(queue.PushOwned(4, 0, std::unique_ptr<uint8_t[]>(new uint8_t[400]), 400));
    EXPECT_EQ(queue.GetCount(), 2u);
    EXPECT_EQ(capture.Count("Message queue holds 800 of its 1000 bytes"), 1u) << "the second refusal is held back";
    EXPECT_EQ(queue.TryPushCopy(5, 0, block.data(), 200), CMessageQueue::PushResult::Queued);

    Front(queue);
    // Sending the first entry gives back its 400 bytes, 1000 - 400, which makes room for another
    // 400.
    EXPECT_EQ(queue.GetQueuedBytes(), 600u);
    EXPECT_EQ(queue.TryPushCopy(6, 0, block.data(), 400), CMessageQueue::PushResult::Queued);
    queue.Clear();
    EXPECT_EQ(queue.GetQueuedBytes(), 0u);
    // Clear has also disabled the queue, and the result names that cause instead of NoRoom.
    EXPECT_EQ(queue.TryPushCopy(7, 0, nullptr, 0), CMessageQueue::PushResult::Disabled);
}

TEST(MessageQueueStateTest, EntriesWrapAroundTheArray)
{
    CMessageQueue queue(2);
    queue.Enable();
    // Each round fills both places and empties them again, so 40 entries pass through an array of
    // two.
    for (uint16_t id = 0; id < 20; ++id) {
        ASSERT_TRUE(queue.PushCopy(id, id, &id, 2));
        // A null payload is accepted when its length is 0.
        ASSERT_TRUE(queue.PushCopy(id + 100, 0, nullptr, 0));
        EXPECT_EQ(Front(queue), Frame(id, id, {uint8_t(id), 0}));
        EXPECT_EQ(Front(queue), Frame(id + 100, 0, {}));
    }
}

TEST(MessageQueueStateTest, ClearDropsEntriesAndDisables)
{
    CMessageQueue queue(10);
    queue.Enable();
    const Bytes big(100, 1);
    queue.PushCopy(1, 0, big.data(), 100);
    queue.PushCopy(2, 0, "ab", 2);
    queue.PushOwned(3, 0, std::unique_ptr<uint8_t[]>(new uint8_t[50]), 50);
    queue.Clear();
    EXPECT_FALSE(queue.HasMessages());
    EXPECT_FALSE(queue.PushCopy(4, 0, "ab", 2));
    queue.Enable();
    EXPECT_TRUE(queue.PushCopy(4, 0, "ab", 2));
    // Left queued: the destructor frees the owned copy.
    queue.PushCopy(5, 0, big.data(), 100);
}

// Several pushing threads and the one draining connection thread, through a small queue that
// is often full: every message arrives once, in each sender's order, and byte-exact.
TEST(MessageQueueStateTest, ConcurrentPushersAndOneConsumer)
{
    DebugCapture capture; // the full episodes are logged
    CMessageQueue queue(8);
    queue.Enable();
    constexpr int kSenders = 3;
    constexpr uint16_t kMessages = 3000;

    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s) {
        senders.emplace_back([&queue, s] {
            // n advances only after a successful push, so a message refused by the full queue is
            // tried again and each sender's numbers have no gaps.
            for (uint16_t n = 0; n < kMessages;) {
                uint8_t payload[16];
                const int32_t length = 1 + n % 16; // inline and heap payloads
                std::memset(payload, static_cast<uint8_t>(n), length);
                if (queue.PushCopy(static_cast<uint16_t>(s), n, payload, length))
                    ++n;
                else
                    std::this_thread::yield();
            }
        });
    }

    std::vector<uint16_t> nextOf(kSenders, 0);
    int received = 0;
    bool intact = true;
    uint8_t buffer[256];
    while (received < kSenders * kMessages) {
        if (!queue.HasMessages()) {
            std::this_thread::yield();
            continue;
        }
        int32_t at = 0;
        // Packs frames back to back until one does not fit. The largest is 16 + 20 = 36 bytes, so
        // an empty buffer of 256 has room for at least seven and the outer loop cannot stall on a
        // frame too big for it.
        while (queue.HasMessages()) {
            const int32_t written = queue.SerializeFront(1, buffer + at, sizeof(buffer) - at);
            if (written == 0)
                break;
            at += written;
        }
        for (int32_t p = 0; p < at;) {
            uint32_t total, start;
            uint16_t sender, n;
            std::memcpy(&start, buffer + p, 4);
            std::memcpy(&total, buffer + p + 4, 4);
            std::memcpy(&sender, buffer + p + 12, 2);
            std::memcpy(&n, buffer + p + 14, 2);
            // The order of the checks matters: sender must be known to be below kSenders before it
            // indexes nextOf. The total is 20 bytes of overhead plus the payload length 1 + n %
            // 16.
            intact = intact && start == CMessageQueue::kFrameStartMarker && sender < kSenders && n == nextOf[sender] &&
                     total == uint32_t(21 + n % 16) && buffer[p + 16] == uint8_t(n);
            // Leaves before p moves on, because a wrong total could step outside the received
            // bytes or, at 0, never advance.
            if (!intact)
                break;
            ++nextOf[sender];
            ++received;
            p += total;
        }
        if (!intact)
            break;
    }
    for (auto& t : senders)
        t.join();
    EXPECT_TRUE(intact);
    EXPECT_EQ(received, kSenders * kMessages);
    EXPECT_FALSE(queue.HasMessages());
}

} // namespace
