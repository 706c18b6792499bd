/*
 * Answers requests for a file's byte sum from a store keyed by path, and reads the file when the
 * stored stamp no longer matches. The public calls differ in two arguments to Sum: who pays for a
 * read, and whether reading is allowed at all. Sum opens the file first, then decides under m_lock
 * between the kept sum, a refusal and a read, and takes the lock again to store the result. The
 * lock is free during the read itself, so several files can be summed at once.
 */
#include "common/datafilechecksums.h"

#include "common/datafiles.h"
#include "platform/clock.h"
#include "platform/format.h"

#include <algorithm>
#include <optional>

ChecksumResult CDataFileChecksums::Compute(const std::string& name, const std::string& directory, uint16_t& sum)
{
    return Sum(nullptr, true, name, directory, sum);
}

ChecksumResult CDataFileChecksums::ComputeFor(const std::string& payer, const std::string& name,
                                              const std::string& directory, uint16_t& sum)
{
    return Sum(&payer, true, name, directory, sum);
}

void CDataFileChecksums::Forget()
{
    std::lock_guard lock(m_lock);
    m_kept.clear();
    m_reads.clear();
}

ChecksumResult CDataFileChecksums::Look(const std::string& name, const std::string& directory, uint16_t& sum)
{
    return Sum(nullptr, false, name, directory, sum);
}

ChecksumResult CDataFileChecksums::LookEach(const std::vector<std::string>& names, const std::string& directory,
                                            std::map<std::string, uint16_t>& sums)
{
    // Sum zeroes its output before anything else, so an unreadable file stays in the map as 0.
    // TooLarge or NotKept stops the loop, and the names after it are not looked at.
    for (const std::string& name : names)
        if (const ChecksumResult result = Look(name, directory, sums[name]);
            result != ChecksumResult::Summed && result != ChecksumResult::Unreadable)
            return result;
    return ChecksumResult::Summed;
}

ChecksumResult CDataFileChecksums::Sum(const std::string* payer, bool read, const std::string& name,
                                       const std::string& directory, uint16_t& sum)
{
    sum = 0;
    // The stamp is the open file's own: a file replaced meanwhile is read and kept as what it is.
    FileStamp stamp;
    ChecksumResult result = ChecksumResult::Summed;
    const int fd = OpenToSum(name, directory, stamp, result);
    if (fd < 0)
        return result;
    const std::string path = JoinPath(directory, name);
    {
        std::lock_guard lock(m_lock);
        std::optional<ChecksumResult> answer;
        // The order of these tests matters. A kept sum is answered before Charge, so asking again
        // for an unchanged file costs the payer nothing. Look is turned away before it could
        // charge or read, and a null payer goes on to the read uncharged.
        if (FindKept(path, stamp, sum))
            answer = ChecksumResult::Summed;
        else if (!read)
            answer = ChecksumResult::NotKept;
        else if (payer && !Charge(*payer, stamp.size))
            answer = ChecksumResult::OverBound;
        if (answer) {
            CloseFileDescriptor(fd);
            return *answer;
        }
    }
    // Read no further than the size charged, however the file grows meanwhile.
    uint64_t bytesRead = 0;
    const bool summed = SumOpenDataFile(fd, stamp.size, sum, bytesRead);
    CloseFileDescriptor(fd);
    std::lock_guard lock(m_lock);
    if (!summed)
        return ChecksumResult::Unreadable;
    // Kept under the stamp taken at opening, not a fresh one: if the file has another stamp by the
    // next request, FindKept misses and it is read again.
    Keep(path, stamp, sum);
    return ChecksumResult::Summed;
}

int CDataFileChecksums::OpenToSum(const std::string& name, const std::string& directory, FileStamp& stamp,
                                  ChecksumResult& result)
{
    // Set up front for a bad name or a failed open. It is also left so on success, where the
    // caller goes by the descriptor and ignores it.
    result = ChecksumResult::Unreadable;
    if (!IsPlainFileName(name))
        return -1;
    const int fd = OpenRegularFile(JoinPath(directory, name), stamp);
    if (fd >= 0 && stamp.size > kChecksumMaxFileBytes) {
        CloseFileDescriptor(fd);
        result = ChecksumResult::TooLarge;
        return -1;
    }
    return fd;
}

bool CDataFileChecksums::FindKept(const std::string& path, const FileStamp& stamp, uint16_t& sum)
{
    const auto kept = m_kept.find(path);
    if (kept == m_kept.end() || kept->second.stamp != stamp)
        return false;
    // Each hit takes the next number of the counter, so the smallest lastUse marks the entry
    // unused for longest.
    kept->second.lastUse = ++m_uses;
    sum = kept->second.sum;
    return true;
}

bool CDataFileChecksums::Charge(const std::string& payer, uint64_t bytes)
{
    const uint32_t now = TimeGetTime();
    // Payers are credentials, yet their windows are forgotten once passed rather than kept for ever.
    if (m_reads.size() >= kChecksumKeptFiles)
        std::erase_if(m_reads, [now](const auto& entry) { return now - entry.second.windowStartMs >= kChecksumReadWindowMs; });
    // Taken only after the clean-up above, which may erase this payer's own entry. Indexing
    // creates an entry with 0 bytes for a new payer, and the next test then starts its window.
    Reads& reads = m_reads[payer];
    if (reads.bytes == 0 || now - reads.windowStartMs >= kChecksumReadWindowMs)
        reads = {now, 0};
    // The bytes charged never exceed the bound, so the subtraction cannot wrap, as adding a huge
    // size to them might. With 200 MiB used, a file of 56 MiB still fits and one of 57 MiB is
    // refused, leaving the count as it was.
    if (bytes > kChecksumReadBytesPerPayer - reads.bytes)
        return false;
    reads.bytes += bytes;
    return true;
}

void CDataFileChecksums::Keep(const std::string& path, const FileStamp& stamp, uint16_t sum)
{
    // A path already present is overwritten in place, so a changed file replaces its older version
    // and pushes no other out.
    if (!m_kept.contains(path) && m_kept.size() >= kChecksumKeptFiles)
        m_kept.erase(std::min_element(m_kept.begin(), m_kept.end(), [](const auto& a, const auto& b) {
            return a.second.lastUse < b.second.lastUse;
        }));
    m_kept[path] = {stamp, sum, ++m_uses};
}

std::string ChecksumRefusalText(ChecksumResult result)
{
    switch (result) {
    case ChecksumResult::OverBound:
        return FormatText("this login's reads for sums take %llu MiB a minute at most", kChecksumReadBytesPerPayer >> 20);
    case ChecksumResult::TooLarge:
        return FormatText("a picture or sound over %llu MiB is summed for no one", kChecksumMaxFileBytes >> 20);
    case ChecksumResult::NotKept: return "the file changed while it was summed";
    default: return "the file cannot be read";
    }
}

CDataFileChecksums& GetDataFileChecksums()
{
    static CDataFileChecksums checksums;
    return checksums;
}
