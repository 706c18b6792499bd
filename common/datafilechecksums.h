#pragma once
// The byte sums by which panels tell whether their copy of a picture or sound is current. Reading
// a file whole is a cost its namer sets (a console may name a 64 MiB picture in every record it
// sends), so the sum of each version of a file (device, inode, size, last-write time) is kept and
// read again only once the file changes, and what each payer's requests make the server read is
// bounded in every window. No lock of the callers' is held while a file is read: they let theirs go,
// and under it take only the sums kept for the versions on disk (Look), which reads nothing.

#include "platform/files.h"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

/** Bytes of files one payer's requests make the server read for their sums in one window. */
constexpr uint64_t kChecksumReadBytesPerPayer = 256ull * 1024 * 1024;
constexpr uint32_t kChecksumReadWindowMs = 60000;
/**
 * Largest file summed, for any payer or the server itself: what one payer may read in a window, so
 * that a file summed for one could be summed for all. Uploads are smaller still (64 MiB) and panels
 * take 80,000 bytes of a file: a larger picture or sound was put on the disk by hand, and naming it
 * is refused with the reason rather than stored without its sum.
 */
constexpr uint64_t kChecksumMaxFileBytes = 256ull * 1024 * 1024;
static_assert(kChecksumMaxFileBytes <= kChecksumReadBytesPerPayer);
/** Times a request sums its files again when they change before it stores their sums. */
constexpr int kChecksumAttempts = 3;
/** Versions of files whose sums are kept: more than the upload folders may hold. */
constexpr size_t kChecksumKeptFiles = 4096;

enum class ChecksumResult {
    Summed,
    /** No plain name, no regular file, or a failed read. */
    Unreadable,
    /** The payer's reads of the window leave no room for the file. */
    OverBound,
    /** The file is larger than kChecksumMaxFileBytes: it is summed for no one. */
    TooLarge,
    /** Look only: the version on disk has no sum kept yet. */
    NotKept,
};

/** The reason a picture or sound of that result is refused, for a log line or an answer. */
std::string ChecksumRefusalText(ChecksumResult result);

class CDataFileChecksums {
public:
    /** The server's own reads (its start, the failover peer's settings): bounded by what is kept alone. */
    ChecksumResult Compute(const std::string& name, const std::string& directory, uint16_t& sum);
    /** A read that a request of `payer` (a credential's stable key) asks for. */
    ChecksumResult ComputeFor(const std::string& payer, const std::string& name, const std::string& directory,
                              uint16_t& sum);
    /**
     * The sum kept for the version of the file now on disk, reading none of it (the file is opened
     * and its stamp taken): Summed, Unreadable, TooLarge, or NotKept for a version not summed yet.
     * Cheap under a lock: what a caller summed before taking it is current only while Look says so.
     */
    ChecksumResult Look(const std::string& name, const std::string& directory, uint16_t& sum);
    /**
     * Look for each name of the folder, 0 for a file that cannot be read: Summed with every sum in
     * `sums`, or the first other result met (TooLarge, NotKept).
     */
    ChecksumResult LookEach(const std::vector<std::string>& names, const std::string& directory,
                            std::map<std::string, uint16_t>& sums);
    /** Forgets the sums and the payers' reads: a process that serves again from the start (the tests). */
    void Forget();

private:
    struct Kept {
        FileStamp stamp;
        uint16_t sum = 0;
        uint64_t lastUse = 0;
    };
    struct Reads {
        uint32_t windowStartMs = 0;
        uint64_t bytes = 0;
    };

    /** `read` false: only the kept sum of the version on disk (Look). */
    ChecksumResult Sum(const std::string* payer, bool read, const std::string& name, const std::string& directory,
                       uint16_t& sum);
    /** Opens the file for Sum and Look: -1, with the reason in `result`, when it is not to be summed. */
    static int OpenToSum(const std::string& name, const std::string& directory, FileStamp& stamp,
                         ChecksumResult& result);
    /** Under m_lock: the kept sum of that version, or false. */
    bool FindKept(const std::string& path, const FileStamp& stamp, uint16_t& sum);
    /** Under m_lock: takes `bytes` of the payer's window, or false. */
    bool Charge(const std::string& payer, uint64_t bytes);
    /** Under m_lock: keeps a sum, making room by the least recently used. */
    void Keep(const std::string& path, const FileStamp& stamp, uint16_t sum);

    std::mutex m_lock;
    std::unordered_map<std::string, Kept> m_kept;
    std::unordered_map<std::string, Reads> m_reads;
    uint64_t m_uses = 0;
};

/** The server's one store of sums, shared by every path that names a picture or sound. */
CDataFileChecksums& GetDataFileChecksums();
