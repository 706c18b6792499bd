/*
 * Checks the parts of the protocol that need neither a socket nor the task: the flag and length
 * rules of a message, 16-bit sequence arithmetic, the buffer and its list, and the timer. Each
 * test builds its objects locally, and the timer tests move a fake clock by hand, so the results
 * do not depend on real time.
 */
#include "libraries/rudp/rudp_buffer.h"
#include "libraries/rudp/rudp_protocol.h"
#include "libraries/rudp/timeout.h"
#include "support/fakeclock.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace RUDP_Protocol;

namespace {

// Judges a zero-filled message that has only its flags byte set. The storage is at least 8 bytes
// so that byte 2 exists, while the check is told the true length: for length 7 it gets 8 bytes but
// hears of 7.
bool Valid(uint8_t flags, size_t length)
{
    std::vector<uint8_t> message(std::max<size_t>(length, 8), 0);
    message[2] = flags;
    return Is_Valid_Message(message.data(), length);
}

} // namespace

TEST(RudpProtocol, ValidityFollowsTheFlagRules)
{
    struct Case {
        uint8_t flags;
        size_t length;
        bool valid;
    };
    // The flags add up bit by bit: 0x2C is DATA (0x20), HINT (0x08) and ACK (0x04). A START grows
    // by 6 bytes for each proxy address, 4 for the IP and 2 for the port, hence the lengths 8, 14
    // and 20.
    const Case cases[] = {
        {0x04, 7, false},   // shorter than a header
        {0x84, 8, false},   // bit 7
        {0xA4, 9, false},   // DATA with bit 7
        {0x01, 8, true},    // START
        {0x01, 14, true},   // START with one proxy address
        {0x01, 20, true},   // START with two
        {0x01, 10, false},  // START with a broken proxy address
        {0x05, 8, true},    // START-ACK
        {0x05, 14, false},  // START-ACK with payload
        {0x03, 8, false},   // START with KILL
        {0x02, 8, true},    // KILL
        {0x06, 8, true},    // KILL with ACK
        {0x02, 9, false},   // KILL with payload
        {0x12, 8, false},   // KILL with UP
        {0x14, 8, true},    // UP-ACK
        {0x10, 8, false},   // UP without ACK
        {0x24, 8, false},   // DATA without payload
        {0x24, 9, true},    // DATA
        {0x20, 9, true},    // DATA without ACK
        {0x64, 9, false},   // DATA with NOP
        {0x28, 9, false},   // DATA with HINT but no ACK
        {0x2C, 9, true},    // DATA with ACK and HINT
        {0x24, 1472, true}, // largest DATA
        {0x24, 1473, false},
        {0x44, 8, true},    // NOP
        {0x44, 9, false},   // NOP with payload
        {0x48, 8, false},   // NOP with HINT but no ACK
        {0x00, 8, false},
        {0x08, 8, false},
        {0x04, 8, true},
        {0x0C, 8, true},
        {0x04, 9, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(Valid(c.flags, c.length), c.valid) << "flags 0x" << std::hex << int(c.flags) << std::dec << ", "
                                                     << c.length << " bytes";
}

TEST(RudpProtocol, SequenceArithmeticWraps)
{
    EXPECT_EQ(seqno_next(65535), 0);
    EXPECT_EQ(seqno_prev(0), 65535);
    EXPECT_EQ(seqno_difference(0, 65535), 1);
    // The difference is taken modulo 65536: 2 - 65534 + 65536 = 4. Swapped, the same pair gives
    // 65532, so a number that lies behind shows up as a very large distance, not as a negative
    // one.
    EXPECT_EQ(seqno_difference(2, 65534), 4);
    EXPECT_EQ(seqno_difference(65534, 2), 65532);
}

TEST(RudpBuffer, HeaderFieldsAreBigEndianAndAckSetsItsFlag)
{
    RUDP_Buffer buffer;
    // Bit 7 is passed in on purpose: the expected flags byte below does not contain it, but does
    // contain the ACK that Set_Ackno adds.
    buffer.Init(3, 4, FLAG_DATA | 0x80);
    buffer.Set_Seqno(0x1234);
    buffer.Set_Ackno(0xABCD);
    buffer.Set_Window(3);
    const uint8_t expected[8] = {3, 4, FLAG_DATA | FLAG_ACK, 0x12, 0x34, 0xAB, 0xCD, 3};
    EXPECT_EQ(0, std::memcmp(buffer.m_message, expected, 8));
    EXPECT_EQ(buffer.Get_Seqno(), 0x1234);
    EXPECT_EQ(buffer.Get_Ackno(), 0xABCD);
    EXPECT_FALSE(buffer.Has_Valid_Message()) << "DATA without payload";
}

TEST(RudpBuffer, PayloadIsCutAtTheMessageLimitAndReadBack)
{
    RUDP_Buffer buffer;
    buffer.Init(0, 0, FLAG_DATA);
    // 2000 bytes exceed the room for payload, which is 1472 - 8 = 1464. The pattern repeats every
    // 256 bytes, and 1000 is not a multiple of that, so a second read that began at the start
    // again would not match.
    std::vector<uint8_t> data(2000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = uint8_t(i * 7);
    buffer.Append_Payload(data.data(), uint32_t(data.size()));
    EXPECT_EQ(buffer.Get_Length(), 1472u);
    EXPECT_EQ(buffer.Get_Payload_Length(), 1464u);
    EXPECT_EQ(0, std::memcmp(buffer.Payload(), data.data(), 1464));

    // Reading goes on from this offset, and each call moves it by what it returned: 1000, then the
    // remaining 464, then 0 at the end.
    buffer.m_payload_offset = 0;
    std::vector<uint8_t> out(1000);
    EXPECT_EQ(buffer.Get_Payload(out.data(), 1000), 1000u);
    EXPECT_EQ(buffer.Get_Payload(out.data(), 1000), 464u);
    EXPECT_EQ(0, std::memcmp(out.data(), data.data() + 1000, 464));
    EXPECT_EQ(buffer.Get_Payload(out.data(), 10), 0u);
}

TEST(RudpBufferList, RemovesBySequenceAndKeepsTheTail)
{
    RUDP_Buffer buffers[3];
    RUDP_Buffer_List list;
    for (uint16_t i = 0; i < 3; ++i) {
        buffers[i].Init(0, 0, FLAG_NOP);
        buffers[i].Set_Seqno(uint16_t(10 + i));
        list.Append(&buffers[i]);
    }
    EXPECT_EQ(list.Length(), 3u);
    // Takes out the last element, the case in which the list has to move its tail back to the
    // buffer before it.
    EXPECT_EQ(list.Remove(uint16_t(12)), &buffers[2]);
    EXPECT_EQ(list.Remove(uint16_t(99)), nullptr);
    // The tail moved back: a new buffer goes after 11.
    list.Append(&buffers[2]);
    EXPECT_EQ(list.Remove(), &buffers[0]);
    EXPECT_EQ(list.Remove(), &buffers[1]);
    EXPECT_EQ(list.Remove(), &buffers[2]);
    EXPECT_TRUE(list.Is_Empty());

    RUDP_Buffer_List other;
    other.Append(&buffers[0]);
    other.Append(&buffers[1]);
    list.Append(&buffers[2]);
    // The other list's buffers go behind those already here and leave it empty. The order is then
    // 12, 10, 11: the list keeps the order of appending and does not sort by sequence number.
    list.Append_List(other);
    EXPECT_TRUE(other.Is_Empty());
    EXPECT_TRUE(list.Holds(10) && list.Holds(11) && list.Holds(12));
    EXPECT_EQ(list.Remove(), &buffers[2]);
}

TEST(RudpTimeout, RemainingAndReachedFollowTheTickClock)
{
    FakeClock clock(1000);
    Timeout timer;
    // A timer that is not running reports the largest value, so it does not look like one about to
    // expire.
    EXPECT_EQ(timer.Remaining(), 0xFFFFFFFFu);
    timer.Start(0);
    EXPECT_TRUE(timer.Reached());
    EXPECT_EQ(timer.Remaining(), 0u);

    timer.Start(50);
    // A tick is 2 ms, so 98 ms use up 49 of the 50 ticks.
    clock.Advance(98); // 49 ticks
    EXPECT_FALSE(timer.Reached());
    EXPECT_EQ(timer.Remaining(), 1u);
    clock.Advance(2);
    EXPECT_TRUE(timer.Reached());
    timer.Stop();
    EXPECT_FALSE(timer.Reached());
}

TEST(RudpTimeout, ExpiresAcrossTheWrapOfTheTickCount)
{
    // Two ticks before the 32-bit tick count wraps.
    FakeClock clock((uint64_t(1) << 33) - 4);
    Timeout timer;
    // The deadline lies 8 ticks past the wrap, where its number is smaller than the start. After
    // 18 ms, 9 ticks are gone and 1 remains; a plain comparison of the two numbers would go wrong
    // here.
    timer.Start(10);
    clock.Advance(18);
    EXPECT_FALSE(timer.Reached());
    EXPECT_EQ(timer.Remaining(), 1u);
    clock.Advance(2);
    EXPECT_TRUE(timer.Reached());
}
