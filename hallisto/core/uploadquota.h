#pragma once
// The bound on the pictures and sounds that consoles and REST sessions upload. Each folder holds at
// most so many files and bytes, each payer's uploads (UploadPayerOfClient) still on disk at most so
// many, and no upload takes the free space the configuration file and the logs keep in reserve. What counts is
// what lies in the folders and the bytes received, never a size announced; uploads being written
// count as well, so concurrent ones cannot pass a bound together. A part of each folder and of the
// free space is the system administrator's alone: the labels' credentials together never take it.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

/** Files one upload folder ("Graphics Files", "Sound Files", ...) holds at most after an upload. */
constexpr uint32_t kUploadFilesPerFolder = 1000;
/** Bytes one upload folder holds at most after an upload. */
constexpr uint64_t kUploadBytesPerFolder = 1024ull * 1024 * 1024;
/**
 * Files of each folder, and bytes of each folder and of the disk's free space, that only the system
 * administrator's uploads may take: the labels' credentials, however many a label's administrator
 * mints, leave them.
 */
constexpr uint32_t kSystemAdministratorUploadFilesPerFolder = 100;
constexpr uint64_t kSystemAdministratorUploadBytesPerFolder = 256ull * 1024 * 1024;
/** Files of one payer's uploads (the credentials one label's administrator made together), over every folder, still on disk. */
constexpr uint32_t kUploadFilesPerCredential = 100;
/** Bytes of one payer's uploads, over every folder, still on disk. */
constexpr uint64_t kUploadBytesPerCredential = 256ull * 1024 * 1024;
/**
 * Free space an upload must leave on its disk: the logs stop writing 100 MB above a full disk, and
 * the configuration file (at most 40 MB, with its temporary copy) is saved into the rest.
 */
constexpr uint64_t kUploadDiskReserveBytes = 200000000;

enum class UploadVerdict {
    Stored,
    FolderFull,
    CredentialFull,
    DiskReserve,
    WriteFailed,
};

/** Why an upload was not stored, for log lines and answers. */
const char* UploadVerdictText(UploadVerdict verdict);

/**
 * The payer of a credential's uploads, console and REST alike (CConfigurationData::CredentialPayer):
 * the payer of the client's credential, so that the credentials a label's administrator makes share
 * its files and bytes, and a label the system administrator gives new credentials at a deleted
 * label's index starts with nothing; or the master administrator's (-1).
 */
std::string UploadPayerOfClient(int clientIndex);

class CUploadQuota {
public:
    /**
     * Stores an upload of `bytes` under `name` in `folder` for `payer` with `write` (which writes
     * the file whole, replacing one of that name) when every bound allows it; the file it replaces
     * counts no more. Any thread.
     */
    UploadVerdict Store(const std::string& payer, const std::string& folder, const std::string& name, uint64_t bytes,
                        const std::function<bool()>& write);

private:
    struct Usage {
        uint64_t files = 0;
        uint64_t bytes = 0;
    };
    UploadVerdict Admit(const std::string& payer, const std::string& folder, const std::string& path, uint64_t bytes);
    /** The usage with the uploads being written under the key added. */
    static Usage WithWriting(Usage usage, const std::map<std::string, Usage>& writing, const std::string& key);
    /** Whether one more file of `bytes` passes either bound. */
    static bool Exceeds(const Usage& usage, uint64_t bytes, uint64_t maxFiles, uint64_t maxBytes);
    /** The files of the folder as they lie on disk, the one at `skipped` left out. */
    static Usage FolderUsage(const std::string& folder, const std::string& skipped);
    /** The payer's uploads still on disk, the one at `skipped` left out; forgets those gone. */
    Usage PayerUsage(const std::string& payer, const std::string& skipped);

    std::mutex m_lock;
    /** Path of each uploaded file to its payer, and each payer's paths. */
    std::map<std::string, std::string> m_payerOfFile;
    std::map<std::string, std::set<std::string>> m_filesOfPayer;
    /** Bytes of the uploads being written, by folder, by payer and in all. */
    std::map<std::string, Usage> m_writingInFolder;
    std::map<std::string, Usage> m_writingByPayer;
    uint64_t m_writingBytes = 0;
};

/**
 * The folder of the data folder that REST uploads arrive into as their bytes come: the server's own
 * (no other server's files are ever there) and on the disk the reserve guards.
 */
constexpr const char* kArrivingUploadsFolder = "Arriving Uploads";
/** What an upload's file is named in its folder while it is written, before it is renamed to its own name. */
constexpr std::string_view kUploadTemporaryPrefix = ".upload-";

/**
 * Whether an upload, or a removal, may name the file: never a name an upload's file takes while it is
 * written, which the list hides and the next start sweeps away.
 */
inline bool IsUploadFileName(std::string_view name)
{
    return !name.starts_with(kUploadTemporaryPrefix);
}

/**
 * Whether an upload still arriving (into kArrivingUploadsFolder) leaves the free space of the disk
 * that holds `dataFolder` the reserve and, for a label's credential (`payer`), the system
 * administrator's part beside it: the bytes received count from the first, not only once the upload
 * is whole. A disk that cannot be measured takes no more.
 */
bool ArrivingUploadLeavesReserve(const std::string& payer, const std::string& dataFolder);

/**
 * Removes what uploads of an earlier run left when it ended without cleaning up (killed mid-upload):
 * every file of `arrivingFolder` (made, owner only, when missing) and the temporary files of the
 * upload folders. Only while no upload arrives: before the web server listens. The files removed.
 */
int SweepUploadLeftovers(const std::string& arrivingFolder, const std::vector<std::string>& uploadFolders);

/** The server's one quota, shared by every upload path. */
CUploadQuota& GetUploadQuota();
