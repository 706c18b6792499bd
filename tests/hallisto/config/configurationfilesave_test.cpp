// Saving "SystemConfiguration.txt": the replacement through the temporary file, the archive copies,
// a failure at each step of the save, the size limit of the file, a read while a save is on its
// way to disk, and changes made while a save of many labels has let the exchange lock go.

#include "common/activitylogfile.h"
#include "hallisto/config/configurationdatafile.h"
#include "platform/filesystem.h"
#include "support/configurationfixture.h"
#include "support/debugcapture.h"
#include "support/tempdir.h"
#include "testconfiguration.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

/** The file system of the process, with one step of the save made to fail and the created files noted. */
class FailingFileSystem : public CPosixFileSystem {
public:
    enum class Step { None, Create, Write, Flush, Close, Copy, Replace };

    explicit FailingFileSystem(Step failing = Step::None) : m_failing(failing) {}

    int CreateNewFile(const std::string& path, unsigned mode, int& handle) override
    {
        m_created.push_back(path);
        return m_failing == Step::Create ? ENOSPC : CPosixFileSystem::CreateNewFile(path, mode, handle);
    }
    int WriteFile(int handle, const void* bytes, size_t count) override
    {
        return m_failing == Step::Write ? ENOSPC : CPosixFileSystem::WriteFile(handle, bytes, count);
    }
    int FlushFile(int handle) override
    {
        return m_failing == Step::Flush ? EIO : CPosixFileSystem::FlushFile(handle);
    }
    int CloseFile(int handle) override
    {
        const int error = CPosixFileSystem::CloseFile(handle);
        return m_failing == Step::Close ? EIO : error;
    }
    int CopyToNewFile(const std::string& from, const std::string& to, unsigned mode) override
    {
        return m_failing == Step::Copy ? ENOSPC : CPosixFileSystem::CopyToNewFile(from, to, mode);
    }
    int ReplaceFile(const std::string& from, const std::string& to) override
    {
        return m_failing == Step::Replace ? EACCES : CPosixFileSystem::ReplaceFile(from, to);
    }

    const std::vector<std::string>& Created() const { return m_created; }

private:
    Step m_failing;
    std::vector<std::string> m_created;
};

struct SaveFixture {
    TempDir dir;
    std::string path = dir.File(kConfigurationFileName);
    std::string archive = dir.File(kConfigurationArchiveFolderName);
    std::unique_ptr<CConfigurationDataFile> file = std::make_unique<CConfigurationDataFile>();

    SaveFixture()
    {
        file->SetConfigurationFilePath(path);
        fs::create_directory(archive);
        file->SetArchiveFolder(archive);
        WriteWholeFile(path, "previous configuration");
    }

    std::string Image() const
    {
        return std::string(reinterpret_cast<const char*>(file->GetImage()), file->GetImageSize());
    }

    std::vector<std::string> ArchiveCopies() const
    {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(archive))
            names.push_back(entry.path().string());
        return names;
    }
};

unsigned Permissions(const std::string& path)
{
    return static_cast<unsigned>(fs::status(path).permissions()) & 0777;
}

bool Exists(const std::string& path)
{
    return fs::exists(path);
}

TEST(ConfigurationFileSaveTest, SaveReplacesTheFileThroughATemporaryFileBesideIt)
{
    SaveFixture f;
    FailingFileSystem files;
    f.file->SetFileSystem(&files);
    DebugCapture debug;

    ASSERT_EQ(f.file->Write(), 0);
    EXPECT_EQ(ReadWholeFile(f.path), f.Image());
    ASSERT_EQ(files.Created().size(), 1u);
    EXPECT_EQ(files.Created()[0], f.dir.File(kConfigurationTemporaryFileName));
    EXPECT_FALSE(Exists(f.dir.File(kConfigurationTemporaryFileName)));
    EXPECT_EQ(Permissions(f.path), 0600u);   // it holds passwords
    EXPECT_TRUE(f.ArchiveCopies().empty());
    EXPECT_FALSE(f.file->IsSavePending());
    EXPECT_EQ(debug.Count("Successfully updated configuration file " + f.path), 1u);
}

/** The file system of the process, whose first flush waits until the test lets it go. */
class HeldFlush : public CPosixFileSystem {
public:
    int FlushFile(int handle) override
    {
        std::unique_lock lock(m_mutex);
        m_held = true;
        m_changed.notify_all();
        m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_released; });
        return CPosixFileSystem::FlushFile(handle);
    }
    bool WaitHeld()
    {
        std::unique_lock lock(m_mutex);
        return m_changed.wait_for(lock, std::chrono::seconds(30), [this] { return m_held; });
    }
    void Release()
    {
        std::lock_guard lock(m_mutex);
        m_released = true;
        m_changed.notify_all();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    bool m_held = false;
    bool m_released = false;
};

TEST(ConfigurationFileSaveTest, ARecordsReadWaitsForTheSaveOnItsWayToDisk)
{
    SaveFixture f;
    ASSERT_EQ(f.file->Write(), 0);
    f.file->SetConfigurationArchiveInterval(37);   // the change only the held save's image holds
    HeldFlush files;
    f.file->SetFileSystem(&files);
    DebugCapture debug;

    HRESULT saved = -1;
    std::thread saving([&] {
        std::unique_lock lock(f.file->GetExchangeLock());
        saved = f.file->WriteOutsideExchangeLock(lock);
    });
    ASSERT_TRUE(files.WaitHeld());
    // A secondary becoming active reads the file under the exchange lock, which the save let go.
    auto reading = std::async(std::launch::async, [&] {
        std::lock_guard lock(f.file->GetExchangeLock());
        return f.file->ReadOrCreate();
    });
    // A read that does not wait ends at once with the file of before the change.
    reading.wait_for(std::chrono::milliseconds(500));
    files.Release();
    saving.join();
    ASSERT_EQ(saved, 0);
    ASSERT_TRUE(reading.get());
    EXPECT_EQ(f.file->GetSystemOptions().configurationArchiveInterval, 37);
}

TEST(ConfigurationFileSaveTest, StaleTemporaryLinkIsReplacedNotFollowed)
{
    SaveFixture f;
    const std::string victim = f.dir.File("victim");
    WriteWholeFile(victim, "untouched");
    fs::create_symlink(victim, f.dir.File(kConfigurationTemporaryFileName));

    ASSERT_EQ(f.file->Write(), 0);
    EXPECT_EQ(ReadWholeFile(victim), "untouched");
    EXPECT_EQ(ReadWholeFile(f.path), f.Image());
    EXPECT_FALSE(fs::is_symlink(f.path));
}

TEST(ConfigurationFileSaveTest, PendingArchiveCopyKeepsThePreviousFileOnce)
{
    SaveFixture f;
    f.file->SetArchivePending(true);
    const time_t before = time(nullptr);
    ASSERT_EQ(f.file->Write(), 0);
    const time_t after = time(nullptr);

    const auto copies = f.ArchiveCopies();
    ASSERT_EQ(copies.size(), 1u);
    // The name is taken from the local time during the save.
    std::vector<std::string> expected;
    for (time_t t = before; t <= after; ++t) {
        tm local{};
        localtime_r(&t, &local);
        char name[64];
        strftime(name, sizeof name, "SystemConfiguration_%Y-%m-%d_%H-%M.txt", &local);
        expected.push_back(f.archive + "/" + name);
    }
    EXPECT_NE(std::find(expected.begin(), expected.end(), copies[0]), expected.end()) << copies[0];
    EXPECT_EQ(ReadWholeFile(copies[0]), "previous configuration");
    EXPECT_EQ(Permissions(copies[0]), 0600u);
    EXPECT_EQ(ReadWholeFile(f.path), f.Image());
    EXPECT_FALSE(f.file->IsArchivePending());

    // Later saves replace the file without a copy.
    f.file->SetLabelDescription(0, u"changed");
    ASSERT_EQ(f.file->Write(), 0);
    EXPECT_EQ(f.ArchiveCopies().size(), 1u);
}

TEST(ConfigurationFileSaveTest, ArchiveCopyOfTheSameMinuteIsKept)
{
    SaveFixture f;
    f.file->SetArchivePending(true);
    ASSERT_EQ(f.file->Write(), 0);
    const std::string first = f.ArchiveCopies().at(0);

    f.file->SetArchivePending(true);
    ASSERT_EQ(f.file->Write(), 0);
    EXPECT_EQ(ReadWholeFile(first), "previous configuration");
}

/** The path of an archive copy named in the given year, the minute-th minute of its first days. */
std::string CopyPathOf(const SaveFixture& f, int year, size_t minute)
{
    char name[64];
    std::snprintf(name, sizeof name, "SystemConfiguration_%04d-01-%02zu_%02zu-%02zu.txt", year, 1 + minute / 1440,
                  minute / 60 % 24, minute % 60);
    return f.archive + "/" + name;
}

TEST(ConfigurationFileSaveTest, ArchiveCopiesBeyondTheirCountOrBytesGoOldestFirst)
{
    struct Case {
        const char* what;
        size_t oldCopies;
        uint64_t bytesEach;   // sparse: the bytes a copy counts, not what it holds on disk
        size_t oldKept;
    };
    for (const Case& c : {Case{"within both bounds", 10, 100, 10},
                          Case{"beyond the count", kConfigurationArchiveCopiesKept + 5, 100, kConfigurationArchiveCopiesKept - 1},
                          Case{"beyond the bytes", 4, 600u << 20, 1}}) {
        SaveFixture f;
        std::vector<std::string> old;
        for (size_t i = 0; i < c.oldCopies; ++i) {
            old.push_back(CopyPathOf(f, 2001, i));
            WriteWholeFile(old.back(), "old");
            fs::resize_file(old.back(), c.bytesEach);
        }
        // Files that are not copies stay, whatever their age or size.
        const std::string other = f.archive + "/SystemConfiguration_notes.txt";
        WriteWholeFile(other, "kept by hand");
        fs::resize_file(other, uint64_t(2) << 30);

        f.file->SetArchivePending(true);
        ASSERT_EQ(f.file->Write(), 0) << c.what;
        EXPECT_EQ(f.ArchiveCopies().size(), c.oldKept + 2) << c.what;
        for (size_t i = 0; i < old.size(); ++i)
            EXPECT_EQ(Exists(old[i]), i >= old.size() - c.oldKept) << c.what << ": " << old[i];
        EXPECT_TRUE(Exists(other)) << c.what;
    }
}

/** The archive copies that hold the given bytes. */
size_t CopiesHolding(const SaveFixture& f, const std::string& bytes)
{
    size_t count = 0;
    for (const std::string& copy : f.ArchiveCopies())
        count += fs::is_regular_file(fs::symlink_status(copy)) && ReadWholeFile(copy) == bytes;
    return count;
}

TEST(ConfigurationFileSaveTest, ArchiveCopyJustMadeStaysWhenTheClockWasSetBack)
{
    // Copies made while the clock ran years ahead are named after every copy made now: they go
    // first, and the copies made before them stay.
    SaveFixture f;
    std::vector<std::string> ahead, before;
    for (size_t i = 0; i < kConfigurationArchiveCopiesKept; ++i) {
        ahead.push_back(CopyPathOf(f, 2099, i));
        WriteWholeFile(ahead.back(), "ahead");
    }
    for (size_t i = 0; i < 2; ++i) {
        before.push_back(CopyPathOf(f, 2001, i));
        WriteWholeFile(before.back(), "before");
    }

    f.file->SetArchivePending(true);
    ASSERT_EQ(f.file->Write(), 0);
    EXPECT_EQ(CopiesHolding(f, "previous configuration"), 1u);
    EXPECT_EQ(f.ArchiveCopies().size(), kConfigurationArchiveCopiesKept);
    for (const std::string& path : before)
        EXPECT_TRUE(Exists(path)) << path;
    for (size_t i = 0; i < ahead.size(); ++i)
        EXPECT_EQ(Exists(ahead[i]), i >= before.size() + 1) << ahead[i];
}

TEST(ConfigurationFileSaveTest, OnlyRegularFilesNamedAsArchiveCopiesCount)
{
    // Named after every copy, each would push the copies out if it counted as one.
    struct Case {
        const char* what;
        size_t count;
        std::function<void(const SaveFixture&, const std::string&)> make;
    };
    const Case cases[] = {
        {"folders", kConfigurationArchiveCopiesKept, [](const SaveFixture&, const std::string& path) { fs::create_directory(path); }},
        {"a link to a large file elsewhere", 1,
         [](const SaveFixture& f, const std::string& path) {
             const std::string elsewhere = f.dir.File("elsewhere.bin");
             WriteWholeFile(elsewhere, "elsewhere");
             fs::resize_file(elsewhere, kConfigurationArchiveBytesKept * 2);
             fs::create_symlink(elsewhere, path);
         }},
    };
    for (const Case& c : cases) {
        SaveFixture f;
        std::vector<std::string> old, others;
        for (size_t i = 0; i < 3; ++i) {
            old.push_back(CopyPathOf(f, 2001, i));
            WriteWholeFile(old.back(), "old");
        }
        for (size_t i = 0; i < c.count; ++i) {
            others.push_back(CopyPathOf(f, 2099, i));
            c.make(f, others.back());
        }

        f.file->SetArchivePending(true);
        ASSERT_EQ(f.file->Write(), 0) << c.what;
        EXPECT_EQ(CopiesHolding(f, "previous configuration"), 1u) << c.what;
        for (const std::string& path : old)
            EXPECT_TRUE(Exists(path)) << c.what << ": " << path;
        for (const std::string& path : others)
            EXPECT_TRUE(fs::exists(fs::symlink_status(path))) << c.what << ": " << path;
    }
}

TEST(ConfigurationFileSaveTest, NoArchiveFolderMakesNoCopy)
{
    SaveFixture f;
    f.file->SetArchiveFolder("");
    f.file->SetArchivePending(true);
    FailingFileSystem files;
    f.file->SetFileSystem(&files);
    ASSERT_EQ(f.file->Write(), 0);
    EXPECT_FALSE(f.file->IsArchivePending());
    EXPECT_TRUE(f.ArchiveCopies().empty());
    EXPECT_EQ(ReadWholeFile(f.path), f.Image());
}

TEST(ConfigurationFileSaveTest, FirstSaveWithoutAFileOnDiskStillSaves)
{
    SaveFixture f;
    fs::remove(f.path);
    f.file->SetArchivePending(true);
    ASSERT_EQ(f.file->Write(), 0);
    EXPECT_EQ(ReadWholeFile(f.path), f.Image());
    EXPECT_TRUE(f.ArchiveCopies().empty());
}

struct FailureCase {
    FailingFileSystem::Step step;
    const char* name;
    int error;
    bool archivePendingAfter;   // the copy is made only once the temporary file is whole
};

TEST(ConfigurationFileSaveTest, FailedStepLeavesThePreviousFileAndSchedulesTheSaveAgain)
{
    using Step = FailingFileSystem::Step;
    const FailureCase cases[] = {
        {Step::Create, "create", ENOSPC, true}, {Step::Write, "write", ENOSPC, true},
        {Step::Flush, "flush", EIO, true},      {Step::Close, "close", EIO, true},
        {Step::Replace, "replace", EACCES, false},
    };
    for (const FailureCase& c : cases) {
        SaveFixture f;
        FailingFileSystem files(c.step);
        f.file->SetFileSystem(&files);
        f.file->SetArchivePending(true);
        ASSERT_FALSE(f.file->IsSavePending()) << c.name;
        DebugCapture debug;

        EXPECT_EQ(f.file->Write(), HResultFromError(c.error)) << c.name;
        EXPECT_EQ(ReadWholeFile(f.path), "previous configuration") << c.name;
        EXPECT_FALSE(Exists(f.dir.File(kConfigurationTemporaryFileName))) << c.name;
        EXPECT_TRUE(f.file->IsSavePending()) << c.name;
        EXPECT_EQ(f.file->IsArchivePending(), c.archivePendingAfter) << c.name;
        EXPECT_EQ(debug.Count("Successfully updated"), 0u) << c.name;
        if (c.step == Step::Create) {
            EXPECT_EQ(debug.Count("ERROR: Unable to open configuration file for writing: " + f.path), 1u);
        }
        if (c.step == Step::Replace) {
            EXPECT_EQ(debug.Count("***ERROR***: Failed to replace " + f.path), 1u);
            // The copy was made before the rename and holds the file that stays on disk.
            ASSERT_EQ(f.ArchiveCopies().size(), 1u);
            EXPECT_EQ(ReadWholeFile(f.ArchiveCopies()[0]), "previous configuration");
        }
    }
}

TEST(ConfigurationFileSaveTest, FailedArchiveCopyDoesNotStopTheSave)
{
    SaveFixture f;
    FailingFileSystem files(FailingFileSystem::Step::Copy);
    f.file->SetFileSystem(&files);
    f.file->SetArchivePending(true);
    ASSERT_EQ(f.file->Write(), 0);
    EXPECT_EQ(ReadWholeFile(f.path), f.Image());
    EXPECT_FALSE(f.file->IsArchivePending());
    EXPECT_FALSE(f.file->IsSavePending());
}

std::vector<std::string> g_logLines;

void CollectLogLine(std::string_view line)
{
    g_logLines.emplace_back(line);
}

/** Control panels 0 to clients - 1, each with a full list of long selector lines. */
void FillWithLongSelectorLists(CConfigurationData& config, int clients)
{
    for (int client = 0; client < clients; ++client) {
        LabelInfo label = MakeFixtureLabel(kFirstLabelId + client, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, 10);
        config.StoreLabelInfo(label.labelId, &label, sizeof label);
    }
    auto list = std::make_unique<SelectorAssignments>();
    std::memcpy(list.get(), config.GetSelectorAssignmentsBlock(-1), sizeof *list);
    for (int i = 0; i < kMaxSelectorAssignments; ++i) {
        SelectorAssignment entry{};
        entry.label = static_cast<int16_t>(kFirstLabelId + i % clients);
        entry.mode = SELECTOR_MODE_TALK | SELECTOR_MODE_LISTEN;
        entry.flags = 0x1F;
        entry.hotKey = 0x70;
        entry.hotKeyModifiers = 0x07;
        list->entries[i] = entry;
    }
    list->entryCount = kMaxSelectorAssignments;
    for (int client = 0; client < clients; ++client)
        config.StoreSelectorAssignments(client, list.get(), sizeof *list, false);
}

TEST(ConfigurationFileSaveTest, ImageAboveTheLimitNeverReplacesTheFile)
{
    SaveFixture f;
    FillWithLongSelectorLists(*f.file, 130);
    g_logLines.clear();
    f.file->SetLogLineWriter(&CollectLogLine);

    EXPECT_NE(f.file->Write(), 0);
    const size_t size = f.file->GetImageSize();
    ASSERT_GT(size, kMaxConfigurationFileBytes);
    EXPECT_EQ(ReadWholeFile(f.path), "previous configuration");
    EXPECT_FALSE(Exists(f.dir.File(kConfigurationTemporaryFileName)));
    ASSERT_EQ(g_logLines.size(), 1u);
    EXPECT_EQ(g_logLines[0],
              "***ERROR*** Configuration Data exceeds maximum size (" + std::to_string(size) + " > 40000000)!");
}

TEST(ConfigurationFileSaveTest, ImageNearTheLimitIsSavedWithAWarning)
{
    SaveFixture f;
    FillWithLongSelectorLists(*f.file, 110);
    DebugCapture debug;

    ASSERT_EQ(f.file->Write(), 0);
    const size_t size = f.file->GetImageSize();
    ASSERT_GT(size, kConfigurationFileWarningBytes);
    ASSERT_LE(size, kMaxConfigurationFileBytes);
    EXPECT_EQ(fs::file_size(f.path), size);
    EXPECT_EQ(debug.Count("***WARNING*** Configuration Data within 10% of maximum size. Current Size: " +
                          std::to_string(size) + ", Maximum Size: 40000000"),
              1u);
}

/** A configuration file whose save runs a step of the test's each time it lets its locks go. */
class SlicedSaveFile : public CConfigurationDataFile {
public:
    std::function<void()> betweenSlices;
    int slicesLetGo = 0;

protected:
    void BetweenImageSlices() override
    {
        ++slicesLetGo;
        if (betweenSlices)
            betweenSlices();
    }
};

/** A change made on another thread: false, with nothing changed, when the exchange lock is held. */
bool ChangeFromAnotherThread(CConfigurationData& config, const std::function<void()>& change)
{
    return std::async(std::launch::async, [&] {
        std::unique_lock lock(config.GetExchangeLock(), std::try_to_lock);
        if (lock.owns_lock())
            change();
        return lock.owns_lock();
    }).get();
}

/** The change is made on another thread the first time the save lets its locks go. */
void ChangeWhenTheSaveFirstLetsGo(SlicedSaveFile& file, std::function<void()> change)
{
    file.betweenSlices = [&file, change = std::move(change)] {
        if (file.slicesLetGo == 1) {
            EXPECT_TRUE(ChangeFromAnotherThread(file, change));
        }
    };
}

HRESULT SaveAsTheApplicationDoes(CConfigurationDataFile& file)
{
    std::unique_lock lock(file.GetExchangeLock());
    return file.WriteOutsideExchangeLock(lock);
}

/** The labels of the file, read into a configuration of their own. */
std::vector<int> LabelsOfFile(const std::string& path)
{
    auto read = std::make_unique<CConfigurationDataFile>();
    read->SetConfigurationFilePath(path);
    EXPECT_EQ(read->Read(), 0);
    std::vector<int> ids = WalkAllLabels(*read);
    std::sort(ids.begin(), ids.end());
    return ids;
}

size_t ClientSectionsOfImage(const CConfigurationDataFile& file)
{
    const auto lines = ImageLines(file.GetImage(), file.GetImageSize());
    return size_t(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("[_client."); }));
}

void MoveClientLabel(CConfigurationData& config, int labelId, int client)
{
    LabelInfo label = *config.GetLabelInfo(labelId);
    label.labelIndex = static_cast<int16_t>(client);
    EXPECT_TRUE(config.StoreLabelInfo(labelId, &label, sizeof label));
}

TEST(ConfigurationFileSaveTest, ChangesMadeWhileALargeSaveLetsTheLockGoReachTheNextSaveWithNoLabelLostOrDoubled)
{
    TempDir dir;
    auto sliced = std::make_unique<SlicedSaveFile>();   // too large for the stack
    SlicedSaveFile& file = *sliced;
    file.SetConfigurationFilePath(dir.File(kConfigurationFileName));
    constexpr int kClients = 4 * kImageSliceLabels + 10;
    constexpr int kFreeBehind[] = {10, 20};   // clients the first slice passes without a label
    for (int client = 0; client < kClients; ++client)
        if (client != kFreeBehind[0] && client != kFreeBehind[1])
            StoreClient(file, kFirstLabelId + client, client, 10);
    const std::vector<int> before = WalkAllLabels(file);
    const int walkPlace = before[kImageSliceLabels - 1];   // the last section of the first slice
    const int removedAhead = before[2 * kImageSliceLabels];
    const int renamedAhead = before[3 * kImageSliceLabels];
    const int movedAhead = before[1];
    const int movedBehind = before.back();
    const int added = kFirstLabelId + 5000;
    file.TakePendingSave();

    ChangeWhenTheSaveFirstLetsGo(file, [&] {
        file.RemoveLabel(walkPlace);
        file.RemoveLabel(removedAhead);
        file.SetLabelSelectorName(renamedAhead, 1, u"Renamed");
        StoreClient(file, added, kFreeBehind[0], 10);
        MoveClientLabel(file, movedAhead, kClients + 5);
        MoveClientLabel(file, movedBehind, kFreeBehind[1]);
    });
    ASSERT_EQ(SaveAsTheApplicationDoes(file), 0);
    EXPECT_GE(file.slicesLetGo, 4);
    EXPECT_TRUE(file.TakePendingSave());

    // Labels added, moved and removed made the build start again: every label as the change left
    // them, once.
    std::vector<int> expected = before;
    std::erase(expected, walkPlace);
    std::erase(expected, removedAhead);
    expected.push_back(added);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(LabelsOfFile(file.GetConfigurationFilePath()), expected);
    EXPECT_EQ(ClientSectionsOfImage(file), expected.size());

    // The next save holds the records as they are.
    file.betweenSlices = nullptr;
    ASSERT_EQ(SaveAsTheApplicationDoes(file), 0);
    std::vector<int> now = WalkAllLabels(file);
    std::sort(now.begin(), now.end());
    EXPECT_EQ(LabelsOfFile(file.GetConfigurationFilePath()), now);
    EXPECT_EQ(ClientSectionsOfImage(file), now.size());
    EXPECT_NE(std::find(now.begin(), now.end(), added), now.end());
    const auto renamed = SectionLines(ImageLines(file.GetImage(), file.GetImageSize()),
                                      "[" + file.LabelSectionName(renamedAhead) + "]");
    EXPECT_TRUE(std::any_of(renamed.begin(), renamed.end(), [](const std::string& line) { return line.find("Renamed") != std::string::npos; }));
}

TEST(ConfigurationFileSaveTest, ARecordsReadBetweenTheSlicesOfASaveStartsItsBuildAgain)
{
    TempDir dir;
    auto sliced = std::make_unique<SlicedSaveFile>();
    SlicedSaveFile& file = *sliced;
    file.SetConfigurationFilePath(dir.File(kConfigurationFileName));
    StoreClient(file, kFirstLabelId, 0, 10);
    file.SetLabelSelectorName(kFirstLabelId, 1, u"FromDisk");
    ASSERT_EQ(file.Write(), 0);
    // The first slice writes the name the read then replaces.
    file.SetLabelSelectorName(kFirstLabelId, 1, u"InMemory");
    for (int client = 1; client < 3 * kImageSliceLabels; ++client)
        StoreClient(file, kFirstLabelId + client, client, 10);

    ChangeWhenTheSaveFirstLetsGo(file, [&] { EXPECT_TRUE(file.ReadOrCreate()); });
    ASSERT_EQ(SaveAsTheApplicationDoes(file), 0);
    EXPECT_EQ(file.LabelDisplayName(kFirstLabelId, 1, false), u"FromDisk");
    // Built whole from the records as the read left them.
    const auto section = SectionLines(ImageLines(file.GetImage(), file.GetImageSize()), "[_client.0_]");
    EXPECT_TRUE(std::any_of(section.begin(), section.end(), [](const std::string& line) { return line.find("FromDisk") != std::string::npos; }));
    EXPECT_EQ(ClientSectionsOfImage(file), size_t(3 * kImageSliceLabels));
}

}  // namespace

/**
 * Three slices of clients 0..191 of this server (IDs from kFirstLabelId), nothing pending; the
 * first slice writes client 0, which names client 100's label by its section name.
 */
namespace {

class SlicedSaveWithAReference : public ::testing::Test {
protected:
    static constexpr int kClients = 3 * kImageSliceLabels;
    static constexpr int kReferring = kFirstLabelId;
    static constexpr int kNamed = kFirstLabelId + 100;

    void SetUp() override
    {
        file.SetConfigurationFilePath(dir.File(kConfigurationFileName));
        for (int client = 0; client < kClients; ++client)
            StoreClient(file, kFirstLabelId + client, client, 10);
        file.SetSelectorAssignmentsTemplate(kReferring, int16_t(kNamed));
        file.TakePendingSave();
    }

    /** The template of the referring label as the file reads back. */
    int16_t TemplateOfFile()
    {
        auto read = std::make_unique<CConfigurationDataFile>();
        read->SetConfigurationFilePath(file.GetConfigurationFilePath());
        EXPECT_EQ(read->Read(), 0);
        int16_t templateLabel = -2;
        EXPECT_TRUE(read->GetSelectorAssignmentsTemplate(kReferring, templateLabel));
        return templateLabel;
    }

    void MoveClientAt(int from, int to)
    {
        MoveClientLabel(file, file.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, from), to);
    }

    TempDir dir;
    std::unique_ptr<SlicedSaveFile> sliced = std::make_unique<SlicedSaveFile>();
    SlicedSaveFile& file = *sliced;
};

TEST_F(SlicedSaveWithAReference, AReferenceWrittenBeforeItsLabelMovesStillNamesThatLabelInTheFile)
{
    // A console moves the named label away and another label into its address.
    ChangeWhenTheSaveFirstLetsGo(file, [&] {
        MoveClientAt(100, kClients + 10);
        MoveClientAt(150, 100);
    });
    ASSERT_EQ(SaveAsTheApplicationDoes(file), 0);
    // The file names the label the records named, never the one that took its address.
    EXPECT_EQ(TemplateOfFile(), kNamed);
}

TEST_F(SlicedSaveWithAReference, AConsoleMovingLabelsBetweenEverySliceNeitherStopsTheSaveNorMixesItsFile)
{
    // Each time the save lets go, the labels of clients 100 and 150 swap addresses through a free one.
    int swaps = 0;
    file.betweenSlices = [&] {
        EXPECT_TRUE(ChangeFromAnotherThread(file, [&] {
            MoveClientAt(100, kClients + 10);
            MoveClientAt(150, 100);
            MoveClientAt(kClients + 10, 150);
        }));
        ++swaps;
    };
    ASSERT_EQ(SaveAsTheApplicationDoes(file), 0);
    EXPECT_LE(swaps, kSlicedImageBuilds);   // the save ends within a bound of its own
    // The file is one state of the records: no label lost, the template follows its label.
    EXPECT_EQ(TemplateOfFile(), kNamed);
    EXPECT_EQ(LabelsOfFile(file.GetConfigurationFilePath()).size(), size_t(kClients));
}

}  // namespace
