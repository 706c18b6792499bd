#include "platform/files.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

TEST(FilesTest, WritersReplacingOneFileAtOnceLeaveOneOfTheirContentsWholeAndNoTemporary)
{
    TempDir dir;
    const std::string path = dir.File("upload.wav");
    constexpr int kWriters = 8;
    constexpr int kRounds = 20;
    // Contents of different lengths and bytes: a mix of two, or one cut short, is none of them.
    std::vector<std::string> contents;
    for (int i = 0; i < kWriters; ++i)
        contents.push_back(std::string(size_t(256 * 1024 + i * 4099), char('a' + i)));

    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round)
                if (WriteFileReplacing(path, contents[size_t(i)]) != WriteResult::Written)
                    ++failures;
        });
    go.store(true);
    for (std::thread& writer : writers)
        writer.join();

    EXPECT_EQ(failures.load(), 0) << "each writer's replacement is stored";
    const std::string stored = ReadWholeFile(path);
    EXPECT_NE(std::find(contents.begin(), contents.end(), stored), contents.end())
        << stored.size() << " bytes, none of the contents written";
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{"upload.wav"});

    // Written with the mode a new file had before, as the umask leaves it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    struct stat info {};
    ASSERT_EQ(::stat(path.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0644 & ~mask);
}

} // namespace
