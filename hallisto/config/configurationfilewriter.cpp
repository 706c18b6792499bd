#include "hallisto/config/configurationdatafile.h"

#include "common/activitylogfile.h"
#include "common/debuglog.h"
#include "platform/diskspace.h"
#include "platform/files.h"
#include "platform/filesystem.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

void CConfigurationDataFile::BuildImage(SaveLocks* locks)
{
    // A console that moves labels without pause would start a sliced build again for ever: the
    // last attempt holds the locks throughout.
    for (int attempt = 0; locks && attempt < kSlicedImageBuilds; ++attempt)
        if (BuildImageOnce(locks))
            return;
    BuildImageOnce(nullptr);
}

bool CConfigurationDataFile::BuildImageOnce(SaveLocks* locks)
{
    const uint64_t take = ++m_bufferTakes;
    const uint64_t addresses = AddressChanges();
    m_imageBytes = 0;
    const char16_t byteOrderMark = u'\xFEFF';
    AppendUnits(&byteOrderMark, 1);
    WriteFileInformation();
    WriteRemoteSystemSections();
    WriteSystemSettings(false);
    WriteUserInterfaceSettings();
    WriteLabelSection(kDefaultTemplateIndex, true, false);
    int sliceLabels = 0;
    for (int labelId = -1; NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, true) >= 0;) {
        WriteLabelSection(labelId, true, false);
        if (locks && ++sliceLabels == kImageSliceLabels) {
            sliceLabels = 0;
            LetSaveLocksGo(*locks);
            // A read or another build used the buffer meanwhile (and a read replaced the records),
            // or a label was added, moved or removed: the walk would lose its place, and a section
            // written already may name an address, which must name the same label throughout the file.
            if (m_bufferTakes != take || AddressChanges() != addresses)
                return false;
        }
    }
    WriteLine("[EOF]");
    return true;
}

void CConfigurationDataFile::LetSaveLocksGo(SaveLocks& locks)
{
    // In the order they are taken: the exchange lock first.
    locks.saving.unlock();
    locks.exchange.unlock();
    BetweenImageSlices();
    locks.exchange.lock();
    locks.saving.lock();
}

HRESULT CConfigurationDataFile::Write()
{
    std::lock_guard lock(m_saveLock);
    return WriteLocked();
}

HRESULT CConfigurationDataFile::WriteLocked()
{
    const HRESULT built = CheckBuiltImage();
    const HRESULT result = built != 0 ? built : SaveImage();
    if (built == 0 && result != 0)
        ScheduleSave(kConfigurationSaveDelayMs);
    return result;
}

HRESULT CConfigurationDataFile::CheckBuiltImage(SaveLocks* locks)
{
    BuildImage(locks);
    m_builtImageBytes.store(m_imageBytes, std::memory_order_relaxed);
    m_credentialMakersImage = GetCredentialMakers().ToText();
    if (m_imageBytes > kMaxConfigurationFileBytes) {
        // The reader takes at most the limit, so such a file would come back cut: the file on disk
        // stays. The next change schedules another save.
        LogLine(FormatText("***ERROR*** Configuration Data exceeds maximum size (%d > %d)!", m_imageBytes,
                           kMaxConfigurationFileBytes));
        return HResultFromError(EFBIG);
    }
    if (m_imageBytes > kConfigurationFileWarningBytes)
        DebugPrint("***WARNING*** Configuration Data within 10%% of maximum size. Current Size: %d, Maximum Size: %d",
                   m_imageBytes, kMaxConfigurationFileBytes);
    return 0;
}

HRESULT CConfigurationDataFile::WriteOutsideExchangeLock(std::unique_lock<std::recursive_mutex>& exchange)
{
    // Taken before the exchange lock is let go, so a read (a secondary's, as it becomes active)
    // cannot come between the build and the disk and take back records older than the image.
    std::unique_lock saving(m_saveLock);
    SaveLocks locks{exchange, saving};
    const HRESULT built = CheckBuiltImage(&locks);
    if (built != 0)
        return built;
    exchange.unlock();
    const HRESULT result = SaveImage();
    saving.unlock();
    exchange.lock();
    if (result != 0)
        ScheduleSave(kConfigurationSaveDelayMs);
    return result;
}

bool CConfigurationDataFile::IsSaveAtRisk() const
{
    if (IsSaveFailing())
        return true;
    if (m_configurationFilePath.empty())
        return false;
    // The save writes the whole file anew beside the one on disk before it renames it.
    std::error_code error;
    const uint64_t onDisk = std::filesystem::file_size(m_configurationFilePath, error);
    const uint64_t needed =
        std::max<uint64_t>({error ? 0 : onDisk, m_builtImageBytes.load(std::memory_order_relaxed), 1});
    uint64_t freeBytes = 0;
    return DiskSpaceSource().GetFreeBytes(std::filesystem::path(m_configurationFilePath).parent_path().string(),
                                          freeBytes) == 0 &&
           freeBytes < needed;
}

HRESULT CConfigurationDataFile::SaveImage()
{
    IFileSystem& files = FileSystem();
    const std::string temporary = TemporaryFilePath();
    int handle = -1;
    int error = files.CreateNewFile(temporary, kOwnerOnlyFileMode, handle);
    if (error != 0) {
        DebugPrint("ERROR: Unable to open configuration file for writing: %s", m_configurationFilePath);
        return HResultFromError(error);
    }
    error = files.WriteFile(handle, m_fileBuffer.get(), m_imageBytes);
    if (error == 0)
        error = files.FlushFile(handle);
    const int closeError = files.CloseFile(handle);
    if (error == 0)
        error = closeError;
    if (error != 0) {
        DebugPrint("ERROR: Unable to write configuration file: %s Error Code: 0x%0x", temporary, error);
        files.RemoveFile(temporary);
        return HResultFromError(error);
    }

    // The file on disk stays in place until the rename replaces it in one step.
    MakePendingArchiveCopy();
    error = files.ReplaceFile(temporary, m_configurationFilePath);
    if (error != 0) {
        DebugPrint("***ERROR***: Failed to replace %s with temporary file ... Error Code: 0x%0x",
                   m_configurationFilePath, error);
        files.RemoveFile(temporary);
        return HResultFromError(error);
    }
    DebugPrint("Successfully updated configuration file %s ... ", m_configurationFilePath);
    WriteCredentialMakers();
    return 0;
}

std::string CConfigurationDataFile::CredentialMakersPath() const
{
    const size_t slash = m_configurationFilePath.rfind('/');
    return (slash == std::string::npos ? std::string() : m_configurationFilePath.substr(0, slash + 1)) +
           kCredentialMakersFileName;
}

void CConfigurationDataFile::WriteCredentialMakers()
{
    // Only the real file system holds the file; a folder that never had a made credential gets none.
    const std::string path = CredentialMakersPath();
    std::error_code error;
    if (m_fileSystem != &GetPosixFileSystem() ||
        (GetCredentialMakers().Made().empty() && !std::filesystem::exists(path, error)))
        return;
    if (WriteFileReplacing(path, m_credentialMakersImage, kOwnerOnlyFileMode) != WriteResult::Written)
        DebugPrint("***ERROR***: Failed to replace %s ... Error Code: %d", path, errno);
}

void CConfigurationDataFile::MakePendingArchiveCopy()
{
    if (!m_archivePending.exchange(false, std::memory_order_acq_rel) || m_archiveFolder.empty())
        return;
    // Fails when there is no file yet, or when a copy of this minute exists: that copy is kept.
    const std::string copy = MakeTimestampedFileName(m_archiveFolder, kConfigurationArchiveBaseName);
    if (FileSystem().CopyToNewFile(m_configurationFilePath, copy, kOwnerOnlyFileMode) == 0)
        PruneArchiveCopies(std::filesystem::path(copy).filename().string());
}

void CConfigurationDataFile::PruneArchiveCopies(const std::string& madeName)
{
    // Only regular files named as copies count: links, folders and other files in the folder are
    // left alone. The names sort by the local time of their copy.
    const std::string prefix = std::string(kConfigurationArchiveBaseName) + "_";
    std::vector<std::pair<std::string, uint64_t>> copies;
    std::error_code error;
    // Stepped with an error code: a read of the folder that fails ends the walk, it throws nothing.
    for (std::filesystem::directory_iterator entries(m_archiveFolder, error), end; !error && entries != end;
         entries.increment(error)) {
        const std::filesystem::directory_entry& entry = *entries;
        const std::string name = entry.path().filename().string();
        const bool copy = name.size() == prefix.size() + 20 && name.starts_with(prefix) && name.ends_with(".txt") &&
                          std::all_of(name.begin() + std::ptrdiff_t(prefix.size()), name.end() - 4,
                                      [](char c) { return std::isdigit(static_cast<unsigned char>(c)) || c == '-' || c == '_'; });
        std::error_code sizeError;
        if (!copy || entry.symlink_status(sizeError).type() != std::filesystem::file_type::regular)
            continue;
        const uint64_t bytes = entry.file_size(sizeError);
        if (!sizeError)
            copies.emplace_back(name, bytes);
    }
    // Newest first from the copy just made, which stays. Copies named after it were made while the
    // clock ran ahead: they come last, or each new copy would push out the one before while they stay.
    const auto rank = [&](const std::string& name) { return name == madeName ? 0 : name < madeName ? 1 : 2; };
    std::sort(copies.begin(), copies.end(), [&](const auto& a, const auto& b) {
        const int rankA = rank(a.first), rankB = rank(b.first);
        return rankA != rankB ? rankA < rankB : a.first > b.first;
    });
    uint64_t kept = 0;
    for (size_t i = 0; i < copies.size(); ++i) {
        kept += copies[i].second;
        if (i > 0 && (i >= kConfigurationArchiveCopiesKept || kept > kConfigurationArchiveBytesKept))
            FileSystem().RemoveFile((std::filesystem::path(m_archiveFolder) / copies[i].first).string());
    }
}

std::string CConfigurationDataFile::TemporaryFilePath() const
{
    const size_t slash = m_configurationFilePath.rfind('/');
    if (slash == std::string::npos)
        return kConfigurationTemporaryFileName;
    return m_configurationFilePath.substr(0, slash + 1) + kConfigurationTemporaryFileName;
}
