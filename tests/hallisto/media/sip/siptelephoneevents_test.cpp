// DTMF of a SIP line's call, the frames inside RTP audio payloads and the RTP packet check,
// without a network: the stepped sending against a recording output, received event ends, the
// access code, payload splitting per codec.

#include "common/audiocodectype.h"
#include "common/rtpaudiopayload.h"
#include "hallisto/media/sip/siprtpsession.h"
#include "hallisto/media/sip/siptelephoneevents.h"

#include <gtest/gtest.h>

#include <opus/opus.h>

#include <string>
#include <vector>

namespace {

TEST(DtmfQueueTest, DialSequenceBecomesDigitsPausesAndTheEnd)
{
    // The comma and the x leave no entry, so eight characters give six entries and the end, which
    // is code 255 with a duration of 0. Code 255 with a real duration is a pause: P waits 5000 ms,
    // p 1000 ms.
    const std::vector<DtmfQueueEntry> queue = MakeDtmfQueue("9P1,*p#x");
    const std::vector<std::pair<int, int>> expected = {{9, 100}, {255, 5000}, {1, 100}, {10, 100}, {255, 1000}, {11, 100}, {255, 0}};
    ASSERT_EQ(queue.size(), expected.size());
    for (size_t i = 0; i < queue.size(); ++i) {
        EXPECT_EQ(queue[i].ucCode, expected[i].first) << i;
        EXPECT_EQ(queue[i].usDurationMs, expected[i].second) << i;
    }
    // At most 25 characters are read.
    EXPECT_EQ(MakeDtmfQueue(std::string(40, '1')).size(), 26u);
}

/** What the sender put out, with the time each step was taken at. */
class RecordingOutput : public CTelephoneEventOutput {
public:
    struct Packet {
        uint32_t atMs;
        uint32_t timestamp;
        uint8_t event;
        bool end;
        bool marker;
        uint16_t duration;
    };
    // Unpacks a telephone event: byte 0 is the event, the top bit of byte 1 marks the end, and
    // bytes 2 and 3 hold the duration with the high byte first, so 0x03 0x20 reads as 800.
    void SendEvent(const uint8_t* payload, bool marker) override
    {
        packets.push_back({nowMs, timestamp, payload[0], (payload[1] & 0x80) != 0, marker,
                           uint16_t((payload[2] << 8) | payload[3])});
        EXPECT_EQ(payload[1] & 0x3F, 16);
    }
    void IncrementTimestamp(uint32_t units) override { timestamp += units; }

    std::vector<Packet> packets;
    // Moved on by the test loops with what Step returns; nothing sleeps here, so a 5 s pause costs
    // no real time.
    uint32_t nowMs = 0;
    uint32_t timestamp = 1000;
};

// Runs a sequence to its end on simulated time. Step does what is due and returns the milliseconds
// to wait before the next call; unit is the number of timestamp units per millisecond, 8 for an 8
// kHz clock and 16 for 16 kHz.
std::vector<RecordingOutput::Packet> SendAll(const std::string& sequence, uint16_t unit)
{
    CDtmfSender sender;
    sender.Start(MakeDtmfQueue(sequence));
    RecordingOutput output;
    // The step limit turns a sender that never finishes into a failed expectation below instead of
    // an endless loop.
    for (int steps = 0; sender.IsSending() && steps < 1000; ++steps)
        output.nowMs += sender.Step(output, unit);
    EXPECT_FALSE(sender.IsSending());
    return output.packets;
}

TEST(DtmfSenderTest, EachDigitStartsMarkedUpdatesEvery20MsAndEndsThreeTimesOnOneTimestamp)
{
    const auto packets = SendAll("12", 8);
    ASSERT_EQ(packets.size(), 20u);
    for (int digit = 0; digit < 2; ++digit) {
        const RecordingOutput::Packet* p = &packets[size_t(digit) * 10];
        // Three marked start packets of 20 ms, updates at 40-100 ms, three end packets of 100 ms.
        const std::vector<uint16_t> durations = {160, 160, 160, 320, 480, 640, 800, 800, 800, 800};
        for (int i = 0; i < 10; ++i) {
            EXPECT_EQ(p[i].event, digit + 1);
            EXPECT_EQ(p[i].marker, i < 3) << i;
            // Packet 6 already has the full 800 units but no end bit; packets 7 to 9 repeat that
            // duration with the bit set, so losing one or two of them still leaves an end.
            EXPECT_EQ(p[i].end, i >= 7) << i;
            EXPECT_EQ(p[i].duration, durations[size_t(i)]) << i;
            // The timestamp names the start of the event while the duration grows; a new value
            // would stand for another key press.
            EXPECT_EQ(p[i].timestamp, p[0].timestamp);
        }
        EXPECT_EQ(p[4].atMs - p[3].atMs, 20u);
        EXPECT_EQ(p[8].atMs - p[7].atMs, 5u);
    }
    // The next digit 100 ms after the last end packet, on a timestamp 200 ms on.
    EXPECT_EQ(packets[10].atMs - packets[9].atMs, 100u);
    EXPECT_EQ(packets[10].timestamp - packets[0].timestamp, 200u * 8);
}

TEST(DtmfSenderTest, PausesOnlyMoveTheTimeAndTimestamp)
{
    const auto packets = SendAll("9P1", 16);
    ASSERT_EQ(packets.size(), 20u);
    // The pause adds to the usual 100 ms gap, 5100 ms in all, and the timestamp moves by 5200 * 16
    // = 83200 units. There are still 20 packets, because a pause sends none.
    EXPECT_EQ(packets[10].atMs - packets[9].atMs, 100u + 5000u);
    EXPECT_EQ(packets[10].timestamp - packets[0].timestamp, (200u + 5000u) * 16);
    EXPECT_EQ(packets[10].event, 1);
}

TEST(DtmfSenderTest, ADigitAddedWhileASequenceSendsFollowsItWithoutCuttingIt)
{
    CDtmfSender sender;
    sender.Start(MakeDtmfQueue("12"));
    RecordingOutput output;
    // Halfway through the first digit's tone.
    for (int step = 0; step < 5; ++step)
        output.nowMs += sender.Step(output, 8);
    // Event 11 is the # key. It arrives with the first digit unfinished and the second still
    // queued, and must go behind both.
    sender.Append(11);
    for (int steps = 0; sender.IsSending() && steps < 1000; ++steps)
        output.nowMs += sender.Step(output, 8);
    const auto& packets = output.packets;
    ASSERT_EQ(packets.size(), 30u);
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].event, (std::vector<int>{1, 2, 11})[i / 10]) << i;
        EXPECT_EQ(packets[i].end, i % 10 >= 7) << i;
    }
    EXPECT_EQ(packets[20].timestamp - packets[10].timestamp, 200u * 8);

    // Alone, the digit is a queue of its own; a flood of them is held to the queue's bound.
    CDtmfSender alone;
    // No step runs between these calls, so nothing drains the queue; two thirds of the digits
    // exceed the bound and are dropped.
    for (size_t i = 0; i < 3 * kDtmfQueueCharacters; ++i)
        alone.Append(5);
    RecordingOutput flood;
    for (int steps = 0; alone.IsSending() && steps < 10000; ++steps)
        flood.nowMs += alone.Step(flood, 8);
    EXPECT_EQ(flood.packets.size(), kDtmfQueueCharacters * 10);
}

TEST(TelephoneEventReceiverTest, RepeatedEndPacketsCountOnce)
{
    CTelephoneEventReceiver receiver;
    struct Case {
        uint8_t event;
        bool end;
        bool taken;
    };
    // The rows go through one receiver in order, so each depends on those before it. An event
    // counts at its first end packet after a start: repeated ends of 5 are not taken, 20 is not
    // reported at all, and the end of 3 counts only once a start of 3 has been seen.
    const std::vector<Case> cases = {{5, false, false}, {5, false, false}, {5, true, true},   {5, true, false},
                                     {5, true, false},  {7, false, false}, {7, true, true},   {20, false, false},
                                     {20, true, false}, {3, true, false},  {3, false, false}, {3, true, true}};
    for (size_t i = 0; i < cases.size(); ++i) {
        const uint8_t payload[4] = {cases[i].event, uint8_t(cases[i].end ? 0x8A : 0x0A), 0, 160};
        uint8_t event = 0;
        EXPECT_EQ(receiver.Take(payload, sizeof payload, event), cases[i].taken) << i;
        if (cases[i].taken) {
            EXPECT_EQ(event, cases[i].event);
        }
    }
    // An event payload takes four bytes; one byte less is refused although its end bit is set.
    const uint8_t shortPayload[3] = {5, 0x80, 0};
    uint8_t event = 0;
    EXPECT_FALSE(receiver.Take(shortPayload, sizeof shortPayload, event));
}

TEST(AccessCodeDigitsTest, TheCodeMatchesTheLastDigitsHeld)
{
    struct Case {
        std::vector<uint8_t> events;
        const char* code;
        bool matches;
    };
    // Events 0-9 are the digits, 10 and 11 are * and #, 12-15 are A-D. In the second row the held
    // digits 191234 end with 1234, which is enough.
    const std::vector<Case> cases = {
        {{1, 2, 3, 4}, "1234", true},
        {{1, 9, 1, 2, 3, 4}, "1234", true},                       // a wrong digit first does not spoil it
        {{1, 2, 3}, "1234", false},
        {{1, 2, 3, 5}, "1234", false},
        {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 2}, "12", true}, // past 12 digits
        {{12, 13, 14, 15, 10, 11}, "ABCD*#", true},
        {{1, 16, 2}, "12", true},                                 // flash has no character
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        CAccessCodeDigits digits;
        bool matched = false;
        // Each Add overwrites the verdict, so what counts is the match right after the last event.
        for (const uint8_t event : cases[i].events)
            matched = digits.Add(event, cases[i].code);
        EXPECT_EQ(matched, cases[i].matches) << i << " held " << digits.Held();
        EXPECT_LE(digits.Held().size(), CAccessCodeDigits::kHeld);
    }
}

TEST(RtpAudioPayloadTest, PayloadsSplitIntoTheDecodersFrames)
{
    struct Case {
        uint8_t codec;
        int clockRate;
        size_t length;
        bool ok;
        std::vector<int> lengths;
    };
    // At 20 ms G.711 and G.722 take 160 bytes a frame; a GSM frame is 33. G.711 has one byte per
    // sample, so a short rest is still a frame: 1500 bytes are nine of 160 and one of 60. G.722
    // and GSM refuse a rest, as with 40 = 33 + 7.
    const std::vector<Case> cases = {
        {AUDIO_CODEC_G711_ULAW, 8000, 160, true, {160}},
        {AUDIO_CODEC_G711_ALAW, 8000, 240, true, {160, 80}},
        {AUDIO_CODEC_G711_ALAW, 8000, 320, true, {160, 160}},
        {AUDIO_CODEC_G711_ULAW, 8000, 1500, true, {160, 160, 160, 160, 160, 160, 160, 160, 160, 60}},
        {AUDIO_CODEC_G722, 16000, 160, true, {160}},
        {AUDIO_CODEC_G722, 16000, 480, true, {160, 160, 160}},
        {AUDIO_CODEC_G722, 16000, 100, false, {}},
        {AUDIO_CODEC_GSM, 8000, 66, true, {33, 33}},
        {AUDIO_CODEC_GSM, 8000, 40, false, {}},
        {AUDIO_CODEC_G711_ULAW, 8000, 0, false, {}},
        {AUDIO_CODEC_SPEEX, 8000, 113, true, {113}},  // bit-packed frames: the decoder finds them
    };
    const std::vector<uint8_t> payload(1500, 0x55);
    for (size_t i = 0; i < cases.size(); ++i) {
        std::vector<RtpAudioFrame> frames;
        std::vector<uint8_t> storage;
        EXPECT_EQ(SplitRtpAudioPayload(cases[i].codec, cases[i].clockRate, 20, payload.data(), cases[i].length, frames, storage),
                  cases[i].ok) << i;
        std::vector<int> lengths;
        for (const RtpAudioFrame& frame : frames)
            lengths.push_back(frame.length);
        // For a refused payload the expected list is empty, so no frames of a partial split may be
        // left behind.
        EXPECT_EQ(lengths, cases[i].lengths) << i;
    }
}

TEST(RtpAudioPayloadTest, AnOpusPacketOfTwoFramesBecomesTwoDecodablePackets)
{
    int error = 0;
    OpusEncoder* encoder = opus_encoder_create(48000, 1, OPUS_APPLICATION_VOIP, &error);
    ASSERT_EQ(error, OPUS_OK);
    std::vector<int16_t> pcm(960, 1000);
    OpusRepacketizer* joiner = opus_repacketizer_create();
    // The repacketizer keeps pointers to the packets it is given, not copies, so these buffers
    // must stay alive and in place until opus_repacketizer_out has run. Shrinking them to n bytes
    // does not move them.
    std::vector<std::vector<uint8_t>> single(2, std::vector<uint8_t>(400));
    for (auto& packet : single) {
        const int n = opus_encode(encoder, pcm.data(), 960, packet.data(), int(packet.size()));
        ASSERT_GT(n, 0);
        packet.resize(size_t(n));
        ASSERT_EQ(opus_repacketizer_cat(joiner, packet.data(), n), OPUS_OK);
    }
    std::vector<uint8_t> joined(1000);
    joined.resize(size_t(opus_repacketizer_out(joiner, joined.data(), int(joined.size()))));
    opus_repacketizer_destroy(joiner);
    opus_encoder_destroy(encoder);

    std::vector<RtpAudioFrame> frames;
    std::vector<uint8_t> storage;
    ASSERT_TRUE(SplitRtpAudioPayload(AUDIO_CODEC_OPUS_20MS, 48000, 20, joined.data(), joined.size(), frames, storage));
    ASSERT_EQ(frames.size(), 2u);
    // Samples per frame times frames gives a packet's length: 960 at 48 kHz is 20 ms, where the
    // joined packet would give 1920.
    for (const RtpAudioFrame& frame : frames)
        EXPECT_EQ(opus_packet_get_samples_per_frame(frame.data, 48000) * opus_packet_get_nb_frames(frame.data, frame.length), 960);
    const uint8_t garbage[3] = {0xFF, 0xFF, 0xFF};
    EXPECT_FALSE(SplitRtpAudioPayload(AUDIO_CODEC_OPUS_20MS, 48000, 20, garbage, sizeof garbage, frames, storage));
}

TEST(RtpPacketCheckTest, MalformedHeadersAreNoRtp)
{
    // Builds the 12-byte fixed RTP header plus a zeroed payload. In the first byte the top two
    // bits are the version, 0x20 is the padding flag, 0x10 the extension flag, and the low four
    // bits count the CSRCs.
    const auto header = [](uint8_t first, size_t payload) {
        std::vector<uint8_t> p(12 + payload, 0);
        p[0] = first;
        p[1] = 0;
        return p;
    };
    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        bool valid;
    };
    // 0x8F announces 15 CSRCs, 60 bytes, with only 40 present; 0x82 announces two, which fill the
    // 8 bytes exactly. 0x90 needs a 4-byte extension header where 2 bytes remain.
    std::vector<Case> cases = {
        {"plain", header(0x80, 160), true},
        {"no payload", header(0x80, 0), true},
        {"short header", std::vector<uint8_t>(11, 0x80), false},
        {"version 1", header(0x40, 160), false},
        {"CSRCs past the end", header(0x8F, 40), false},
        {"CSRCs within", header(0x82, 8), true},
        {"extension past the end", header(0x90, 2), false},
        {"padding longer than the packet", header(0xA0, 4), false},
        {"padding within", header(0xA0, 4), true},
        {"1500 bytes", header(0x80, 1488), true},
    };
    // The last byte of a padded packet counts its padding: 40 is more than the 16-byte packet
    // holds, 4 takes up just the payload. The indexes mean the two padding rows, so a row inserted
    // above them shifts both.
    cases[7].bytes.back() = 40;
    cases[8].bytes.back() = 4;
    for (const Case& c : cases)
        EXPECT_EQ(IsValidRtpPacket(c.bytes.data(), c.bytes.size()), c.valid) << c.what;
}

} // namespace
