#include "common/datafilechecksums.h"

#include "common/datafiles.h"
#include "platform/clock.h"

#include <algorithm>

ChecksumResult CDataFileChecksums::Compute(const std::string& name, const std::string& directory, uint16_t& sum)
{
    return Sum(nullptr, name, directory, sum);
}

ChecksumResult CDataFileChecksums::ComputeFor(const std::string& payer, const std::string& name,
                                              const std::string& directory, uint16_t& sum)
{
    return Sum(&payer, name, directory, sum);
}

void CDataFileChecksums::Forget()
{
    std::lock_guard lock(m_lock);
    m_kept.clear();
    m_reads.clear();
}

ChecksumResult CDataFileChecksums::Sum(const std::string* payer, const std::string& name,
                                       const std::string& directory, uint16_t& sum)
{
    sum = 0;
    if (!IsPlainFileName(name))
        return ChecksumResult::Unreadable;
    const std::string path = JoinPath(directory, name);
    // The stamp is the open file's own: a file replaced meanwhile is read and kept as what it is.
    FileStamp stamp;
    const int fd = OpenRegularFile(path, stamp);
    if (fd < 0)
        return ChecksumResult::Unreadable;
    {
        std::lock_guard lock(m_lock);
        if (const auto kept = m_kept.find(path); kept != m_kept.end() && kept->second.stamp == stamp) {
            kept->second.lastUse = ++m_uses;
            sum = kept->second.sum;
            CloseFileDescriptor(fd);
            return ChecksumResult::Summed;
        }
        if (payer && !Charge(*payer, stamp.size)) {
            CloseFileDescriptor(fd);
            return ChecksumResult::OverBound;
        }
    }
    // Read no further than the size charged, however the file grows meanwhile.
    uint64_t read = 0;
    const bool summed = SumOpenDataFile(fd, stamp.size, sum, read);
    CloseFileDescriptor(fd);
    std::lock_guard lock(m_lock);
    if (!summed)
        return ChecksumResult::Unreadable;
    Keep(path, stamp, sum);
    return ChecksumResult::Summed;
}

bool CDataFileChecksums::Charge(const std::string& payer, uint64_t bytes)
{
    const uint32_t now = TimeGetTime();
    // Payers are credentials, yet their windows are forgotten once passed rather than kept for ever.
    if (m_reads.size() >= kChecksumKeptFiles)
        std::erase_if(m_reads, [now](const auto& entry) { return now - entry.second.windowStartMs >= kChecksumReadWindowMs; });
    Reads& reads = m_reads[payer];
    if (reads.bytes == 0 || now - reads.windowStartMs >= kChecksumReadWindowMs)
        reads = {now, 0};
    if (bytes > kChecksumReadBytesPerPayer - reads.bytes)
        return false;
    reads.bytes += bytes;
    return true;
}

void CDataFileChecksums::Keep(const std::string& path, const FileStamp& stamp, uint16_t sum)
{
    if (!m_kept.contains(path) && m_kept.size() >= kChecksumKeptFiles)
        m_kept.erase(std::min_element(m_kept.begin(), m_kept.end(), [](const auto& a, const auto& b) {
            return a.second.lastUse < b.second.lastUse;
        }));
    m_kept[path] = {stamp, sum, ++m_uses};
}

CDataFileChecksums& GetDataFileChecksums()
{
    static CDataFileChecksums checksums;
    return checksums;
}
