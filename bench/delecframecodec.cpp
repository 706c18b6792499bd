// The Delec frame codec: frames per second through the reassembler and decoder (a stream of
// acknowledgements, key texts and element configurations, fed in TCP-sized pieces), and the
// encoder for the key and ping frames the panels send.

#include "hallisto/trunking/delecframe.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

// Measures both directions of the codec: frames encoded here back to back are cut apart again from
// pieces of a chosen size, and key frames are encoded on their own. The stream repeats three kinds
// of frame by i % 3, so frames 0, 3 and 6 are acknowledgements, and every frame takes the next
// sequence number whatever its kind.
std::vector<uint8_t> Stream(int frames)
{
    std::vector<uint8_t> stream;
    uint8_t out[kDelecFrameBufferSize];
    uint8_t sequence = 0;
    const std::vector<uint8_t> element{1, 3, 0xFF, 0x10, 0x00, 0x04, 0, 0, 0, 0, 0, 0, 8, 'I', 'n', 't', 'e', 'r', 'c', 'o', 'm', 0};
    const std::vector<uint8_t> text{1, 3, 5, 'S', 't', 'a', 'g', 'e', 0xFE, 0};
    for (int i = 0; i < frames; ++i) {
        sequence = NextDelecSequence(sequence);
        size_t n = 0;
        switch (i % 3) {
        case 0: n = EncodeDelecAcknowledge(out, sequence, 0); break;
        case 1: n = EncodeDelecFrame(out, sequence, DELEC_TEXT_MESSAGE, text.data(), text.size()); break;
        default: n = EncodeDelecFrame(out, sequence, DELEC_ELEMENT_CONFIG_MESSAGE, element.data(), element.size()); break;
        }
        // Only the n bytes the encoder reports are taken, as out is reused and still holds the
        // tail of longer frames.
        stream.insert(stream.end(), out, out + n);
    }
    return stream;
}

void BM_ReassembleAndDecode(benchmark::State& state)
{
    constexpr int kFrames = 3000;
    const std::vector<uint8_t> stream = Stream(kFrames);
    const size_t piece = size_t(state.range(0));
    for (auto _ : state) {
        // New for every round, so no bytes left from the last one come before the stream's first
        // frame.
        CDelecFrameReassembler reassembler;
        DelecFrame frame;
        int decoded = 0;
        for (size_t at = 0; at < stream.size(); at += piece) {
            reassembler.Append(stream.data() + at, std::min(piece, stream.size() - at));
            // One piece can complete several frames or none, so the reassembler is drained until
            // it has no whole frame left.
            while (reassembler.Next(frame))
                ++decoded;
        }
        benchmark::DoNotOptimize(decoded);
    }
    state.SetItemsProcessed(state.iterations() * kFrames);
}
// With 7-byte pieces the 22-byte element payload alone spans at least four appends, while 256
// bytes hold several frames.
BENCHMARK(BM_ReassembleAndDecode)->Arg(256)->Arg(7);

void BM_EncodeKeyFrame(benchmark::State& state)
{
    const uint8_t key[] = {1, 3, 0x05, 0x10};
    uint8_t out[kDelecFrameBufferSize];
    uint8_t sequence = 0;
    for (auto _ : state) {
        sequence = NextDelecSequence(sequence);
        benchmark::DoNotOptimize(EncodeDelecFrame(out, sequence, DELEC_KEY_MESSAGE, key, sizeof key));
        // DoNotOptimize keeps only the returned length; this makes the bytes written to out count
        // as used too.
        benchmark::ClobberMemory();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_EncodeKeyFrame);

} // namespace
