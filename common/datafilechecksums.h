#pragma once
// The byte sums by which panels tell whether their copy of a picture or sound is current. Reading
// a file whole is a cost its namer sets (a console may name a 64 MiB picture in every record it
// sends), so the sum of each version of a file (device, inode, size, last-write time) is kept and
// read again only once the file changes, and what each payer's requests make the server read is
// bounded in every window. No lock of the callers' is held while a file is read: they let theirs go.

#include "platform/files.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <unordered_map>

/** Bytes of files one payer's requests make the server read for their sums in one window. */
constexpr uint64_t kChecksumReadBytesPerPayer = 256ull * 1024 * 1024;
constexpr uint32_t kChecksumReadWindowMs = 60000;
/** Versions of files whose sums are kept: more than the upload folders may hold. */
constexpr size_t kChecksumKeptFiles = 4096;

enum class ChecksumResult {
    Summed,
    /** No plain name, no regular file, or a failed read. */
    Unreadable,
    /** The payer's reads of the window leave no room for the file. */
    OverBound,
};

class CDataFileChecksums {
public:
    /** The server's own reads (its start, the failover peer's settings): bounded by what is kept alone. */
    ChecksumResult Compute(const std::string& name, const std::string& directory, uint16_t& sum);
    /** A read that a request of `payer` (a credential's stable key) asks for. */
    ChecksumResult ComputeFor(const std::string& payer, const std::string& name, const std::string& directory,
                              uint16_t& sum);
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

    ChecksumResult Sum(const std::string* payer, const std::string& name, const std::string& directory, uint16_t& sum);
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
