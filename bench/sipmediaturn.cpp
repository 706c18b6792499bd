// One media turn of a SIP line's call per codec, without the sockets: the received packet's
// header check, its split into codec frames and their decoding to the 48 kHz mix, and one mixed
// frame encoded for sending. The far end sends 20 ms packets.

#include "common/audiocodecholder.h"
#include "common/audiocodectype.h"
#include "common/rtpaudiopayload.h"
#include "hallisto/media/sip/siprtpsession.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <numbers>
#include <string>
#include <vector>

namespace {

struct LineCodec {
    uint8_t type;
    int codecRate;
    int clockRate;
    const char* name;
};

constexpr LineCodec kLineCodecs[] = {
    {AUDIO_CODEC_G711_ALAW, 8000, 8000, "PCMA"},
    {AUDIO_CODEC_G711_ULAW, 8000, 8000, "PCMU"},
    {AUDIO_CODEC_G722, 16000, 16000, "G722"},
    {AUDIO_CODEC_GSM, 8000, 8000, "GSM"},
    {AUDIO_CODEC_OPUS_20MS, 48000, 48000, "OPUS"},
};

constexpr int kMixRate = 48000;

void BM_SipMediaTurn(benchmark::State& state)
{
    const LineCodec& codec = kLineCodecs[state.range(0)];
    auto holder = CreateAudioCodec(codec.type);
    holder->GetCodec()->SetCodecFormat(1, 2, codec.codecRate);
    holder->GetCodec()->SetDeviceFormat(1, 2, kMixRate);
    holder->GetCodec()->InitializeEncoder();
    holder->GetCodec()->InitializeDecoder();
    const int frameSamples = holder->GetCodec()->GetDeviceFrameSamples();
    std::vector<int16_t> mix(static_cast<size_t>(frameSamples));
    for (int n = 0; n < frameSamples; ++n)
        mix[size_t(n)] = int16_t(6000 * std::sin(2 * std::numbers::pi * 440 * n / kMixRate));

    // The far end's packet: a header and one encoded 20 ms frame.
    std::vector<uint8_t> packet(12 + 4000, 0);
    int length = 4000;
    holder->Encode(mix.data(), frameSamples, packet.data() + 12, length);
    packet.resize(12 + size_t(length));
    packet[0] = 0x80;

    std::vector<RtpAudioFrame> frames;
    std::vector<uint8_t> storage;
    std::vector<int16_t> decoded(4096);
    uint8_t encoded[4000];
    for (auto _ : state) {
        if (IsValidRtpPacket(packet.data(), packet.size()) &&
            SplitRtpAudioPayload(codec.type, codec.clockRate, 20, packet.data() + 12, packet.size() - 12, frames, storage)) {
            for (const RtpAudioFrame& frame : frames) {
                int count = 0;
                holder->Decode(frame.data, frame.length, decoded.data(), count);
                benchmark::DoNotOptimize(count);
            }
        }
        int room = sizeof encoded;
        holder->Encode(mix.data(), frameSamples, encoded, room);
        benchmark::DoNotOptimize(room);
    }
    state.SetLabel(codec.name);
}

} // namespace

BENCHMARK(BM_SipMediaTurn)->DenseRange(0, int(std::size(kLineCodecs)) - 1)->ArgName("codec");
