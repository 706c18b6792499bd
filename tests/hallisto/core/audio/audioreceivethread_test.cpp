// A client's receive thread driven turn by turn: the order in which frames reach the receive ring
// (resequencing, gaps given up, repeats dropped, Audio Stop and resynchronisation, the CRC), the
// jitter depth and its adaptation, the rate stabilisation and what the decoder writes.

#include "hallisto/core/audio/audioreceivethread.h"

#include "common/messageframe.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/audio/audiodatagram.h"
#include "hallisto/core/audio/bufferpool.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "support/audiosignal.h"
#include "support/clientsessionserver.h"
#include "support/debugcapture.h"
#include "support/fakeclock.h"
#include "support/inprocessserver.h"
#include "support/speexpacketencoder.h"
#include "support/testpanel.h"
#include "support/verbosedebugfilter.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

namespace {

constexpr int kClient = 7;
constexpr int kMixRate = 16000;
constexpr int kFrameSamples = 320; // 20 ms of PCM (codec 0) at the mix rate

/** The first sample of the frame with a packet ID: a value that tells the frames apart. */
int16_t FrameValue(uint16_t packetId)
{
    return int16_t(packetId % 30000 + 1);
}

std::vector<uint8_t> Frame(uint16_t packetId)
{
    return PcmPayload(std::vector<int16_t>(kFrameSamples, FrameValue(packetId)));
}

/** One datagram a test hands to the thread. */
struct Datagram {
    std::vector<uint16_t> packetIds;
    enum Kind { WithCrc, WithoutCrc, BadCrc, AudioStop, FrameBeyondTheEnd } kind = WithCrc;
};

class AudioReceiveThreadTest : public testing::Test {
protected:
    AudioReceiveThreadTest()
    {
        configuration.GetSystemOptions().audioMixSampleRate = kMixRate;
        AddTestClient(configuration, {kClient, 10, u"Panel", u"panel", u"pw"});
        configuration.SetAudioCodec(kClient, 0);
        configuration.SetAudioEncodeSampleRate(kClient, kMixRate);
        configuration.SetAudioJitterBufferSize(kClient, 40);
        configuration.SetAudioJitterBufferAutomatic(kClient, false);
        SetConfigurationData(&configuration);
        CreateClientPorts(configuration);
    }
    ~AudioReceiveThreadTest() override
    {
        DeleteClientPorts();
        SetConfigurationData(nullptr);
    }

    /** The client logged in with its codec, talking (so its audio is decoded), its stream begun. */
    void Begin(uint8_t depth)
    {
        configuration.SetAudioPacketResequencerDepth(kClient, depth);
        port().GoOnline();
        port().OnConnect();
        port().CreateClientCodec();
        port().SetAudioInputActive(true);
        thread().BeginStream();
    }

    CClientPort& port() { return *GetClientPort(kClient); }
    CAudioReceiveThread& thread() { return port().GetAudioReceiveThread(); }

    /** Queues the bytes as the buffering thread would. */
    void Queue(const std::vector<uint8_t>& bytes, uint32_t receiveTime = 0)
    {
        BufferRecord* buffer = pool.GetNextAvailable();
        ASSERT_NE(buffer, nullptr);
        std::memcpy(buffer->data, bytes.data(), bytes.size());
        buffer->length = int32_t(bytes.size());
        buffer->receiveTime = receiveTime;
        ASSERT_TRUE(thread().GetQueue().QueueBuffer(buffer));
    }

    /** Queues the bytes and lets the thread take them. */
    void Receive(const std::vector<uint8_t>& bytes, uint32_t receiveTime = 0)
    {
        Queue(bytes, receiveTime);
        thread().Turn();
    }

    void Deliver(const Datagram& datagram) { Receive(Bytes(datagram)); }

    static std::vector<uint8_t> Bytes(const Datagram& datagram)
    {
        std::vector<std::vector<uint8_t>> frames;
        for (uint16_t id : datagram.packetIds)
            frames.push_back(Frame(id));
        const uint16_t first = datagram.packetIds.empty() ? 0 : datagram.packetIds[0];
        std::vector<uint8_t> bytes;
        switch (datagram.kind) {
        case Datagram::AudioStop: bytes = {uint8_t(kClient), 0}; break;
        case Datagram::WithoutCrc: bytes = MakeAudioDatagram(kClient, first, frames, false); break;
        case Datagram::BadCrc:
            bytes = MakeAudioDatagram(kClient, first, frames);
            bytes[2] ^= 0x5A;
            break;
        case Datagram::FrameBeyondTheEnd:
            bytes = MakeAudioDatagram(kClient, first, frames);
            WriteLe16(bytes.data() + 8, uint16_t(bytes.size()));
            break;
        default: bytes = MakeAudioDatagram(kClient, first, frames); break;
        }
        // Packet IDs in the datagrams of the table need not be consecutive.
        size_t offset = kAudioDatagramHeaderBytes;
        for (uint16_t id : datagram.packetIds) {
            if (offset + kAudioFrameHeaderBytes > bytes.size())
                break;
            WriteLe16(bytes.data() + offset + 2, id);
            offset += ReadLe16(bytes.data() + offset);
        }
        if (datagram.kind == Datagram::WithCrc || datagram.kind == Datagram::FrameBeyondTheEnd)
            WriteLe16(bytes.data() + 2, ComputeAudioDatagramCrc(bytes.data(), uint32_t(bytes.size())));
        return bytes;
    }

    /** The receive ring's content so far, as the frame values it holds; empties the ring. */
    std::vector<int16_t> Played()
    {
        CRingBuffer& ring = *port().GetReceiveRing();
        std::vector<int16_t> samples(size_t(ring.GetUsedBytes() / 2));
        ring.ClearPrefillWait();
        int32_t length = int32_t(samples.size() * 2);
        ring.Read(samples.data(), length);
        std::vector<int16_t> values;
        for (size_t i = 0; i < samples.size(); i += kFrameSamples)
            values.push_back(samples[i]);
        return values;
    }

    FakeClock clock;
    VerboseDebugFilter verbose;
    DebugCapture debug;
    CConfigurationData configuration;
    CBufferPool pool{16, int32_t(kAudioDatagramMaxBytes)};
};

struct SequenceCase {
    const char* name;
    uint8_t depth;
    std::vector<Datagram> datagrams;
    std::vector<uint16_t> played;
    uint32_t lost;
    const char* logged;
};

const SequenceCase kSequenceCases[] = {
    {"EarlyFrameWaitsForTheOneBeforeIt", 1, {{{1}}, {{2}}, {{4}}, {{3}}, {{5}}}, {1, 2, 3, 4, 5}, 0,
     "[Panel]: Received packet ID 4 but expected packet ID 3!"},
    {"GapBeyondTheDepthIsGivenUp", 2, {{{1}}, {{2}}, {{6}}}, {1, 2, 6}, 3,
     "[Panel]: ERROR: Packet(s) assumed lost at packet ID 3!"},
    {"RepeatedFrameIsDropped", 2, {{{1}}, {{2}}, {{3}}, {{2}}}, {1, 2, 3}, 0,
     "[Panel]: ERROR: Packet ID 2 received which was already received or presumed to be lost! (-2)"},
    {"FramesOfOneDatagramAreSequencedEachOnTheirOwn", 2, {{{1, 2}}, {{4, 5}}, {{3}}, {{6}}}, {1, 2, 3, 4, 5, 6}, 0,
     "[Panel]: Received packet ID 5 but expected packet ID 3!"},
    {"PacketIdsWrapAfterAudioStop", 2, {{{1}}, {{2}}, {{3}}, {{}, Datagram::AudioStop}, {{65535}}, {{0}}, {{1}}},
     {1, 2, 3, 65535, 0, 1}, 0,
     "[Panel]: Received Audio Stop message."},
    {"FirstPacketMustBeBelowFive", 2, {{{7}}, {{}, Datagram::AudioStop}, {{8}}, {{2}}, {{3}}}, {2, 3}, 0,
     "[Panel] Received erroneous Audio Packet while waiting for first packet! ... Packet ID: 7"},
    {"BadCrcSkipsTheDatagramsFrames", 0, {{{1}}, {{2}, Datagram::BadCrc}, {{3}}}, {1, 3}, 1,
     "[Panel] ***ERROR*** Audio packet CRC invalid ... Bytes Received: 652"},
    {"ZeroCrcIsNotTested", 0, {{{1}, Datagram::WithoutCrc}, {{2}, Datagram::WithoutCrc}}, {1, 2}, 0, ""},
    {"FrameBeyondTheDatagramEndsIt", 0, {{{1}}, {{2}, Datagram::FrameBeyondTheEnd}, {{2}}}, {1, 2}, 0,
     "[Panel]: ERROR: Audio frame of 652 bytes does not fit the 644 bytes left"},
};

void PrintTo(const SequenceCase& c, std::ostream* os)
{
    *os << c.name;
}

class SequenceTest : public AudioReceiveThreadTest, public testing::WithParamInterface<SequenceCase> {};

TEST_P(SequenceTest, FramesReachTheRingInPacketOrder)
{
    const SequenceCase& c = GetParam();
    Begin(c.depth);
    for (const Datagram& datagram : c.datagrams)
        Deliver(datagram);
    std::vector<int16_t> expected;
    for (uint16_t id : c.played)
        expected.push_back(FrameValue(id));
    EXPECT_EQ(Played(), expected);
    EXPECT_EQ(port().GetAudioPacketsReceived(), c.played.size());
    EXPECT_EQ(port().GetAudioPacketsLost(), c.lost);
    if (*c.logged) {
        EXPECT_EQ(debug.Count(c.logged), 1u);
    }
    EXPECT_EQ(pool.CountBusy(), 0) << "every buffer given back";
}

INSTANTIATE_TEST_SUITE_P(Cases, SequenceTest, testing::ValuesIn(kSequenceCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(AudioReceiveThreadTest, RingIsReleasedBeyondTheJitterSizeAndQueuedBuffersAreGivenBackAtTheEnd)
{
    Begin(2);
    Deliver({{1}});
    Deliver({{2}});
    EXPECT_TRUE(port().GetReceiveRing()->IsWaitingForPrefill()) << "40 ms is not beyond the 40 ms jitter size";
    Deliver({{3}});
    EXPECT_FALSE(port().GetReceiveRing()->IsWaitingForPrefill());
    EXPECT_EQ(debug.Count("[Panel]: Rx Audio buffer at 60 ms capacity ... enabling for output"), 1u);

    for (int i = 0; i < 3; ++i) {
        BufferRecord* buffer = pool.GetNextAvailable();
        buffer->length = 2;
        ASSERT_TRUE(thread().GetQueue().QueueBuffer(buffer));
    }
    thread().EndStream();
    EXPECT_EQ(pool.CountBusy(), 0);
    EXPECT_FALSE(thread().GetQueue().QueueBuffer(pool.GetNextAvailable())) << "disabled";
    EXPECT_EQ(debug.Count("[Panel]: Audio Receive thread terminated"), 1u);
}

TEST_F(AudioReceiveThreadTest, ASleepingThreadWokenByABurstTakesItInOrder)
{
    configuration.SetAudioPacketResequencerDepth(kClient, 2);
    port().GoOnline();
    port().OnConnect();
    port().CreateClientCodec();
    port().SetAudioInputActive(true);
    GetClientStatistics().SetReceiveAudioStatistics(kClient, 0, 0, 0, 0);
    ASSERT_TRUE(thread().Start());
    // Once its first figures are out and its ring is settled the thread has no deadline left: only
    // the wake of the buffering thread brings it the burst.
    ASSERT_TRUE(WaitUntil([&] {
        clock.Advance(100);
        return GetClientStatistics().GetRecord(kClient).serverJitterBufferSize == 40;
    }, 10000));
    for (uint16_t id : {1, 3, 2, 4, 5})
        Queue(Bytes({{id}}));
    thread().GetQueue().WakeConsumer();
    EXPECT_TRUE(WaitUntil([&] { return port().GetAudioPacketsReceived() == 5; }, 10000));
    thread().Stop();
    EXPECT_EQ(Played(), (std::vector<int16_t>{FrameValue(1), FrameValue(2), FrameValue(3), FrameValue(4), FrameValue(5)}));
    EXPECT_EQ(pool.CountBusy(), 0);
}

TEST_F(AudioReceiveThreadTest, AutomaticJitterSizeFollowsTheLargestNeedOfAWindow)
{
    configuration.SetAudioJitterBufferAutomatic(kClient, true);
    Begin(2);
    port().SetAudioInputActive(false); // only the arrival times matter here
    EXPECT_EQ(thread().GetJitterSize(), 20) << "one frame to begin with";

    // 100 deviation samples, four of them 45 ms late: each needs 60 ms.
    uint32_t time = 10000;
    uint16_t id = 1;
    Receive(MakeAudioDatagram(kClient, id++, {Frame(0)}), time);
    for (int sample = 0; sample < 100; ++sample) {
        time += sample % 25 == 0 ? 65 : 20;
        Receive(MakeAudioDatagram(kClient, id++, {Frame(0)}), time);
    }
    EXPECT_EQ(thread().GetJitterSize(), 60);
    EXPECT_EQ(debug.Count("[Panel]: Jitter Buffer Size Increased ... Current Size: 20, New Size: 60 "), 1u);

    // Six calm windows bring it down to the largest need of the last one.
    for (int sample = 0; sample < 600; ++sample) {
        time += 20;
        Receive(MakeAudioDatagram(kClient, id++, {Frame(0)}), time);
    }
    EXPECT_EQ(thread().GetJitterSize(), 20);
    EXPECT_EQ(debug.Count("[Panel]: Jitter Buffer Size Decreased ... Current Size: 60, New Size: 20 "), 1u);
}

TEST_F(AudioReceiveThreadTest, RingTooFarAboveTheJitterSizeLosesFramesAfterFiveChecks)
{
    Begin(2);
    // Nothing reads the ring: it grows by 20 ms a datagram, checked every 100 ms.
    for (uint16_t id = 1; id <= 9; ++id) {
        clock.Advance(100);
        Deliver({{id}});
    }
    // Checks before datagrams 5 to 9 find 80 to 160 ms over the 60 ms threshold: the fifth drops.
    EXPECT_EQ(Played(), (std::vector<int16_t>{FrameValue(1), FrameValue(2), FrameValue(3), FrameValue(4), FrameValue(5),
                                              FrameValue(6), FrameValue(7), FrameValue(8)}));
    EXPECT_EQ(debug.Count("[Panel]: Dropping frame for rate stabilization ... Cumulation: 160 ms, Threshold: 60 ms"), 1u);
    // The second's figures go to the statistics; the ring was emptied above, so the tenth plays.
    clock.Advance(1000);
    Deliver({{10}});
    EXPECT_EQ(GetClientStatistics().GetRecord(kClient).forcedDropCount, 1);
    EXPECT_EQ(Played(), std::vector<int16_t>{FrameValue(10)});
}

TEST_F(AudioReceiveThreadTest, OnlyWhatTheDecoderProducedIsWrittenAndNothingWhileTheClientTalksToNobody)
{
    configuration.SetAudioCodec(kClient, 4); // G.711 u-law at 8 kHz
    configuration.SetAudioEncodeSampleRate(kClient, 8000);
    Begin(2);
    Receive(MakeAudioDatagram(kClient, 1, {std::vector<uint8_t>(160, 0x80)}));
    EXPECT_EQ(port().GetReceiveRing()->GetUsedBytes(), kFrameSamples * 2);
    // A frame the decoder cannot decode adds nothing, not the previous frame again.
    Receive(MakeAudioDatagram(kClient, 2, {{}}));
    EXPECT_EQ(port().GetReceiveRing()->GetUsedBytes(), kFrameSamples * 2);
    EXPECT_EQ(port().GetReceivedPcmBytes(), uint32_t(kFrameSamples * 2));

    port().SetAudioInputActive(false);
    Receive(MakeAudioDatagram(kClient, 3, {std::vector<uint8_t>(160, 0x80)}));
    EXPECT_EQ(port().GetReceiveRing()->GetUsedBytes(), kFrameSamples * 2);
    EXPECT_EQ(port().GetAudioPacketsReceived(), 3u);
}

TEST_F(AudioReceiveThreadTest, EveryFrameOfASpeexPacketReachesTheRing)
{
    configuration.SetAudioCodec(kClient, 1); // Speex at 8 kHz
    configuration.SetAudioEncodeSampleRate(kClient, 8000);
    Begin(2);
    SpeexPacketEncoder encoder(8000);
    const std::vector<int16_t> tone = MakeTone(8000, 3 * encoder.FrameSamples());
    Receive(MakeAudioDatagram(kClient, 1, {encoder.Encode(tone.data(), 3)}));
    EXPECT_EQ(port().GetReceiveRing()->GetUsedBytes(), 3 * kFrameSamples * 2);
    EXPECT_EQ(port().GetReceivedPcmBytes(), uint32_t(3 * kFrameSamples * 2));
    // A packet of no whole frame adds nothing.
    Receive(MakeAudioDatagram(kClient, 2, {{0x48, 0, 0, 0}}));
    EXPECT_EQ(port().GetReceivedPcmBytes(), uint32_t(3 * kFrameSamples * 2));
    EXPECT_EQ(debug.Count("***WARNING*** Speex packet of 4 bytes dropped"), 1u);
}

} // namespace
