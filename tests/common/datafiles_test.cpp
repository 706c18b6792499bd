/*
 * Exercises the functions that sum, read and write a data file given by a plain name and a folder.
 * Each test works in its own temporary folder, and DebugCapture collects the printed lines where
 * the messages matter.
 */
#include "common/datafiles.h"

#include "support/debugcapture.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(DataFiles, ChecksumIsTheWrappingSumOfAllBytes)
{
    TempDir dir;
    // The sum is kept in 16 bits: 300 bytes of 255 add up to 76500, which wraps to 10964, and
    // 1048576 ones are 16 times 65536, which wraps to 0.
    const struct {
        std::string bytes;
        uint16_t sum;
    } cases[] = {{std::string("\xFF\xFF\x03", 3), 513}, {"", 0}, {std::string(300, '\xFF'), uint16_t(300 * 255)},
                 {std::string(1 << 20, '\x01'), 0}};
    for (const auto& c : cases) {
        WriteWholeFile(dir.File("sound.wav"), c.bytes);
        // Starting from 1 shows that a result of 0 was really stored, also when the file is
        // missing.
        uint16_t sum = 1;
        EXPECT_TRUE(ComputeDataFileChecksum("sound.wav", dir.Path(), sum));
        EXPECT_EQ(sum, c.sum) << c.bytes.size();
    }
    uint16_t sum = 1;
    EXPECT_FALSE(ComputeDataFileChecksum("missing.wav", dir.Path(), sum));
    EXPECT_EQ(sum, 0);
}

TEST(DataFiles, ReadsAtMostTheLimitAndPrintsOnlyFailedReads)
{
    TempDir dir;
    DebugCapture capture;
    WriteWholeFile(dir.File("logo.png"), "0123456789");
    std::string bytes;
    EXPECT_TRUE(ReadDataFile("logo.png", dir.Path(), 4, bytes));
    EXPECT_EQ(bytes, "0123");
    EXPECT_TRUE(ReadDataFile("logo.png", dir.Path(), 80000, bytes));
    EXPECT_EQ(bytes, "0123456789");

    // A missing file is reported by the return value alone, without a printed line.
    EXPECT_FALSE(ReadDataFile("missing.png", dir.Path(), 80000, bytes));
    EXPECT_EQ(capture.Lines().size(), 0u);
    // A folder opens but cannot be read.
    std::filesystem::create_directory(dir.File("folder"));
    EXPECT_FALSE(ReadDataFile("folder", dir.Path(), 80000, bytes));
    EXPECT_EQ(capture.Count("***ERROR*** Attempt to open Data File '" + dir.File("folder") + "' failed ... Error Code: 0x80070015"), 1u);
}

TEST(DataFiles, WritesCreateTheFolderAndReplaceTheFileWhole)
{
    TempDir dir;
    const std::string folder = dir.File("Graphics Files");
    EXPECT_TRUE(WriteDataFile("logo.png", folder, "first version, longer"));
    // The second text is shorter, so any bytes left over from the first would show.
    EXPECT_TRUE(WriteDataFile("logo.png", folder, "second"));
    EXPECT_EQ(ReadWholeFile(folder + "/logo.png"), "second");
    EXPECT_TRUE(WriteDataFile("empty.png", folder, ""));
    EXPECT_TRUE(std::filesystem::exists(folder + "/empty.png"));
}

TEST(DataFiles, AFailedWriteIsReportedAndPrinted)
{
    TempDir dir;
    DebugCapture capture;
    // A regular file takes the folder's name, so the folder cannot be created.
    WriteWholeFile(dir.File("occupied"), "a file where the folder should be");
    EXPECT_FALSE(WriteDataFile("logo.png", dir.File("occupied"), "bytes"));
    EXPECT_EQ(capture.Count("***ERROR*** Attempt to write Data File"), 1u);
}

TEST(DataFiles, NamesFromPeersStayInsideTheirFolder)
{
    TempDir dir;
    DebugCapture capture;
    const std::string folder = dir.File("Sound Files");
    WriteWholeFile(dir.File("secret"), "outside");
    std::string bytes;
    uint16_t sum = 0;
    // A name with a separator is refused even if it would stay inside, as sub/x.wav would, and a
    // backslash counts as a separator too.
    for (const char* name : {"../secret", "..", ".", "", "sub/x.wav", "..\\secret"}) {
        EXPECT_FALSE(WriteDataFile(name, folder, "overwritten")) << name;
        EXPECT_FALSE(ReadDataFile(name, folder, 100, bytes)) << name;
        EXPECT_FALSE(ComputeDataFileChecksum(name, folder, sum)) << name;
    }
    EXPECT_EQ(ReadWholeFile(dir.File("secret")), "outside");
    // Six names through three functions make 18 refusals but 12 printed lines, so not every
    // refusal is printed.
    EXPECT_EQ(capture.Count("refused: not a plain file name"), 12u);
}

} // namespace
