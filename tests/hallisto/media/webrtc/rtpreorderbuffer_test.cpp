/*
 * Checks a buffer that takes packets by 16-bit sequence number and gives them back one per look:
 * in order, with a gap first waited for and then reported lost, and with a fresh start when the
 * stream changes. Put writes the sequence number into the payload and Look turns each result into
 * one int, so an expectation is simply the number that should come out. Waiting is counted in
 * looks, not in time, so the number of Look calls between two Puts is part of each case.
 */
#include "hallisto/media/webrtc/rtpreorderbuffer.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

constexpr uint32_t kSsrc = 0x1234;

/** A packet whose two payload bytes are its sequence number, so that what comes out names itself. */
bool Put(CRtpReorderBuffer& buffer, uint16_t sequence, uint32_t ssrc = kSsrc)
{
    // High byte first, as Look puts it together again: 65534 is stored as 255, 254 and read as 255
    // * 256 + 254.
    const uint8_t payload[] = {uint8_t(sequence >> 8), uint8_t(sequence)};
    return buffer.Insert(ssrc, sequence, payload, sizeof payload);
}

/** What the next look gives: the packet's sequence number, -1 for LOST, -2 for NONE. */
int Look(CRtpReorderBuffer& buffer)
{
    // Next is told no capacity, so the space must hold the longest payload the buffer accepts.
    std::vector<uint8_t> out(CRtpReorderBuffer::kMaxPayloadBytes);
    size_t length = 0;
    switch (buffer.Next(out.data(), length)) {
    case CRtpReorderBuffer::Result::PACKET:
        return length == 2 ? (out[0] << 8 | out[1]) : -3;
    case CRtpReorderBuffer::Result::LOST:
        return -1;
    case CRtpReorderBuffer::Result::NONE:
        return -2;
    }
    return -3;
}

TEST(RtpReorderBufferTest, PutsReorderedPacketsBackInOrderAcrossTheWrapAndRefusesWhatCannotBePlayed)
{
    CRtpReorderBuffer buffer;
    EXPECT_TRUE(Put(buffer, 65534));
    EXPECT_TRUE(Put(buffer, 0));
    EXPECT_TRUE(Put(buffer, 65535));
    EXPECT_FALSE(Put(buffer, 0)) << "a duplicate";
    EXPECT_EQ(Look(buffer), 65534);
    EXPECT_EQ(Look(buffer), 65535);
    EXPECT_FALSE(Put(buffer, 65535)) << "already played";
    EXPECT_EQ(Look(buffer), 0);
    EXPECT_EQ(Look(buffer), -2) << "nothing due";

    const std::vector<uint8_t> tooLong(CRtpReorderBuffer::kMaxPayloadBytes + 1, 0);
    EXPECT_FALSE(buffer.Insert(kSsrc, 1, tooLong.data(), tooLong.size()));
    EXPECT_FALSE(buffer.Insert(kSsrc, 1, tooLong.data(), 0));
    EXPECT_EQ(buffer.Waiting(), 0u);
}

TEST(RtpReorderBufferTest, AMissingPacketIsWaitedForThenLostUnlessItComesInTime)
{
    CRtpReorderBuffer buffer;
    Put(buffer, 10);
    EXPECT_EQ(Look(buffer), 10);
    Put(buffer, 12);
    EXPECT_EQ(Look(buffer), -2) << "11 is waited for";
    Put(buffer, 11);
    EXPECT_EQ(Look(buffer), 11);
    EXPECT_EQ(Look(buffer), 12);

    Put(buffer, 14);
    Put(buffer, 15);
    // Runs one look short of the limit, so the look after the loop is number kGapLooks and the
    // first to report the loss. That look gives no packet; 14 comes with the one after.
    for (int look = 1; look < CRtpReorderBuffer::kGapLooks; ++look)
        EXPECT_EQ(Look(buffer), -2);
    EXPECT_EQ(Look(buffer), -1) << "13 is lost";
    EXPECT_EQ(Look(buffer), 14);
    EXPECT_FALSE(Put(buffer, 13)) << "too late";
    EXPECT_EQ(Look(buffer), 15);
}

TEST(RtpReorderBufferTest, StartsOverForANewStreamOrAJumpAndTrimsABacklog)
{
    // Each restart is tried with 100 and 101 waiting. Under the old SSRC 101 would be a duplicate,
    // so only the new SSRC can get it accepted. The casts wrap the sums into the 16-bit sequence
    // range.
    const struct {
        const char* what;
        uint32_t ssrc;
        uint16_t sequence;
    } restarts[] = {
        {"a new SSRC", kSsrc + 1, 101},
        {"a jump past the window", kSsrc, uint16_t(100 + CRtpReorderBuffer::kSlots)},
        {"a stream that started over far behind", kSsrc, uint16_t(100 - CRtpReorderBuffer::kRestartBehind - 1)},
    };
    for (const auto& c : restarts) {
        SCOPED_TRACE(c.what);
        CRtpReorderBuffer buffer;
        Put(buffer, 100);
        Put(buffer, 101);
        EXPECT_TRUE(Put(buffer, c.sequence, c.ssrc));
        EXPECT_EQ(buffer.Waiting(), 1u) << "what waited of the old stream is gone";
        EXPECT_EQ(Look(buffer), c.sequence);
    }

    // Packets that pile up while nothing is pulled are only delay: the newest few stay.
    CRtpReorderBuffer buffer;
    // If the trim limit were 10 and 4 were kept, packets 0 to 11 would go in, 0 to 7 would be
    // trimmed, 8 would come out first and 3 would still wait.
    const uint16_t count = CRtpReorderBuffer::kTrimAbove + 2;
    for (uint16_t sequence = 0; sequence < count; ++sequence)
        Put(buffer, sequence);
    EXPECT_EQ(Look(buffer), int(count - CRtpReorderBuffer::kTrimKeep));
    EXPECT_EQ(buffer.Trimmed(), uint64_t(count - CRtpReorderBuffer::kTrimKeep));
    EXPECT_EQ(buffer.Waiting(), CRtpReorderBuffer::kTrimKeep - 1);
}

} // namespace
