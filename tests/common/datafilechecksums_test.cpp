#include "common/datafilechecksums.h"

#include "support/fakeclock.h"
#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <sys/stat.h>

namespace {

/** A file of `bytes` zeros that takes no disk: summing it still reads every byte. */
void WriteSparseFile(const std::string& path, uint64_t bytes)
{
    WriteWholeFile(path, "");
    std::filesystem::resize_file(path, bytes);
}

constexpr uint64_t kMiB = 1024 * 1024;

TEST(DataFileChecksums, AVersionIsReadOnceAndPaidForByTheCredentialThatNamedIt)
{
    TempDir dir;
    FakeClock clock;
    CDataFileChecksums checksums;
    WriteSparseFile(dir.File("big.png"), 200 * kMiB);
    WriteSparseFile(dir.File("other.png"), 100 * kMiB);
    uint16_t sum = 1;

    // However often "big.png" is named, it is read and charged once: a second read would have left
    // no room for "other.png" below either.
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(checksums.ComputeFor("label:5", "big.png", dir.Path(), sum), ChecksumResult::Summed) << i;
    EXPECT_EQ(sum, 0);
    EXPECT_EQ(checksums.ComputeFor("label:5", "other.png", dir.Path(), sum), ChecksumResult::OverBound);
    // Another credential pays its own reads, and a kept version costs nothing, whoever names it.
    EXPECT_EQ(checksums.ComputeFor("label:6", "other.png", dir.Path(), sum), ChecksumResult::Summed);
    EXPECT_EQ(checksums.ComputeFor("label:5", "other.png", dir.Path(), sum), ChecksumResult::Summed);
    // The window over, the credential may read again.
    clock.Advance(kChecksumReadWindowMs);
    WriteSparseFile(dir.File("fourth.png"), 100 * kMiB);
    EXPECT_EQ(checksums.ComputeFor("label:5", "fourth.png", dir.Path(), sum), ChecksumResult::Summed);
}

TEST(DataFileChecksums, AReplacedFileIsSummedAnewAndWhatIsNoRegularFileIsNotRead)
{
    TempDir dir;
    FakeClock clock;
    CDataFileChecksums checksums;
    uint16_t sum = 0;
    WriteWholeFile(dir.File("logo.png"), "\x01\x02");
    // Look reads nothing: a version not summed yet has no sum to give, a summed one its own.
    EXPECT_EQ(checksums.Look("logo.png", dir.Path(), sum), ChecksumResult::NotKept);
    ASSERT_EQ(checksums.ComputeFor("label:5", "logo.png", dir.Path(), sum), ChecksumResult::Summed);
    EXPECT_EQ(sum, 3);
    ASSERT_EQ(checksums.Look("logo.png", dir.Path(), sum), ChecksumResult::Summed);
    EXPECT_EQ(sum, 3);
    // Replaced as uploads replace files, at once: the same size and, on a coarse clock, the same
    // write time, yet another file, whose sum in hand under a lock is no longer the file's.
    ASSERT_EQ(WriteFileReplacing(dir.File("logo.png"), "\x05\x02"), WriteResult::Written);
    EXPECT_EQ(checksums.Look("logo.png", dir.Path(), sum), ChecksumResult::NotKept);
    ASSERT_EQ(checksums.ComputeFor("label:5", "logo.png", dir.Path(), sum), ChecksumResult::Summed);
    EXPECT_EQ(sum, 7);

    ASSERT_EQ(::mkfifo(dir.File("pipe.png").c_str(), 0600), 0);
    std::filesystem::create_directory(dir.File("folder.png"));
    for (const char* name : {"missing.png", "pipe.png", "folder.png", "../logo.png", ""}) {
        sum = 1;
        EXPECT_EQ(checksums.ComputeFor("label:5", name, dir.Path(), sum), ChecksumResult::Unreadable) << name;
        EXPECT_EQ(sum, 0) << name;
    }
}

TEST(DataFileChecksums, NoFileBeyondTheBoundIsSummedForAnyone)
{
    TempDir dir;
    FakeClock clock;
    CDataFileChecksums checksums;
    uint16_t sum = 1;
    // Beyond what one payer may read in a window, the server included, and its namer pays nothing.
    WriteSparseFile(dir.File("huge.png"), kChecksumMaxFileBytes + 1);
    EXPECT_EQ(checksums.ComputeFor("label:5", "huge.png", dir.Path(), sum), ChecksumResult::TooLarge);
    EXPECT_EQ(checksums.Compute("huge.png", dir.Path(), sum), ChecksumResult::TooLarge);
    EXPECT_EQ(checksums.Look("huge.png", dir.Path(), sum), ChecksumResult::TooLarge);
    WriteSparseFile(dir.File("big.png"), 200 * kMiB);
    EXPECT_EQ(checksums.ComputeFor("label:5", "big.png", dir.Path(), sum), ChecksumResult::Summed);
}

} // namespace
