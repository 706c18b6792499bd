// Encode and decode time of every codec for 20 ms of audio (four frames of a 5 ms codec), at
// the codec's own rate and with conversion from and to a 48 kHz mix.

#include "common/audiocodecholder.h"
#include "common/audiocodectype.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

// Times encoding and decoding for each row of a codec table, with the mix at the codec's own rate
// or at 48 kHz. Each run builds one stream from its two arguments, the row and the mix flag, which
// creates the codec and synthesizes its input. The encode benchmark times that input going in,
// while the decode benchmark first encodes it untimed and then times only the packets coming back.
struct CodecSetup {
    uint8_t type;
    int codecRate;
    const char* name;
};

// The row's position is the benchmark's codec argument, so reordering rows changes what a given
// argument selects. For 48000 Hz rows both mix settings give the same rate.
constexpr CodecSetup kCodecs[] = {
    {AUDIO_CODEC_PCM_20MS, 16000, "PCM 20 ms 16 kHz"},
    {AUDIO_CODEC_SPEEX, 16000, "Speex 16 kHz"},
    {AUDIO_CODEC_G722, 16000, "G.722"},
    {AUDIO_CODEC_G711_ULAW, 8000, "G.711 u-law"},
    {AUDIO_CODEC_G711_ALAW, 8000, "G.711 A-law"},
    {AUDIO_CODEC_GSM, 8000, "GSM"},
    {AUDIO_CODEC_SPEEX2, 16000, "Speex #2 16 kHz"},
    {AUDIO_CODEC_PCM_5MS, 48000, "PCM 5 ms 48 kHz"},
    {AUDIO_CODEC_OPUS_20MS, 48000, "Opus 20 ms 48 kHz"},
    {AUDIO_CODEC_OPUS_5MS, 48000, "Opus 5 ms 48 kHz"},
    {AUDIO_CODEC_PCM_10MS, 48000, "PCM 10 ms 48 kHz"},
};

void Label(benchmark::State& state, const CodecSetup& setup)
{
    state.SetLabel(std::string(setup.name) + (state.range(1) ? ", 48 kHz mix" : ", mix at codec rate"));
}

std::unique_ptr<CAudioCodecHolder> MakeCodec(const CodecSetup& setup, int deviceRate)
{
    auto holder = CreateAudioCodec(setup.type);
    holder->GetCodec()->SetCodecFormat(1, 2, setup.codecRate);
    holder->GetCodec()->SetDeviceFormat(1, 2, deviceRate);
    holder->GetCodec()->InitializeEncoder();
    holder->GetCodec()->InitializeDecoder();
    return holder;
}

std::vector<int16_t> Speechlike(int rate, int samples)
{
    std::vector<int16_t> audio(static_cast<size_t>(samples));
    for (int n = 0; n < samples; ++n) {
        const double t = static_cast<double>(n) / rate;
        // The two sines peak at 9000 together at most, well inside int16_t.
        audio[n] = static_cast<int16_t>(6000 * std::sin(2 * std::numbers::pi * 220 * t) + 3000 * std::sin(2 * std::numbers::pi * 1250 * t + 1));
    }
    return audio;
}

// One codec as the benchmark's arguments choose it, with 20 ms of audio at the mix rate.
struct BenchStream {
    explicit BenchStream(const benchmark::State& state)
        : setup(kCodecs[state.range(0)])
        , holder(MakeCodec(setup, state.range(1) ? 48000 : setup.codecRate))
        , frame(holder->GetCodec()->GetDeviceFrameSamples())
        , frames(20 / holder->GetCodec()->GetFrameMilliseconds())
        , audio(Speechlike(state.range(1) ? 48000 : setup.codecRate, frame * frames))
    {
    }

    // The index must be below frames. The room passed in is the packet's capacity; the value
    // returned is the encoded length.
    int Encode(int index, uint8_t* packet, int room)
    {
        holder->Encode(&audio[static_cast<size_t>(index) * frame], frame, packet, room);
        return room;
    }

    // Members are initialized in this order, and each initializer reads earlier ones, so the order
    // must stay.
    const CodecSetup& setup;
    std::unique_ptr<CAudioCodecHolder> holder;
    int frame;
    int frames;
    std::vector<int16_t> audio;
};

void BM_Encode(benchmark::State& state)
{
    BenchStream stream(state);
    uint8_t packet[4000];
    for (auto _ : state) {
        for (int i = 0; i < stream.frames; ++i)
            benchmark::DoNotOptimize(stream.Encode(i, packet, sizeof(packet)));
    }
    Label(state, stream.setup);
}

void BM_Decode(benchmark::State& state)
{
    BenchStream stream(state);
    std::vector<std::vector<uint8_t>> packets;
    for (int i = 0; i < stream.frames; ++i) {
        uint8_t packet[4000];
        // The vector copies the bytes only after both arguments are evaluated, so the packet is
        // already filled.
        packets.emplace_back(packet, packet + stream.Encode(i, packet, sizeof(packet)));
    }
    // 20 ms at 48 kHz is 960 samples, which fits.
    int16_t pcm[2048];
    for (auto _ : state) {
        for (const auto& packet : packets) {
            int count = 0;
            stream.holder->Decode(packet.data(), static_cast<int>(packet.size()), pcm, count);
            benchmark::DoNotOptimize(count);
        }
    }
    Label(state, stream.setup);
}

void AllCodecs(benchmark::internal::Benchmark* benchmark)
{
    // Arguments {3, 1}, for example, run G.711 u-law with a 48 kHz mix.
    for (int i = 0; i < static_cast<int>(std::size(kCodecs)); ++i)
        for (int mix48 : {0, 1})
            benchmark->Args({i, mix48});
    benchmark->ArgNames({"codec", "mix48k"});
}

} // namespace

BENCHMARK(BM_Encode)->Apply(AllCodecs);
BENCHMARK(BM_Decode)->Apply(AllCodecs);
