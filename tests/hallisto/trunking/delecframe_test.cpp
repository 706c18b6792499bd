// The Delec frame codec against frames written out by hand, and the reassembler over streams cut
// and joined the ways TCP delivers them.

#include "hallisto/trunking/delecframe.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Copies only the n bytes the encoder reports, so a refused payload, for which n is 0, comes back
// as an empty vector.
Bytes Encode(uint8_t sequence, uint8_t type, const Bytes& payload)
{
    uint8_t out[kDelecFrameBufferSize];
    const size_t n = EncodeDelecFrame(out, sequence, type, payload.data(), payload.size());
    return Bytes(out, out + n);
}

Bytes Acknowledge(uint8_t sequence, uint8_t error)
{
    uint8_t out[kDelecFrameBufferSize];
    const size_t n = EncodeDelecAcknowledge(out, sequence, error);
    return Bytes(out, out + n);
}

// Delivers the bytes in runs of at most piece, the last one possibly shorter, and gathers the
// frames in order of completion. piece must be above 0, or the loop never advances.
std::vector<DelecFrame> Feed(CDelecFrameReassembler& reassembler, const Bytes& bytes, size_t piece)
{
    std::vector<DelecFrame> frames;
    for (size_t at = 0; at < bytes.size(); at += piece) {
        reassembler.Append(bytes.data() + at, std::min(piece, bytes.size() - at));
        DelecFrame frame;
        // One append can complete several frames or none, so Next is drained before more bytes go
        // in.
        while (reassembler.Next(frame))
            frames.push_back(frame);
    }
    return frames;
}

Bytes Join(std::initializer_list<Bytes> parts)
{
    Bytes all;
    for (const Bytes& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The expected bytes are literals, so a mistake made alike in encoder and reassembler, which a
// round trip would hide, still fails here.
TEST(DelecFrameTest, GoldenFrames)
{
    // The length counts every byte after the leading 0xFF: 10 bytes in all give 0x09. The check is
    // the XOR of the bytes after it, here C0 ^ 04 ^ 02 ^ 11 ^ 01 ^ 10 = C6; the length and
    // sequence stay out of it.
    EXPECT_EQ(Encode(1, DELEC_KEY_MESSAGE, {0x02, 0x11, 0x01, 0x10}),
              (Bytes{0xFF, 0x09, 0x01, 0xC6, 0xC0, 0x04, 0x02, 0x11, 0x01, 0x10}));
    // The acknowledged sequence travels in the payload, while the header's own sequence byte is 0.
    // Check: C0 ^ FC ^ 05 ^ 00 = 39.
    EXPECT_EQ(Acknowledge(5, 0), (Bytes{0xFF, 0x07, 0x00, 0x39, 0xC0, 0xFC, 0x05, 0x00}));
    EXPECT_EQ(Encode(1, DELEC_NEW_DEVICE_PING_MESSAGE, {0x80, 0xC8, 0x0A, 0x01, 0x00, 0x04, 0x01, 0x00, 0x01}),
              (Bytes{0xFF, 0x0E, 0x01, 0x97, 0xC0, 0x10, 0x80, 0xC8, 0x0A, 0x01, 0x00, 0x04, 0x01, 0x00, 0x01}));
    // A payload 0xFF goes as FE 01 and counts two in the length.
    EXPECT_EQ(Encode(3, DELEC_KEY_MESSAGE, {0xFF, 0x01, 0x01, 0x10}),
              (Bytes{0xFF, 0x0A, 0x03, 0x2B, 0xC0, 0x04, 0xFE, 0x01, 0x01, 0x01, 0x10}));
    // Error 8 after a failed check; a stuffed check byte (0x3C ^ 0xC2 = 0xFE).
    EXPECT_EQ(Acknowledge(7, 8), (Bytes{0xFF, 0x07, 0x00, 0x33, 0xC0, 0xFC, 0x07, 0x08}));
    // The 0x00 stuffed in after the check byte raises the length from 7 to 8.
    EXPECT_EQ(Acknowledge(0xC2, 0), (Bytes{0xFF, 0x08, 0x00, 0xFE, 0x00, 0xC0, 0xFC, 0xC2, 0x00}));
}

TEST(DelecFrameTest, SequenceRunsFromOneToTwoHundredThenZero)
{
    uint8_t sequence = 0;
    std::vector<uint8_t> seen;
    for (int frame = 1; frame <= 202; ++frame) {
        sequence = NextDelecSequence(sequence);
        seen.push_back(sequence);
    }
    // seen[i] belongs to frame i + 1, so the full cycle is 201 values long and 0 comes up only
    // after 200.
    EXPECT_EQ(seen[0], 1);
    EXPECT_EQ(seen[199], 200);
    EXPECT_EQ(seen[200], 0);   // the 201st frame
    EXPECT_EQ(seen[201], 1);
}

TEST(DelecFrameTest, OversizedPayloadIsRefused)
{
    const Bytes fits(240, 0x20);
    // Six header bytes plus 240 that need no stuffing.
    EXPECT_EQ(Encode(1, DELEC_TEXT_MESSAGE, fits).size(), 246u);
    const Bytes stuffedTooLong(200, 0xFF);   // 400 bytes once stuffed
    // The limit applies to the stuffed size: 200 bytes would fit as they stand, yet the result is
    // empty.
    EXPECT_TRUE(Encode(1, DELEC_TEXT_MESSAGE, stuffedTooLong).empty());
}

TEST(DelecFrameTest, ReassemblerTakesStreamsCutAnyWay)
{
    const Bytes key = Encode(1, DELEC_KEY_MESSAGE, {0x02, 0x11, 0x01, 0x10});
    const Bytes stuffed = Encode(2, DELEC_TEXT_MESSAGE, {0x00, 0x03, 0x02, 0xFE, 0xFF, 0x00});
    const Bytes ack = Acknowledge(5, 0);
    const Bytes stream = Join({key, stuffed, ack});

    // The cuts are the whole stream at once, single bytes, threes that split stuffed pairs and
    // headers, and 12 bytes, which ends the first piece right after the second frame's length
    // byte.
    for (size_t piece : {stream.size(), size_t(1), size_t(3), key.size() + 2}) {
        SCOPED_TRACE(piece);
        CDelecFrameReassembler reassembler;
        const std::vector<DelecFrame> frames = Feed(reassembler, stream, piece);
        ASSERT_EQ(frames.size(), 3u);
        EXPECT_EQ(frames[0].sequence, 1);
        EXPECT_EQ(frames[0].type, DELEC_KEY_MESSAGE);
        EXPECT_EQ(frames[0].payload, (Bytes{0x02, 0x11, 0x01, 0x10}));
        EXPECT_TRUE(frames[0].checkMatched);
        // FE 00 received gives FE, FE 01 gives FF.
        EXPECT_EQ(frames[1].payload, (Bytes{0x00, 0x03, 0x02, 0xFE, 0xFF, 0x00}));
        EXPECT_TRUE(frames[1].checkMatched);
        EXPECT_EQ(frames[2].type, DELEC_ACKNOWLEDGE);
        EXPECT_EQ(frames[2].payload, (Bytes{0x05, 0x00}));
        EXPECT_EQ(reassembler.GetDroppedBytes(), 0u);
    }
}

TEST(DelecFrameTest, ReassemblerResynchronisesAndReportsBadChecks)
{
    const Bytes key = Encode(1, DELEC_KEY_MESSAGE, {0x02, 0x11, 0x01, 0x10});
    Bytes badCheck = Encode(4, DELEC_SIGNAL_MESSAGE, {0x00, 0x03, 0x00, 0x80});
    // Index 3 is the check byte, so the frame's length and stuffing remain valid and only the
    // comparison fails.
    badCheck[3] ^= 0x01;
    const Bytes brokenOff(key.begin(), key.begin() + 6);        // a frame cut short by a new start
    const Bytes shortLength{0xFF, 0x02, 0x33};                    // a length below the header
    const Bytes danglingStuff{0xFF, 0x06, 0x01, 0xC4, 0xC0, 0x04, 0xFE};  // ends inside a stuffed pair

    CDelecFrameReassembler reassembler;
    // Three stray bytes come first. An unstuffed 0xFF occurs only at a frame start, so each broken
    // piece ends where the next 0xFF appears.
    const std::vector<DelecFrame> frames =
        Feed(reassembler, Join({{0x12, 0x34, 0x00}, brokenOff, shortLength, danglingStuff, badCheck, key}), 4);
    ASSERT_EQ(frames.size(), 2u);
    EXPECT_EQ(frames[0].sequence, 4);
    // A frame with a wrong check is still handed over, with its sequence, rather than discarded.
    EXPECT_FALSE(frames[0].checkMatched);
    EXPECT_EQ(frames[1].payload, (Bytes{0x02, 0x11, 0x01, 0x10}));
    EXPECT_TRUE(frames[1].checkMatched);
    // The sum is 3 + 6 + 3 + 7 = 19; the bad-check frame was delivered, so its bytes don't count
    // as dropped.
    EXPECT_EQ(reassembler.GetDroppedBytes(), 3u + brokenOff.size() + shortLength.size() + danglingStuff.size());
}

}  // namespace
