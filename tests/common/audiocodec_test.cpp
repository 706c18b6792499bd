/*
 * Runs the audio codecs through their common holder: PCM is encoded into packets and decoded
 * again, with sample rate conversion where codec and device differ. The helpers at the top build a
 * codec and carry whole signals through it, and the tests then check quality, packet sizes,
 * concealment of lost packets, voice detection, gain and echo handling. A codec's formats and
 * options are set before its encoder and decoder are initialized. Later tests cover Speex packets
 * that hold several frames, including broken and random ones. Several tests count log lines, so
 * where the capture starts decides what they see.
 */
#include "common/audiocodecholder.h"
#include "common/audiocodectype.h"
#include "common/opuscodec.h"
#include "common/pjlibaudiocodec.h"
#include "common/speexaudiocodec.h"
#include "support/audiosignal.h"
#include "support/debugcapture.h"
#include "support/speexpacketencoder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <random>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <string>
#include <vector>

namespace {

// Builds a codec with both directions ready, so one holder can encode a signal and decode its own
// packets.
std::unique_ptr<CAudioCodecHolder> MakeCodec(uint8_t type, int codecRate, int deviceRate)
{
    auto holder = CreateAudioCodec(type);
    holder->GetCodec()->SetCodecFormat(1, 2, codecRate);
    holder->GetCodec()->SetDeviceFormat(1, 2, deviceRate);
    holder->GetCodec()->InitializeEncoder();
    holder->GetCodec()->InitializeDecoder();
    return holder;
}

struct Packet {
    std::vector<uint8_t> bytes;
};

// Encodes whole device frames only; a shorter rest at the end is dropped. With 320-sample frames,
// 1000 samples give 3 packets and leave 40 samples out.
std::vector<Packet> EncodeAll(CAudioCodecHolder& holder, const std::vector<int16_t>& input)
{
    const int frame = holder.GetCodec()->GetDeviceFrameSamples();
    std::vector<Packet> packets;
    for (size_t offset = 0; offset + frame <= input.size(); offset += frame) {
        uint8_t buffer[4000];
        // Goes in as the buffer's capacity and comes back as the packet's length, so it must be
        // set again for each frame.
        int length = sizeof(buffer);
        holder.Encode(&input[offset], frame, buffer, length);
        packets.push_back({std::vector<uint8_t>(buffer, buffer + length)});
    }
    return packets;
}

// Takes one Decode result per packet; further frames of a packet need DecodePacket below. The
// buffer holds 2048 samples, well above the 960 of 20 ms at 48 kHz.
std::vector<int16_t> DecodeAll(CAudioCodecHolder& holder, const std::vector<Packet>& packets)
{
    std::vector<int16_t> output;
    for (const Packet& packet : packets) {
        int16_t pcm[2048];
        int count = 0;
        holder.Decode(packet.bytes.data(), static_cast<int>(packet.bytes.size()), pcm, count);
        output.insert(output.end(), pcm, pcm + count);
    }
    return output;
}

struct RoundTripCase {
    uint8_t type;
    int codecRate;
    int deviceRate;
    double minimumSnrDb;
};

// Test names may hold only letters, digits and underscores and must be unique in the suite, so
// type and both rates go into the name.
std::string CaseName(const testing::TestParamInfo<RoundTripCase>& info)
{
    return "type" + std::to_string(info.param.type) + "_codec" + std::to_string(info.param.codecRate) + "_device"
        + std::to_string(info.param.deviceRate);
}

class CodecRoundTrip : public testing::TestWithParam<RoundTripCase> {};

TEST_P(CodecRoundTrip, ToneComesBackAboveSnrBound)
{
    const RoundTripCase& c = GetParam();
    auto holder = MakeCodec(c.type, c.codecRate, c.deviceRate);
    const std::vector<int16_t> tone = MakeTone(c.deviceRate, c.deviceRate / 2);
    const std::vector<int16_t> output = DecodeAll(*holder, EncodeAll(*holder, tone));
    // Half a second went in; a tenth may be missing, since a last partial frame is not encoded. At
    // 16 kHz that is at least 7200 of 8000 samples.
    ASSERT_GE(output.size(), tone.size() * 9 / 10);
    const double snr = MeasureSnrDb(tone, output, c.deviceRate / 100, c.deviceRate / 10);
    EXPECT_GT(snr, c.minimumSnrDb);
}

// The bounds differ by path: 150 dB is practically exact and suits untouched PCM, while the
// sample-repeat shortcut reaches only about 9 dB. A new codec or rate needs a bound of its own.
INSTANTIATE_TEST_SUITE_P(Codecs, CodecRoundTrip,
    testing::Values(
        // Equal rates pass PCM untouched; 2x and 0.5x take the sample-repeat shortcuts.
        RoundTripCase{AUDIO_CODEC_PCM_20MS, 16000, 16000, 150},
        RoundTripCase{AUDIO_CODEC_PCM_20MS, 8000, 16000, 9},
        RoundTripCase{AUDIO_CODEC_PCM_20MS, 16000, 48000, 60},
        RoundTripCase{AUDIO_CODEC_PCM_5MS, 48000, 48000, 150},
        RoundTripCase{AUDIO_CODEC_PCM_5MS, 32000, 48000, 60},
        RoundTripCase{AUDIO_CODEC_PCM_10MS, 48000, 48000, 150},
        RoundTripCase{AUDIO_CODEC_SPEEX, 8000, 8000, 10},
        RoundTripCase{AUDIO_CODEC_SPEEX, 16000, 16000, 14},
        RoundTripCase{AUDIO_CODEC_SPEEX, 32000, 32000, 15},
        RoundTripCase{AUDIO_CODEC_SPEEX, 16000, 48000, 17},
        // G.722 packets hold two 10 ms frames: the second must follow the first's 160 samples.
        RoundTripCase{AUDIO_CODEC_G722, 16000, 16000, 40},
        RoundTripCase{AUDIO_CODEC_G722, 16000, 48000, 40},
        RoundTripCase{AUDIO_CODEC_G711_ULAW, 8000, 8000, 38},
        RoundTripCase{AUDIO_CODEC_G711_ULAW, 8000, 48000, 38},
        RoundTripCase{AUDIO_CODEC_G711_ALAW, 8000, 8000, 32},
        RoundTripCase{AUDIO_CODEC_GSM, 8000, 8000, 24},
        RoundTripCase{AUDIO_CODEC_GSM, 8000, 16000, 9},
        RoundTripCase{AUDIO_CODEC_SPEEX2, 8000, 8000, 10},
        RoundTripCase{AUDIO_CODEC_SPEEX2, 16000, 16000, 14},
        RoundTripCase{AUDIO_CODEC_SPEEX2, 32000, 32000, 15},
        RoundTripCase{AUDIO_CODEC_OPUS_20MS, 8000, 8000, 17},
        RoundTripCase{AUDIO_CODEC_OPUS_20MS, 16000, 16000, 17},
        RoundTripCase{AUDIO_CODEC_OPUS_20MS, 24000, 48000, 14},
        RoundTripCase{AUDIO_CODEC_OPUS_20MS, 48000, 48000, 13},
        RoundTripCase{AUDIO_CODEC_OPUS_20MS, 32000, 48000, 13},
        RoundTripCase{AUDIO_CODEC_OPUS_5MS, 48000, 48000, 19},
        RoundTripCase{AUDIO_CODEC_OPUS_5MS, 16000, 16000, 14}),
    CaseName);

struct FrameSizeCase {
    uint8_t type;
    int codecRate;
    int packetBytes;
    int decodedSamples;
};

class CodecFrameSize : public testing::TestWithParam<FrameSizeCase> {};

// The codec rate is also the device rate here, so no conversion affects the sizes.
TEST_P(CodecFrameSize, PacketAndDecodedFrameHaveTheCodecsSizes)
{
    const FrameSizeCase& c = GetParam();
    auto holder = MakeCodec(c.type, c.codecRate, c.codecRate);
    // A tenth of a second: 800 samples at 8 kHz, or five packets of 20 ms.
    const std::vector<Packet> packets = EncodeAll(*holder, MakeTone(c.codecRate, c.codecRate / 10));
    ASSERT_FALSE(packets.empty());
    for (const Packet& packet : packets)
        EXPECT_EQ(static_cast<int>(packet.bytes.size()), c.packetBytes);
    int16_t pcm[2048];
    int count = 0;
    holder->Decode(packets[0].bytes.data(), c.packetBytes, pcm, count);
    EXPECT_EQ(count, c.decodedSamples);
}

// The sizes follow from the formats: G.711 has one byte per sample, PCM two, and G.722 one byte
// for two samples. PCM for 20 ms at 16 kHz is thus 320 samples and 640 bytes.
INSTANTIATE_TEST_SUITE_P(Codecs, CodecFrameSize,
    testing::Values(
        FrameSizeCase{AUDIO_CODEC_G711_ULAW, 8000, 160, 160},
        FrameSizeCase{AUDIO_CODEC_G711_ALAW, 8000, 160, 160},
        FrameSizeCase{AUDIO_CODEC_GSM, 8000, 33, 160},
        FrameSizeCase{AUDIO_CODEC_G722, 16000, 160, 320},
        FrameSizeCase{AUDIO_CODEC_PCM_20MS, 16000, 640, 320},
        FrameSizeCase{AUDIO_CODEC_PCM_5MS, 48000, 480, 240},
        FrameSizeCase{AUDIO_CODEC_PCM_10MS, 48000, 960, 480}));

// Opus has no 32 kHz mode, so the codec moves itself to 48 kHz and its frames grow to match: 960
// samples for 20 ms and 240 for 5 ms.
TEST(OpusCodec, ThirtyTwoKilohertzRunsAtFortyEight)
{
    for (auto [type, samples] : {std::pair{AUDIO_CODEC_OPUS_20MS, 960}, std::pair{AUDIO_CODEC_OPUS_5MS, 240}}) {
        auto holder = MakeCodec(type, 32000, 48000);
        EXPECT_EQ(holder->GetCodec()->GetCodecSampleRate(), 48000);
        EXPECT_EQ(holder->GetCodec()->GetCodecFrameSamples(), samples);
        EXPECT_EQ(holder->GetCodec()->GetDeviceFrameSamples(), samples);
        const std::vector<Packet> packets = EncodeAll(*holder, MakeTone(48000, samples * 3));
        ASSERT_EQ(packets.size(), 3u);
        int16_t pcm[2048];
        int count = 0;
        holder->Decode(packets[0].bytes.data(), static_cast<int>(packets[0].bytes.size()), pcm, count);
        EXPECT_EQ(count, samples);
    }
}

TEST(OpusCodec, MissingPacketIsConcealedWithOneFrame)
{
    auto holder = MakeCodec(AUDIO_CODEC_OPUS_20MS, 16000, 16000);
    // Five normal packets first give the decoder a signal to continue from.
    DecodeAll(*holder, EncodeAll(*holder, MakeTone(16000, 1600)));
    int16_t pcm[2048];
    int count = 0;
    // A null packet of length 0 tells the codec that one was lost; it answers with 20 ms of sound,
    // 320 samples at 16 kHz.
    holder->Decode(nullptr, 0, pcm, count);
    EXPECT_EQ(count, 320);
}

TEST(AudioCodecBase, AFarEndsUndecodablePacketsAreLoggedOncePerInterval)
{
    // Opus refuses the packet; GSM (through the pjlib wrapper) cannot parse it.
    for (const uint8_t type : {uint8_t(AUDIO_CODEC_OPUS_20MS), uint8_t(AUDIO_CODEC_GSM)}) {
        auto holder = MakeCodec(type, type == AUDIO_CODEC_GSM ? 8000 : 16000, 16000);
        // Starts after the codec is made, so that lines from its setup are not counted.
        DebugCapture capture;
        const uint8_t broken[5] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
        int16_t pcm[4096];
        // The fifty calls have to fit into one logging interval for the single line expected
        // below.
        for (int i = 0; i < 50; ++i) {
            int count = 0;
            holder->Decode(broken, sizeof broken, pcm, count);
        }
        EXPECT_EQ(capture.Lines().size(), 1u) << int(type) << ": " << capture.Text();
    }
}

TEST(CreateAudioCodec, ChoosesFrameTimeByType)
{
    EXPECT_EQ(CreateAudioCodec(AUDIO_CODEC_PCM_10MS)->GetCodec()->GetFrameMilliseconds(), 10);
    // A type that no codec has still gives a codec, with 20 ms frames.
    EXPECT_EQ(CreateAudioCodec(200)->GetCodec()->GetFrameMilliseconds(), 20);
    EXPECT_EQ(CreateAudioCodec(AUDIO_CODEC_PCM_5MS)->GetCodec()->GetFrameMilliseconds(), 5);
    EXPECT_EQ(CreateAudioCodec(AUDIO_CODEC_OPUS_5MS)->GetCodec()->GetFrameMilliseconds(), 5);
    // PCM starts with a 16 kHz device until the device format is set.
    EXPECT_EQ(CreateAudioCodec(AUDIO_CODEC_PCM_20MS)->GetCodec()->GetDeviceFrameSamples(), 320);
    // The holder is a temporary that lives to the end of the statement, so the codec pointer may
    // be tested here but not kept.
    EXPECT_NE(dynamic_cast<COpusCodec*>(CreateAudioCodec(AUDIO_CODEC_OPUS_20MS)->GetCodec()), nullptr);
    EXPECT_NE(dynamic_cast<CPjlibAudioCodec*>(CreateAudioCodec(AUDIO_CODEC_GSM)->GetCodec()), nullptr);
}

TEST(AudioCodecName, LongAndShortNamesFromTheTable)
{
    // Only 1 selects the long name; 0 and 2 both give the short one. The space at the end belongs
    // to the expected text.
    EXPECT_STREQ(GetAudioCodecName(0, 1), "PCM (Pulse Code Modulation) @ 20ms ");
    EXPECT_STREQ(GetAudioCodecName(0, 0), "PCM @ 20ms");
    EXPECT_STREQ(GetAudioCodecName(0, 2), "PCM @ 20ms");
    EXPECT_STREQ(GetAudioCodecName(7, 0), "Speex CELP");
    EXPECT_STREQ(GetAudioCodecName(11, 1), "OPUS (Constrained Energy Lapped Transform) @ 5ms");
    // Type 12 lies just beyond the last name; such types give an empty string rather than null,
    // and a frame time of 0.
    EXPECT_STREQ(GetAudioCodecName(12, 1), "");
    EXPECT_STREQ(GetAudioCodecName(0xFF, 0), "");
    EXPECT_EQ(CodecFrameTime(9), 5);
    EXPECT_EQ(CodecFrameTime(4), 20);
    EXPECT_EQ(CodecFrameTime(12), 0);
}

TEST(AudioCodecBase, WrongConverterLengthSendsNoFrame)
{
    DebugCapture capture;
    auto holder = MakeCodec(AUDIO_CODEC_PCM_20MS, 16000, 48000);
    const std::vector<int16_t> tone = MakeTone(48000, 960);
    uint8_t buffer[4000];
    int length = sizeof(buffer);
    // Only 100 of the 960 samples in a device frame are passed. At a third of the rate they become
    // 33 samples, or 66 bytes, where the codec needs 640, so nothing is encoded and the length
    // falls to 0.
    holder->Encode(tone.data(), 100, buffer, length);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(capture.Count("ERROR: Sample Rate encode converted 200 bytes to 66 bytes."), 1u);
}

TEST(NoAudioCodec, EqualRatesPassSamplesUnchangedAsLittleEndian)
{
    auto holder = MakeCodec(AUDIO_CODEC_PCM_20MS, 8000, 8000);
    std::vector<int16_t> frame(160);
    // The steps run across almost the whole 16-bit range with both signs; the last value, 33123,
    // wraps to -32413. All of them must come back bit for bit.
    for (int i = 0; i < 160; ++i)
        frame[i] = static_cast<int16_t>(i * 397 - 30000);
    uint8_t buffer[400];
    int length = sizeof(buffer);
    holder->Encode(frame.data(), 160, buffer, length);
    ASSERT_EQ(length, 320);
    // The second sample is 397 - 30000 = -29603, or 0x8C5D, so 0x5D comes first and 0x8C after it.
    EXPECT_EQ(buffer[2], static_cast<uint8_t>((397 - 30000) & 0xFF));
    EXPECT_EQ(buffer[3], static_cast<uint8_t>(((397 - 30000) >> 8) & 0xFF));
    int16_t pcm[400];
    int count = 0;
    holder->Decode(buffer, length, pcm, count);
    ASSERT_EQ(count, 160);
    EXPECT_EQ(std::vector<int16_t>(pcm, pcm + count), frame);
}

TEST(NoAudioCodec, ShortPacketIsPaddedAndMissingPacketGivesNothing)
{
    auto holder = MakeCodec(AUDIO_CODEC_PCM_20MS, 8000, 8000);
    const uint8_t shortPacket[4] = {0x01, 0x00, 0xFF, 0x7F};
    int16_t pcm[400];
    // Filled with -1 so that the zeros checked below must have been written by the decoder.
    std::fill(std::begin(pcm), std::end(pcm), int16_t{-1});
    int count = 0;
    holder->Decode(shortPacket, sizeof(shortPacket), pcm, count);
    ASSERT_EQ(count, 160);
    EXPECT_EQ(pcm[0], 1);
    EXPECT_EQ(pcm[1], 32767);
    EXPECT_EQ(pcm[2], 0);
    EXPECT_EQ(pcm[159], 0);
    // The count still holds 160 from the call before, so it has to be cleared: plain PCM conceals
    // nothing, unlike Opus.
    holder->Decode(nullptr, 0, pcm, count);
    EXPECT_EQ(count, 0);
}

// The encoder remembers whether the last frame was silent. Sound clears that state, so the first
// silent frame after the tone is again sent in full before the short form returns.
TEST(SpeexAudioCodec, DigitalSilenceSendsOneRealFrameThenTheShortFrame)
{
    auto holder = MakeCodec(AUDIO_CODEC_SPEEX, 8000, 8000);
    const std::vector<int16_t> silence(160, 0);
    const std::vector<int16_t> tone = MakeTone(8000, 160);
    const std::vector<uint8_t> shortFrame(std::begin(CSpeexAudioCodec::kSilenceFrame), std::end(CSpeexAudioCodec::kSilenceFrame));
    auto encode = [&](const std::vector<int16_t>& frame) {
        uint8_t buffer[200];
        // Capacity on entry and packet length afterwards, so the returned vector holds just the
        // encoded bytes.
        int length = sizeof(buffer);
        holder->Encode(frame.data(), 160, buffer, length);
        return std::vector<uint8_t>(buffer, buffer + length);
    };
    EXPECT_NE(encode(silence), shortFrame);
    EXPECT_EQ(encode(silence), shortFrame);
    EXPECT_EQ(encode(silence), shortFrame);
    EXPECT_NE(encode(tone), shortFrame);
    EXPECT_NE(encode(silence), shortFrame);
    EXPECT_EQ(encode(silence), shortFrame);
    // The short frame decodes like any other.
    int16_t pcm[400];
    int count = 0;
    holder->Decode(shortFrame.data(), static_cast<int>(shortFrame.size()), pcm, count);
    EXPECT_EQ(count, 160);
}

TEST(SpeexAudioCodec, QualityOffsetIsClampedToOneToTen)
{
    // Each call makes a new codec, because the offset is set before the encoder is initialized;
    // the size of the only packet then reveals the quality in use.
    auto frameBytes = [](int8_t qualityOffset) {
        auto holder = CreateAudioCodec(AUDIO_CODEC_SPEEX);
        holder->GetCodec()->SetCodecFormat(1, 2, 8000);
        holder->GetCodec()->SetDeviceFormat(1, 2, 8000);
        holder->GetCodec()->SetQualityOffset(qualityOffset);
        holder->GetCodec()->InitializeEncoder();
        return EncodeAll(*holder, MakeTone(8000, 160))[0].bytes.size();
    };
    // Narrowband quality 1 sends 10 bytes per frame, 8 sends 38 and 10 sends 62.
    EXPECT_EQ(frameBytes(-9), 10u);
    // The offset is added to quality 8: -7 gives 1 and 2 gives 10, the two ends. Offsets -9 and 5
    // would give -1 and 13 and are held at those ends.
    EXPECT_EQ(frameBytes(-7), 10u);
    EXPECT_EQ(frameBytes(0), 38u);
    EXPECT_EQ(frameBytes(2), 62u);
    EXPECT_EQ(frameBytes(5), 62u);
}

// Like MakeCodec, but with voice detection applied to decoded audio. The encoder is initialized
// too, because the tests make their packets with the same holder.
std::unique_ptr<CAudioCodecHolder> MakeDecodeSideDetector(uint8_t type, int rate)
{
    auto holder = CreateAudioCodec(type);
    holder->GetCodec()->SetCodecFormat(1, 2, rate);
    holder->GetCodec()->SetDeviceFormat(1, 2, rate);
    holder->GetCodec()->SetDecodeSideProcessing(true);
    holder->GetCodec()->SetVoiceActivityDetection(true);
    holder->GetCodec()->InitializeEncoder();
    holder->GetCodec()->InitializeDecoder();
    return holder;
}

// Collects what Decode returns, the voice decision for each packet, and ignores the samples. All
// packets are encoded before the first is decoded.
std::vector<bool> DecodeDecisions(CAudioCodecHolder& holder, const std::vector<int16_t>& audio)
{
    std::vector<bool> decisions;
    for (const Packet& packet : EncodeAll(holder, audio)) {
        int16_t pcm[2048];
        int count = 0;
        decisions.push_back(holder.Decode(packet.bytes.data(), static_cast<int>(packet.bytes.size()), pcm, count));
    }
    return decisions;
}

// The detector takes no 5 ms frames: pairs of them are judged together, the first of a pair
// repeating the previous decision.
TEST(AudioCodecBase, FiveMillisecondFramesAreDetectedInPairs)
{
    DebugCapture capture;
    auto holder = MakeDecodeSideDetector(AUDIO_CODEC_PCM_5MS, 48000);
    std::vector<int16_t> audio = MakeTone(48000, 48000, 440, 12000);
    // One second of tone is followed by one of silence: 96000 samples in frames of 240 make the
    // 400 decisions.
    audio.resize(96000, 0);
    const std::vector<bool> decisions = DecodeDecisions(*holder, audio);
    ASSERT_EQ(decisions.size(), 400u);
    // Frame 150 is 0.75 s in, well inside the tone, and the last frame ends a full second of
    // silence.
    EXPECT_TRUE(decisions[150]);
    EXPECT_FALSE(decisions.back());
    // An even index is the first frame of a pair, so the decision made at 1 must still stand at 2.
    // The very last decision has no successor and is compared with itself.
    for (size_t i = 0; i + 1 < decisions.size(); i += 2)
        EXPECT_EQ(decisions[i + 1], i + 2 < decisions.size() ? decisions[i + 2] : decisions[i + 1]) << i;
    EXPECT_EQ(capture.Count("WebRtcVad_Process failed"), 0u);
}

TEST(AudioCodecBase, RateTheDetectorRefusesIsLoggedOnceAndCountsAsVoice)
{
    DebugCapture capture;
    // The WebRTC detector accepts 8, 16, 32 and 48 kHz but not 24 kHz.
    auto pcm = MakeDecodeSideDetector(AUDIO_CODEC_PCM_20MS, 24000);
    const std::vector<bool> decisions = DecodeDecisions(*pcm, std::vector<int16_t>(24000, 0));
    // The input is pure silence, so voice in every frame can only come from the fallback. It keeps
    // audio from being lost when no decision can be made.
    EXPECT_TRUE(std::all_of(decisions.begin(), decisions.end(), [](bool voice) { return voice; }));
    EXPECT_EQ(capture.Count("ERROR: CSpeexAudioCodec::PreprocessOnDecode: WebRtcVad_Process failed: rate: 24000, length: 480"), 1u);

    // Opus reports the refusal with a different text, so the same capture can count both lines
    // separately.
    auto opus = MakeDecodeSideDetector(AUDIO_CODEC_OPUS_20MS, 24000);
    DecodeDecisions(*opus, std::vector<int16_t>(24000, 0));
    EXPECT_EQ(capture.Count("ERROR: CAudioCodecBase::Preprocess: WebRtcVad_Process failed: Sample Rate: 24000, Sample Length: 480"), 1u);
}

TEST(AudioCodecBase, GainControlRaisesAQuietTalker)
{
    auto holder = CreateAudioCodec(AUDIO_CODEC_PCM_20MS);
    holder->GetCodec()->SetCodecFormat(1, 2, 16000);
    holder->GetCodec()->SetDeviceFormat(1, 2, 16000);
    holder->GetCodec()->SetAutomaticGainControl(true, 0);
    holder->GetCodec()->InitializeEncoder();
    holder->GetCodec()->InitializeDecoder();
    // Harmonics in 150 ms bursts: the preprocessor takes a steady tone for noise.
    std::vector<int16_t> quiet(16000 * 4);
    for (size_t n = 0; n < quiet.size(); ++n) {
        const double t = n / 16000.0;
        // A burst lasts 2400 samples, 150 ms at 16 kHz; odd stretches are at full level and even
        // ones at a tenth.
        const double envelope = (n / 2400) % 2 ? 1.0 : 0.1;
        quiet[n] = static_cast<int16_t>(300 * envelope
            * (std::sin(2 * std::numbers::pi * 220 * t) + 0.5 * std::sin(2 * std::numbers::pi * 440 * t + 1) + 0.3 * std::sin(2 * std::numbers::pi * 880 * t + 2)));
    }
    const std::vector<int16_t> output = DecodeAll(*holder, EncodeAll(*holder, quiet));
    // Returns the largest magnitude; widening to int first keeps the absolute value of -32768
    // valid.
    auto peak = [](auto begin, auto end) {
        int value = 0;
        for (auto it = begin; it != end; ++it)
            value = std::max(value, std::abs(int(*it)));
        return value;
    };
    // Compares only the last half second, after the gain has had 3.5 seconds to settle. The peak
    // must more than double.
    EXPECT_GT(peak(output.end() - 8000, output.end()), 2 * peak(quiet.end() - 8000, quiet.end()));
}

// What the client hears of the server's mix comes back in its microphone; the codec removes it
// from what it encodes, using the decoded audio two frames earlier as the reference.
TEST(SpeexAudioCodec, EchoOfDecodedAudioIsCancelled)
{
    auto holder = CreateAudioCodec(AUDIO_CODEC_G711_ULAW);
    holder->GetCodec()->SetCodecFormat(1, 2, 8000);
    holder->GetCodec()->SetDeviceFormat(1, 2, 8000);
    holder->GetCodec()->SetEchoCancellation(true, 100);
    holder->GetCodec()->InitializeEncoder();
    holder->GetCodec()->InitializeDecoder();
    // A second codec plays the other side, so that making and reading packets does not touch the
    // state of the one under test.
    auto farEnd = MakeCodec(AUDIO_CODEC_G711_ULAW, 8000, 8000);

    std::vector<int16_t> noise(8000 * 6);
    uint32_t seed = 1;
    // A fixed seed gives the same noise in each run. The upper 16 bits are moved to the signed
    // range and divided by 4, which keeps samples within -8192 to 8191.
    for (int16_t& sample : noise) {
        seed = seed * 1664525u + 1013904223u;
        sample = static_cast<int16_t>(static_cast<int32_t>(seed >> 16) - 32768) / 4;
    }
    const std::vector<Packet> incoming = EncodeAll(*farEnd, noise);
    std::vector<std::vector<int16_t>> decoded;
    double echoEnergy = 0;
    double residualEnergy = 0;
    for (size_t k = 0; k < incoming.size(); ++k) {
        int16_t pcm[2048];
        int count = 0;
        // Decoding comes before encoding in each round, since the decoded frame is the reference
        // for the echo that arrives two rounds later.
        holder->Decode(incoming[k].bytes.data(), static_cast<int>(incoming[k].bytes.size()), pcm, count);
        decoded.emplace_back(pcm, pcm + count);
        std::vector<int16_t> microphone(160, 0);
        // The first two frames have no earlier audio to echo, so the microphone stays silent. From
        // then on it hears the frame from two rounds back at half its level.
        if (k >= 2)
            for (int i = 0; i < 160; ++i)
                microphone[i] = static_cast<int16_t>(decoded[k - 2][i] / 2);
        uint8_t packet[400];
        int length = sizeof(packet);
        holder->Encode(microphone.data(), 160, packet, length);
        const std::vector<int16_t> sent = DecodeAll(*farEnd, {Packet{std::vector<uint8_t>(packet, packet + length)}});
        // Only the last 50 of 300 frames count: the canceller has five seconds to adapt, and the
        // final second is measured.
        if (k + 50 >= incoming.size()) {
            for (int i = 0; i < 160; ++i) {
                echoEnergy += double(microphone[i]) * microphone[i];
                residualEnergy += double(sent[i]) * sent[i];
            }
        }
    }
    // More than 10 dB means that less than a tenth of the echo's energy is left in what was sent.
    EXPECT_GT(10 * std::log10(echoEnergy / residualEnergy), 10);
}

TEST(PjlibAudioCodec, CodecsWithoutLibraryLogOnceAndCarryNoAudio)
{
    for (auto [type, name] : {std::pair{AUDIO_CODEC_ILBC, "iLBC"}, std::pair{AUDIO_CODEC_G7221, "G7221"}}) {
        // Has to exist before the codec is made, because the lines are logged while it is set up.
        DebugCapture capture;
        auto holder = MakeCodec(type, type == AUDIO_CODEC_ILBC ? 8000 : 16000, 16000);
        EXPECT_EQ(capture.Count(std::string("ERROR: Cannot create the ") + name + " codec"), 1u);
        // Both encoder and decoder are initialized, yet the reason is logged just once.
        EXPECT_EQ(capture.Count("codec library is available on this system"), 1u);
        const std::vector<int16_t> tone = MakeTone(16000, 320);
        uint8_t buffer[400];
        int length = sizeof(buffer);
        holder->Encode(tone.data(), 320, buffer, length);
        // The codec object still exists and can be called; it sets the length from 400 to 0 and
        // sends nothing.
        EXPECT_EQ(length, 0);
        int16_t pcm[400];
        int count = 0;
        holder->Decode(buffer, 20, pcm, count);
        EXPECT_EQ(count, 0);
    }
}

// The codec rate is refused rather than converted, and the one line covers encoder and decoder
// together.
TEST(PjlibAudioCodec, WrongRateIsRefusedWithItsReason)
{
    DebugCapture capture;
    auto holder = MakeCodec(AUDIO_CODEC_G711_ULAW, 16000, 16000);
    EXPECT_EQ(capture.Count("ERROR: Cannot create the PCMU codec at 16000 Hz: PCMU runs only at 8000 Hz"), 1u);
}

// Speex packets of several frames, as far ends pack them bit after bit.

constexpr int kMixRate = 48000;

/** Frames that vary from tone to speech-like sweep to near silence, so that VBR picks several modes. */
std::vector<int16_t> VaryingSignal(int sampleRate, int frameSamples, int frames)
{
    std::vector<int16_t> pcm(static_cast<size_t>(frameSamples) * static_cast<size_t>(frames));
    for (size_t i = 0; i < pcm.size(); ++i) {
        // Time runs on over the whole signal instead of restarting in each frame; only the kind of
        // sound changes, by the frame's number modulo 3.
        const double t = double(i) / sampleRate;
        const size_t frame = i / static_cast<size_t>(frameSamples);
        double value = 0;
        if (frame % 3 == 0)
            value = 8000 * std::sin(2 * std::numbers::pi * 1000 * t);
        else if (frame % 3 == 1)
            value = 6000 * std::sin(2 * std::numbers::pi * (300 + 2000 * t) * t) + 2000 * std::sin(2 * std::numbers::pi * 2500 * t);
        else
            value = 20 * std::sin(2 * std::numbers::pi * 150 * t);
        pcm[i] = int16_t(value);
    }
    return pcm;
}

/** Every device frame of a packet: Decode, then DecodeNextFrame until it has none. */
std::vector<std::vector<int16_t>> DecodePacket(CAudioCodecHolder& holder, const std::vector<uint8_t>& packet)
{
    std::vector<std::vector<int16_t>> frames;
    std::vector<int16_t> pcm(2048);
    int count = 0;
    holder.Decode(packet.data(), static_cast<int>(packet.size()), pcm.data(), count);
    bool voice = false;
    while (count > 0) {
        frames.emplace_back(pcm.begin(), pcm.begin() + count);
        // The count is cleared when nothing is left, since it could still hold the previous
        // frame's length and the loop would never end.
        if (!holder.DecodeNextFrame(pcm.data(), count, voice))
            count = 0;
    }
    return frames;
}

struct PacketCase {
    int rate;
    int frames;
    bool vbr;
};

TEST(SpeexPacketTest, EveryFrameOfAPacketIsDecodedAsIfItCameAlone)
{
    const PacketCase cases[] = {
        {8000, 1, false}, {8000, 2, false}, {8000, 3, false}, {16000, 2, false}, {16000, 3, false}, {8000, 3, true}, {16000, 3, true},
    };
    constexpr int kPackets = 4;
    for (const PacketCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.rate) + " Hz, " + std::to_string(c.frames) + " frames" + (c.vbr ? ", VBR" : ""));
        // Two encoders fed alike: one packs `frames` frames a packet, the other one.
        SpeexPacketEncoder joined(c.rate, c.vbr);
        // A Speex encoder carries state from frame to frame, so both must receive the same frames
        // in the same order to produce comparable bits.
        SpeexPacketEncoder single(c.rate, c.vbr);
        const int frameSamples = joined.FrameSamples();
        const std::vector<int16_t> signal = VaryingSignal(c.rate, frameSamples, kPackets * c.frames);
        auto several = MakeCodec(AUDIO_CODEC_SPEEX, c.rate, kMixRate);
        // Decoder and rate converter have state as well. Each stream therefore has its own codec,
        // which lives through all packets of the case.
        auto alone = MakeCodec(AUDIO_CODEC_SPEEX, c.rate, kMixRate);
        for (int p = 0; p < kPackets; ++p) {
            const std::vector<std::vector<int16_t>> decoded =
                DecodePacket(*several, joined.Encode(&signal[size_t(p * c.frames * frameSamples)], c.frames));
            ASSERT_EQ(decoded.size(), size_t(c.frames)) << "packet " << p;
            for (int f = 0; f < c.frames; ++f) {
                const std::vector<std::vector<int16_t>> reference =
                    DecodePacket(*alone, single.Encode(&signal[size_t((p * c.frames + f) * frameSamples)], 1));
                ASSERT_EQ(reference.size(), 1u);
                // One 20 ms frame at the 48 kHz device rate, 960 samples, whatever the Speex rate.
                ASSERT_EQ(reference[0].size(), size_t(kMixRate / 50));
                // Equality is exact, so a converter or decoder that was reset or advanced wrongly
                // between the frames of a packet would show at once.
                EXPECT_EQ(decoded[size_t(f)], reference[0]) << "packet " << p << ", frame " << f;
            }
        }
        // A lost packet is concealed with one frame; the frames of the packet before it are left behind.
        const std::vector<uint8_t> packet = joined.Encode(signal.data(), c.frames);
        std::vector<int16_t> pcm(2048);
        int count = 0;
        bool voice = false;
        several->Decode(packet.data(), static_cast<int>(packet.size()), pcm.data(), count);
        // The packet before may still have frames waiting. The loss must discard them, or the next
        // call would play old audio after the concealed frame.
        several->Decode(nullptr, 0, pcm.data(), count);
        EXPECT_EQ(count, kMixRate / 50);
        EXPECT_FALSE(several->DecodeNextFrame(pcm.data(), count, voice));
    }
}

TEST(SpeexPacketTest, BrokenPacketsAreDroppedWholeWithARateLimitedLogLine)
{
    SpeexPacketEncoder encoder(8000);
    // Eleven frames are enough for the oversized case only while kMaxPacketFrames + 1 is not above
    // 11; raising that limit needs a longer signal here.
    const std::vector<int16_t> signal = VaryingSignal(8000, encoder.FrameSamples(), 11);
    const std::vector<uint8_t> good = encoder.Encode(signal.data(), 3);
    // The first two frames are still whole, but none of the three may be delivered.
    std::vector<uint8_t> cut(good.begin(), good.end() - 4);
    std::vector<uint8_t> badMode(good.size(), 0);
    // In bits this is 0 1001 000: a 0 for narrowband, then the four mode bits with the value 9.
    badMode[0] = 0x48; // narrowband mode 9: no such mode
    struct Case {
        const char* name;
        std::vector<uint8_t> packet;
    };
    // The terminator is 0 1111 in front of ones as padding, so that packet parses correctly and
    // still holds no audio.
    const Case cases[] = {
        {"the last frame cut short", cut},
        {"an unknown mode", badMode},
        {"a terminator and no frame", {0x7F}},
        {"more frames than a packet may hold", encoder.Encode(signal.data(), CSpeexAudioCodec::kMaxPacketFrames + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Capture and codec are new for each case, so one case's log line cannot hold back or add
        // to the next one's.
        DebugCapture debug;
        auto holder = MakeCodec(AUDIO_CODEC_SPEEX, 8000, kMixRate);
        std::vector<int16_t> pcm(2048);
        for (int i = 0; i < 20; ++i) {
            // Starts at -1 so that the 0 expected afterwards must have been set by Decode.
            int count = -1;
            bool voice = true;
            EXPECT_FALSE(holder->Decode(c.packet.data(), static_cast<int>(c.packet.size()), pcm.data(), count));
            EXPECT_EQ(count, 0);
            // Nothing may be left waiting from the frames that were read before the fault was
            // found.
            EXPECT_FALSE(holder->DecodeNextFrame(pcm.data(), count, voice));
        }
        EXPECT_EQ(debug.Count("***WARNING*** Speex packet of " + std::to_string(c.packet.size()) + " bytes dropped"), 1u) << debug.Text();
        // The stream goes on with the next good packet.
        EXPECT_EQ(DecodePacket(*holder, good).size(), 3u);
    }
}

TEST(SpeexPacketTest, RandomPayloadsNeverGiveMoreThanAPacketMayHold)
{
    DebugCapture debug;
    // The fixed seed makes a failing payload come back in the next run.
    std::mt19937 random(36);
    for (const int rate : {8000, 16000, 32000}) {
        // One codec takes all 300 payloads of a rate, so whatever state earlier garbage leaves
        // behind is tested too.
        auto holder = MakeCodec(AUDIO_CODEC_SPEEX, rate, kMixRate);
        for (int i = 0; i < 300; ++i) {
            // Lengths run from 1 to 1500 bytes. Zero is left out because an empty packet stands
            // for a lost one, which is concealed.
            std::vector<uint8_t> payload(1 + random() % 1500);
            for (uint8_t& byte : payload)
                byte = uint8_t(random());
            // Random bytes may happen to form valid frames, so the test sets only an upper limit.
            // The loop in DecodePacket must also come to an end.
            EXPECT_LE(DecodePacket(*holder, payload).size(), size_t(CSpeexAudioCodec::kMaxPacketFrames));
        }
    }
}

} // namespace
