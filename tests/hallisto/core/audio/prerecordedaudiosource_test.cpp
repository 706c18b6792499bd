/*
 * Checks what a sound source makes of a WAV file on disk and how it then plays to its listeners.
 * The tests build file images in memory, write them to a temporary folder and load them by file
 * name and folder. The sample rate is converted during loading, so the target rate has to be set
 * before the load. That rate is static and shared by all sources, which is why tests that depend
 * on it change it through a scoped guard.
 */
#include "hallisto/core/audio/prerecordedaudiosource.h"
#include "platform/files.h"
#include "support/audiosignal.h"
#include "support/debugcapture.h"
#include "support/tempdir.h"
#include "support/wavefile.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Sets the shared target rate for one scope. The old rate is read in the initializer, before the
// body overwrites it, and the destructor puts it back even when an ASSERT leaves the test early.
class TargetRate {
public:
    explicit TargetRate(int rate) : m_saved(CPreRecordedAudioSource::GetTargetSampleRate())
    {
        CPreRecordedAudioSource::SetTargetSampleRate(rate);
    }
    ~TargetRate() { CPreRecordedAudioSource::SetTargetSampleRate(m_saved); }

private:
    int m_saved;
};

// Both 16-bit extremes are included, so a load that scales or clips at an unchanged rate would
// show.
const std::vector<int16_t> kSamples = {100, -200, 300, -400, 32767, -32768};

struct LoadCase {
    const char* name;
    std::string bytes;
    std::vector<int16_t> expected; ///< empty: the file gives no samples
};

// Files as the mixer meets them, at a mix rate of 16000 Hz.
std::vector<LoadCase> LoadCases()
{
    WaveFileLayout extraFormatBytes;
    // A longer format chunk must still load in full, whereas a separate chunk before or after it,
    // as built below, makes the load fail.
    extraFormatBytes.formatExtraBytes = 2;
    WaveFileLayout chunkBeforeData;
    chunkBeforeData.chunkAfterFormat = MakeChunk("LIST", std::string(10, 'x'));
    WaveFileLayout chunkBeforeFormat;
    chunkBeforeFormat.chunkAfterWave = MakeChunk("LIST", std::string(10, 'x'));
    WaveFileLayout sizeBeyondEnd;
    // The largest 32-bit size, far more than the file holds. The loader is expected to stop at the
    // real end and still give all six samples.
    sizeBeyondEnd.dataSizeOverride = 0xFFFFFFFF;

    std::string notWave = MakeWaveFile(16000, kSamples);
    // Offset 8 holds the RIFF form type. The replacement is also four bytes long, so the rest of
    // the header stays where it was.
    notWave.replace(8, 4, "AVI ");

    // With 8000 Hz input the factor is 16000 / 8000 = 2, so three samples become six. A rate of 0
    // gives no factor at all and the load must fail.
    return {
        {"AtMixRate", MakeWaveFile(16000, kSamples), kSamples},
        {"FormatChunkWithExtraBytes", MakeWaveFile(16000, kSamples, extraFormatBytes), kSamples},
        {"DataSizeBeyondTheEnd", MakeWaveFile(16000, kSamples, sizeBeyondEnd), kSamples},
        {"HalfTheMixRateRepeatsEachSample", MakeWaveFile(8000, {7, -9, 11}), {7, 7, -9, -9, 11, 11}},
        {"ChunkBetweenFormatAndData", MakeWaveFile(16000, kSamples, chunkBeforeData), {}},
        {"ChunkBetweenWaveAndFormat", MakeWaveFile(16000, kSamples, chunkBeforeFormat), {}},
        {"NoSampleRate", MakeWaveFile(0, kSamples), {}},
        {"RiffButNotWave", notWave, {}},
        {"NotRiff", "OggS and then some more bytes of another format", {}},
        {"TooShortForAHeader", "RIF", {}},
    };
}

TEST(PreRecordedAudioSource, LoadsWaveFilesAsTheirLayoutAllows)
{
    TargetRate rate(16000);
    TempDir folder;
    for (const LoadCase& test : LoadCases()) {
        WriteWholeFile(folder.File("sound.wav"), test.bytes);
        // The file name is the same for each case, so a new source is needed: one that had loaded
        // this name with the same RIFF size would only rewind and keep the old samples.
        CPreRecordedAudioSource source;
        // An empty expectation also stands for a load that returns false.
        EXPECT_EQ(source.LoadWaveFile("sound.wav", folder.Path()), !test.expected.empty()) << test.name;
        EXPECT_EQ(source.GetSamples(), test.expected) << test.name;
        EXPECT_EQ(source.GetSampleCount(), int32_t(test.expected.size())) << test.name;
    }
}

TEST(PreRecordedAudioSource, WrongHeadersAreReportedOnStandardOutputAndInTheDebugLog)
{
    TempDir folder;
    std::string notWave = MakeWaveFile(16000, kSamples);
    notWave.replace(8, 4, "AVI ");
    WriteWholeFile(folder.File("riff.wav"), notWave);
    WriteWholeFile(folder.File("other.wav"), "OggS and then some more bytes");

    DebugCapture capture;
    CPreRecordedAudioSource source;
    // Both loads have to run before GetCapturedStdout, which ends the capture.
    testing::internal::CaptureStdout();
    EXPECT_FALSE(source.LoadWaveFile("other.wav", folder.Path()));
    EXPECT_FALSE(source.LoadWaveFile("riff.wav", folder.Path()));
    const std::string output = testing::internal::GetCapturedStdout();

    EXPECT_NE(output.find("Error: not a RIFF file\n"), std::string::npos);
    EXPECT_NE(output.find("Error: RIFF file but not a wave file\n"), std::string::npos);
    // The debug log adds the full path to the message, while the line on standard output ends
    // right after the text.
    EXPECT_EQ(capture.Count("Error: not a RIFF file: " + folder.File("other.wav")), 1u);
    EXPECT_EQ(capture.Count("Error: RIFF file but not a wave file: " + folder.File("riff.wav")), 1u);
}

TEST(PreRecordedAudioSource, FilteredConversionKeepsTheTone)
{
    TargetRate rate(32000);
    TempDir folder;
    // 4800 samples at 48000 Hz last 0.1 s, which is 4800 * 32000 / 48000 = 3200 samples at the
    // target rate.
    WriteWholeFile(folder.File("tone.wav"), MakeWaveFile(48000, MakeTone(48000, 4800, 440.0)));
    CPreRecordedAudioSource source;
    ASSERT_TRUE(source.LoadWaveFile("tone.wav", folder.Path()));
    // The count may differ by up to two samples from the exact ratio.
    EXPECT_NEAR(source.GetSampleCount(), 3200, 2);
    // 30 dB means that the error has less than a thousandth of the power of the ideal tone.
    EXPECT_GT(MeasureSnrDb(MakeTone(32000, 3200, 440.0), source.GetSamples(), 100, 200), 30);
}

TEST(PreRecordedAudioSource, NamesOutsideTheFolderOrTooLongAreRefused)
{
    TargetRate rate(16000);
    TempDir root;
    const std::string folder = root.File("Sound Files");
    ASSERT_TRUE(CreateDirectories(folder));
    const std::string wave = MakeWaveFile(16000, kSamples);
    WriteWholeFile(root.File("outside.wav"), wave);
    // 47 + 4 = 51 characters. The file does exist in the folder, so the refusal comes from the
    // length of its name.
    const std::string longName = std::string(47, 'n') + ".wav";
    WriteWholeFile(folder + "/" + longName, wave);

    CPreRecordedAudioSource source;
    EXPECT_FALSE(source.LoadWaveFile("../outside.wav", folder));
    // Here the folder is the root and the path leads to an existing file, yet the ".." in it is
    // still refused.
    EXPECT_FALSE(source.LoadWaveFile(folder + "/../outside.wav", "/"));
    EXPECT_FALSE(source.LoadWaveFile(longName, folder));
    EXPECT_FALSE(source.LoadWaveFile("missing.wav", folder));
    EXPECT_EQ(source.GetSampleCount(), 0);
}

TEST(PreRecordedAudioSource, LoadingTheSameFileAgainOnlyRewinds)
{
    TargetRate rate(16000);
    TempDir folder;
    WriteWholeFile(folder.File("a.wav"), MakeWaveFile(16000, std::vector<int16_t>(200, 5)));
    WriteWholeFile(folder.File("b.wav"), MakeWaveFile(16000, std::vector<int16_t>(200, 9)));
    CPreRecordedAudioSource source;
    ASSERT_TRUE(source.LoadWaveFile("a.wav", folder.Path()));
    source.AddListener(3);
    std::vector<int32_t> frame(80);
    // The first 80 of 200 samples are played, so a rewind is visible as a position going back from
    // 80 to 0.
    source.MixFrame(3, frame.data(), 80);
    EXPECT_EQ(source.GetPlayPosition(3), 80);

    // Same name and RIFF size: the file is not read again, the listener starts over.
    WriteWholeFile(folder.File("a.wav"), MakeWaveFile(16000, std::vector<int16_t>(200, 7)));
    EXPECT_TRUE(source.LoadWaveFile("a.wav", folder.Path()));
    EXPECT_EQ(source.GetPlayPosition(3), 0);
    // Still the 5 of the first load, although the file now holds 7.
    EXPECT_EQ(source.GetSamples().front(), 5);

    EXPECT_TRUE(source.LoadWaveFile("b.wav", folder.Path()));
    EXPECT_EQ(source.GetSamples().front(), 9);
    // A failed load also drops the previous sound and its name, so nothing of b.wav can be played
    // by mistake.
    EXPECT_FALSE(source.LoadWaveFile("missing.wav", folder.Path()));
    EXPECT_EQ(source.GetSampleCount(), 0);
    EXPECT_EQ(source.GetFileName(), "");
}

TEST(PreRecordedAudioSource, PlaysFramesThenDropsTheListenerAtTheEnd)
{
    TargetRate rate(16000);
    TempDir folder;
    std::vector<int16_t> samples(100);
    for (size_t i = 0; i < samples.size(); ++i)
        samples[i] = int16_t(i + 1);
    WriteWholeFile(folder.File("s.wav"), MakeWaveFile(16000, samples));
    CPreRecordedAudioSource source;
    ASSERT_TRUE(source.LoadWaveFile("s.wav", folder.Path()));
    source.AddListener(999);

    // The frame starts at 1000 to show that mixing adds to what is there: 1000 + 1 = 1001 for the
    // first sample, 1000 + 80 = 1080 for the last.
    std::vector<int32_t> frame(80, 1000);
    EXPECT_TRUE(source.MixFrame(999, frame.data(), 80));
    EXPECT_EQ(frame[0], 1001);
    EXPECT_EQ(frame[79], 1080);

    // Without clearing, index 20 would still hold 1021 from the first frame and the check of the
    // untouched rest would fail.
    std::fill(frame.begin(), frame.end(), 0);
    EXPECT_TRUE(source.MixFrame(999, frame.data(), 80));
    // The second frame has samples 81 to 100 left, which fill indexes 0 to 19.
    EXPECT_EQ(frame[19], 100);
    EXPECT_EQ(frame[20], 0); // the rest of a short last frame stays untouched

    // The short frame still counted as played. The call after it finds nothing left, returns false
    // and leaves the listener removed.
    EXPECT_FALSE(source.MixFrame(999, frame.data(), 80));
    EXPECT_FALSE(source.HasListener(999));
}

} // namespace
