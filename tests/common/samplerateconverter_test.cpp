/*
 * Checks CSampleRateConverter by exact samples at simple ratios, and by length, signal quality and
 * range where filtering shapes the values. The ratio is output rate over input rate. Process takes
 * its input length in samples but reports its output in bytes, so 2 samples doubled in 16 bits
 * report 8. State carries over from block to block until Reset.
 */
#include "common/samplerateconverter.h"
#include "support/audiosignal.h"
#include "support/debugcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace {

TEST(SampleRateConverter, DoublingRepeatsEverySample)
{
    CSampleRateConverter converter(CSampleRateConverter::MODE_16BIT, 2.0, 1000);
    const int16_t input[] = {100, -5};
    int16_t output[4] = {};
    int outBytes = 0;
    converter.Process(input, 2, output, outBytes);
    EXPECT_EQ(outBytes, 8);
    EXPECT_EQ(std::vector<int16_t>(output, output + 4), (std::vector<int16_t>{100, 100, -5, -5}));
}

TEST(SampleRateConverter, HalvingKeepsEverySecondSample)
{
    CSampleRateConverter converter(CSampleRateConverter::MODE_16BIT, 0.5, 1000);
    const int16_t input[] = {1, 2, 3, 4, 5, 6};
    int16_t output[3] = {};
    int outBytes = 0;
    converter.Process(input, 6, output, outBytes);
    EXPECT_EQ(outBytes, 6);
    EXPECT_EQ(std::vector<int16_t>(output, output + 3), (std::vector<int16_t>{1, 3, 5}));
}

TEST(SampleRateConverter, EightBitSamplesAtEqualRates)
{
    CSampleRateConverter widen(CSampleRateConverter::MODE_8BIT_TO_16BIT, 1.0, 1000);
    const uint8_t bytes[] = {0, 128, 255};
    int16_t samples[3] = {};
    int outBytes = 0;
    widen.Process(bytes, 3, samples, outBytes);
    EXPECT_EQ(outBytes, 6);
    // The values fit b * 257 - 32768, which spans the full 16-bit range: 255 gives 32767, and the
    // midpoint 128 gives 128 rather than 0.
    EXPECT_EQ(std::vector<int16_t>(samples, samples + 3), (std::vector<int16_t>{-32768, 128, 32767}));

    CSampleRateConverter narrow(CSampleRateConverter::MODE_16BIT_TO_8BIT, 1.0, 1000);
    const int16_t input[] = {-32768, 0, 32767};
    uint8_t output[3] = {};
    narrow.Process(input, 3, output, outBytes);
    EXPECT_EQ(outBytes, 3);
    // The way back fits (s + 32768) / 257 rounded down, so 0 gives 32768 / 257 = 127.
    EXPECT_EQ(std::vector<uint8_t>(output, output + 3), (std::vector<uint8_t>{0, 127, 255}));
}

// A fresh or reset filter must deliver a whole block at once: a short first block would fail
// the length check and be dropped.
TEST(SampleRateConverter, FilteredBlocksHaveFullLengthFromTheFirst)
{
    CSampleRateConverter converter(CSampleRateConverter::MODE_16BIT, 3.0, 1000);
    const std::vector<int16_t> tone = MakeTone(8000, 1600);
    std::vector<int16_t> output;
    DebugCapture capture;
    for (int round = 0; round < 2; ++round) {
        // Only the second round's output is left for the quality check, so it measures the
        // converter after a Reset.
        output.clear();
        for (size_t offset = 0; offset < tone.size(); offset += 160) {
            int16_t block[480];
            int outBytes = 0;
            converter.Process(&tone[offset], 160, block, outBytes);
            // 160 samples at ratio 3 make 480 samples of 2 bytes each.
            ASSERT_EQ(outBytes, 960);
            output.insert(output.end(), block, block + 480);
        }
        converter.Reset();
    }
    EXPECT_TRUE(capture.Lines().empty());
    EXPECT_GT(MeasureSnrDb(MakeTone(24000, 4800), output, 200, 480), 60);
}

TEST(SampleRateConverter, OvershootAtFullScaleIsClippedNotWrapped)
{
    // A step to full scale rings above 32767 after filtering.
    std::vector<int16_t> step(320, 0);
    std::fill(step.begin() + 100, step.end(), int16_t{32767});
    for (double ratio : {3.0, 1.5, 1.0 / 3}) {
        CSampleRateConverter converter(CSampleRateConverter::MODE_16BIT, ratio, 1000);
        std::vector<int16_t> output(1000);
        int outBytes = 0;
        converter.Process(step.data(), 320, output.data(), outBytes);
        output.resize(outBytes / 2);
        EXPECT_EQ(*std::max_element(output.begin(), output.end()), 32767) << ratio;
        // A wrapped overshoot would turn 32768 into -32768. The bound of -10000 catches that, yet
        // leaves room for the ripple below zero that filtering puts around the step.
        EXPECT_GT(*std::min_element(output.begin(), output.end()), -10000) << ratio;
    }
}

TEST(SampleRateConverter, EightBitModesFilterAroundTheMidpoint)
{
    std::vector<uint8_t> bytes(160);
    // Alternates between 88 and 168, evenly around 128. Only the output length is checked for this
    // signal.
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(128 + (i % 2 ? 40 : -40));
    CSampleRateConverter widen(CSampleRateConverter::MODE_8BIT_TO_16BIT, 2.0, 1000);
    int16_t samples[320] = {};
    int outBytes = 0;
    widen.Process(bytes.data(), 160, samples, outBytes);
    EXPECT_EQ(outBytes, 640);

    const std::vector<int16_t> silence(320, 0);
    CSampleRateConverter narrow(CSampleRateConverter::MODE_16BIT_TO_8BIT, 0.5, 1000);
    uint8_t output[160] = {};
    narrow.Process(silence.data(), 320, output, outBytes);
    EXPECT_EQ(outBytes, 160);
    // Silence must come out as the same 127 that a single 0 gives without a rate change, with no
    // ripple from the filter.
    EXPECT_TRUE(std::all_of(output, output + 160, [](uint8_t b) { return b == 127; }));
}

TEST(SampleRateConverter, BlockLargerThanTheBuffersIsRefused)
{
    DebugCapture capture;
    CSampleRateConverter converter(CSampleRateConverter::MODE_16BIT, 3.0, 1000);
    const std::vector<int16_t> input(3000, 0);
    std::vector<int16_t> output(9000);
    // Preset to -1, so the 0 expected below must come from the refused call itself. The output
    // vector has room for all 3000 * 3 samples, so the refusal concerns the converter's own
    // buffers.
    int outBytes = -1;
    converter.Process(input.data(), 3000, output.data(), outBytes);
    EXPECT_EQ(outBytes, 0);
    EXPECT_EQ(capture.Count("exceeds the converter's buffers"), 1u);
}

} // namespace
