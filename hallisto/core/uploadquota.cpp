/*
 * Decides whether an upload may be stored and records who is charged for it. Store has Admit check
 * the folder, the payer and the disk, reserves the upload's size, runs the caller's write without
 * the lock, then releases the reservation and books the file to its payer. Folder usage is
 * measured on disk at each request, while a payer's files come from maps in memory that are
 * checked against the disk. The other functions guard the disk before an upload and clear away
 * leftovers.
 */
#include "hallisto/core/uploadquota.h"

#include "common/credentialkey.h"
#include "hallisto/config/configurationdata.h"
#include "platform/diskspace.h"

#include <filesystem>
#include <system_error>

namespace fs = std::filesystem;

namespace {

/** Free bytes on the disk of the folder, or of its parent while the folder does not exist yet. */
bool FreeBytesFor(const std::string& folder, uint64_t& bytes)
{
    IDiskSpaceSource& disk = DiskSpaceSource();
    if (disk.GetFreeBytes(folder, bytes) == 0)
        return true;
    return disk.GetFreeBytes(fs::path(folder).parent_path().string(), bytes) == 0;
}

/** Size of a regular file; false when there is none at the path. */
bool RegularFileSize(const fs::path& path, uint64_t& bytes)
{
    std::error_code error;
    // symlink_status does not follow links, so a symbolic link counts as no regular file, whatever
    // it points to.
    if (!fs::is_regular_file(fs::symlink_status(path, error)))
        return false;
    bytes = fs::file_size(path, error);
    return !error;
}

} // namespace

const char* UploadVerdictText(UploadVerdict verdict)
{
    switch (verdict) {
    case UploadVerdict::Stored: return "stored";
    case UploadVerdict::FolderFull: return "the folder holds as many files or bytes as it may";
    case UploadVerdict::CredentialFull: return "this login's uploads take as many files or bytes as they may";
    case UploadVerdict::DiskReserve: return "the disk's free space is kept for the configuration and the logs";
    case UploadVerdict::WriteFailed: return "the file could not be written";
    }
    // Reached by a value that no case names; without a default, compilers can warn when a new
    // verdict lacks its text.
    return "refused";
}

std::string UploadPayerOfClient(int clientIndex)
{
    // Read without the exchange lock: arriving uploads ask on the web server's I/O threads.
    return CredentialPayerOf(clientIndex);
}

UploadVerdict CUploadQuota::Store(const std::string& payer, const std::string& folder, const std::string& name,
                                  uint64_t bytes, const std::function<bool()>& write)
{
    const std::string path = (fs::path(folder) / name).string();
    {
        // Check and reservation happen under one lock, so two uploads arriving together cannot
        // both take the last free place.
        std::lock_guard lock(m_lock);
        if (const UploadVerdict verdict = Admit(payer, folder, path, bytes); verdict != UploadVerdict::Stored)
            return verdict;
        m_writingInFolder[folder].files += 1;
        m_writingInFolder[folder].bytes += bytes;
        m_writingByPayer[payer].files += 1;
        m_writingByPayer[payer].bytes += bytes;
        m_writingBytes += bytes;
    }
    // Written outside the lock: a large upload holds up no other.
    const bool written = write();
    std::lock_guard lock(m_lock);
    // Gives back what was reserved above, whether or not the write succeeded. An entry leaves the
    // map with its last upload, so the maps do not grow with every folder and payer ever seen.
    const auto release = [bytes](std::map<std::string, Usage>& writing, const std::string& key) {
        Usage& usage = writing[key];
        usage.files -= 1;
        usage.bytes -= bytes;
        if (usage.files == 0)
            writing.erase(key);
    };
    release(m_writingInFolder, folder);
    release(m_writingByPayer, payer);
    m_writingBytes -= bytes;
    // A failed write returns before the payer records change, so a file stored earlier at this
    // path stays with its earlier payer.
    if (!written)
        return UploadVerdict::WriteFailed;
    // A file replaced counts for its last uploader only.
    if (const auto previous = m_payerOfFile.find(path); previous != m_payerOfFile.end())
        m_filesOfPayer[previous->second].erase(path);
    m_payerOfFile[path] = payer;
    m_filesOfPayer[payer].insert(path);
    return UploadVerdict::Stored;
}

// Runs with m_lock held, since it reads the reservations and PayerUsage edits the payer maps. The
// first limit that fails gives the verdict.
UploadVerdict CUploadQuota::Admit(const std::string& payer, const std::string& folder, const std::string& path,
                                  uint64_t bytes)
{
    // The system administrator's part of each folder and of the disk is kept from everyone else.
    const bool administrator = payer == CCredentialKey::SystemAdministrator();
    // If a folder took 100 files and 10 were kept, others would be refused once it held 90, while
    // the administrator could fill it to 100.
    const uint64_t keptFiles = administrator ? 0 : kSystemAdministratorUploadFilesPerFolder;
    const uint64_t keptBytes = administrator ? 0 : kSystemAdministratorUploadBytesPerFolder;
    if (Exceeds(WithWriting(FolderUsage(folder, path), m_writingInFolder, folder), bytes,
                kUploadFilesPerFolder - keptFiles, kUploadBytesPerFolder - keptBytes))
        return UploadVerdict::FolderFull;
    if (Exceeds(WithWriting(PayerUsage(payer, path), m_writingByPayer, payer), bytes, kUploadFilesPerCredential,
                kUploadBytesPerCredential))
        return UploadVerdict::CredentialFull;
    // A disk that cannot be measured takes no upload: the reserve is what keeps the saves going.
    uint64_t freeBytes = 0;
    // Uploads under way count in full, even for bytes already written, which errs towards refusal.
    // With 10 bytes under way, a request for 5 needs the reserve, the kept part and 15 bytes free.
    if (!FreeBytesFor(folder, freeBytes) || freeBytes < kUploadDiskReserveBytes + keptBytes + m_writingBytes + bytes)
        return UploadVerdict::DiskReserve;
    return UploadVerdict::Stored;
}

// Takes no upload size and reads no reservations, so it needs no lock and does not replace the
// check in Admit. A disk that cannot be measured gives false.
bool ArrivingUploadLeavesReserve(const std::string& payer, const std::string& dataFolder)
{
    const uint64_t kept = payer == CCredentialKey::SystemAdministrator() ? 0 : kSystemAdministratorUploadBytesPerFolder;
    uint64_t freeBytes = 0;
    return DiskSpaceSource().GetFreeBytes(dataFolder, freeBytes) == 0 && freeBytes >= kUploadDiskReserveBytes + kept;
}

// Removes every regular file directly in the arriving folder, but in the upload folders only those
// with the temporary prefix, so stored uploads stay. It cannot tell a leftover from an upload in
// progress, so it must run while none is arriving. Folders that cannot be listed are passed over,
// and the result counts successful removals.
int SweepUploadLeftovers(const std::string& arrivingFolder, const std::vector<std::string>& uploadFolders)
{
    std::error_code error;
    fs::create_directories(arrivingFolder, error);
    fs::permissions(arrivingFolder, fs::perms::owner_all, error);
    int removed = 0;
    const auto sweep = [&](const std::string& folder, bool temporaryOnly) {
        std::error_code listError;
        for (fs::directory_iterator it(folder, listError), end; !listError && it != end; it.increment(listError)) {
            std::error_code fileError;
            if (!it->is_regular_file(fileError) ||
                (temporaryOnly && !it->path().filename().string().starts_with(kUploadTemporaryPrefix)))
                continue;
            removed += fs::remove(it->path(), fileError) ? 1 : 0;
        }
    };
    sweep(arrivingFolder, false);
    for (const std::string& folder : uploadFolders)
        sweep(folder, true);
    return removed;
}

CUploadQuota::Usage CUploadQuota::WithWriting(Usage usage, const std::map<std::string, Usage>& writing,
                                              const std::string& key)
{
    if (const auto it = writing.find(key); it != writing.end()) {
        usage.files += it->second.files;
        usage.bytes += it->second.bytes;
    }
    return usage;
}

bool CUploadQuota::Exceeds(const Usage& usage, uint64_t bytes, uint64_t maxFiles, uint64_t maxBytes)
{
    // The new file counts as one more: at a limit of 10 files, 9 present make 10 and pass, while
    // 10 present make 11 and fail.
    return usage.files + 1 > maxFiles || usage.bytes + bytes > maxBytes;
}

CUploadQuota::Usage CUploadQuota::FolderUsage(const std::string& folder, const std::string& skipped)
{
    Usage usage;
    std::error_code error;
    for (fs::directory_iterator it(folder, error), end; !error && it != end; it.increment(error)) {
        uint64_t size = 0;
        // The file about to be replaced is left out, so overwriting 4 MB with 5 MB raises the
        // folder's total by 1 MB and its file count not at all.
        if (it->path() == skipped || !RegularFileSize(it->path(), size))
            continue;
        usage.files += 1;
        usage.bytes += size;
    }
    return usage;
}

CUploadQuota::Usage CUploadQuota::PayerUsage(const std::string& payer, const std::string& skipped)
{
    Usage usage;
    const auto files = m_filesOfPayer.find(payer);
    if (files == m_filesOfPayer.end())
        return usage;
    for (auto it = files->second.begin(); it != files->second.end();) {
        uint64_t size = 0;
        if (!RegularFileSize(*it, size)) {
            // Deleted since: it counts for nobody.
            m_payerOfFile.erase(*it);
            it = files->second.erase(it);
            continue;
        }
        if (*it != skipped) {
            usage.files += 1;
            usage.bytes += size;
        }
        ++it;
    }
    if (files->second.empty())
        m_filesOfPayer.erase(files);
    return usage;
}

CUploadQuota& GetUploadQuota()
{
    static CUploadQuota quota;
    return quota;
}
