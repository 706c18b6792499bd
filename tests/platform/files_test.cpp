#include "platform/files.h"

#include "support/tempdir.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr int kWriters = 8;

/** A content for each writer, of different lengths and bytes: a mix of two, or one cut short, is none of them. */
std::vector<std::string> WritersContents()
{
    std::vector<std::string> contents;
    for (int i = 0; i < kWriters; ++i)
        contents.push_back(std::string(size_t(256 * 1024 + i * 4099), char('a' + i)));
    return contents;
}

/**
 * kWriters threads replace the file in the folder at once, 20 times each, each by `replace` with its
 * own content (true when stored): every replacement is stored, the file holds one of the contents
 * whole, and the folder holds nothing else.
 */
void ExpectReplacementsAtOnceLeaveOneContentWhole(const TempDir& dir, const std::string& path,
                                                  const std::function<bool(int writer)>& replace)
{
    constexpr int kRounds = 20;
    std::atomic<int> failures{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i)
        writers.emplace_back([&, i] {
            while (!go.load())
                std::this_thread::yield();
            for (int round = 0; round < kRounds; ++round)
                if (!replace(i))
                    ++failures;
        });
    go.store(true);
    for (std::thread& writer : writers)
        writer.join();

    EXPECT_EQ(failures.load(), 0) << "each writer's replacement is stored";
    const std::vector<std::string> contents = WritersContents();
    const std::string stored = ReadWholeFile(path);
    EXPECT_NE(std::find(contents.begin(), contents.end(), stored), contents.end())
        << stored.size() << " bytes, none of the contents written";
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir.Path()))
        names.push_back(entry.path().filename().string());
    EXPECT_EQ(names, std::vector<std::string>{std::filesystem::path(path).filename().string()});
}

/** The permission bits of the file; 0 when it cannot be read. */
mode_t ModeOf(const std::string& path)
{
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0 ? info.st_mode & 0777 : 0;
}

TEST(FilesTest, WritersReplacingOneFileAtOnceLeaveOneOfTheirContentsWholeAndNoTemporary)
{
    TempDir dir;
    const std::string path = dir.File("upload.wav");
    const std::vector<std::string> contents = WritersContents();
    ExpectReplacementsAtOnceLeaveOneContentWhole(dir, path, [&](int writer) {
        return WriteFileReplacing(path, contents[size_t(writer)]) == WriteResult::Written;
    });

    // Written with the mode a new file had before, as the umask leaves it.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    EXPECT_EQ(ModeOf(path), 0644 & ~mask);
}

TEST(FilesTest, CopiesOverOneFileAtOnceLeaveOneOfTheirSourcesWholeWithTheirModeAndNoTemporary)
{
    TempDir sources, dir;
    const std::vector<std::string> contents = WritersContents();
    for (int i = 0; i < kWriters; ++i)
        WriteWholeFile(sources.File(std::to_string(i)), contents[size_t(i)]);
    const std::string path = dir.File("server.key");
    ExpectReplacementsAtOnceLeaveOneContentWhole(dir, path, [&](int writer) {
        return CopyFileReplacing(sources.File(std::to_string(writer)), path, 0600) == 0;
    });
    EXPECT_EQ(ModeOf(path), 0600);
}

} // namespace
