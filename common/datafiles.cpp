/*
 * Reads, writes, probes and sums single files inside a given folder. Each function that takes a
 * name first requires it to be a plain one, so that joining it to the folder cannot lead elsewhere
 * by separators or dots. Reading and writing log a refused name, while the probe and the sum just
 * report failure. SumOpenDataFile does the summing on a descriptor that its caller opened and must
 * close.
 */
#include "common/datafiles.h"

#include "common/debuglog.h"
#include "platform/files.h"

#include <algorithm>
#include <limits>
#include <vector>

bool IsPlainFileName(std::string_view name)
{
    // The explicit length 3 keeps the NUL in the set; built from the literal alone, the view would
    // end before it.
    return !name.empty() && name != "." && name != ".." && name.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

namespace {

bool IsAcceptedName(const std::string& name)
{
    if (IsPlainFileName(name))
        return true;
    DebugPrint("***ERROR*** Data File name '%s' refused: not a plain file name", name);
    return false;
}

} // namespace

bool ReadDataFile(const std::string& name, const std::string& directory, size_t maxBytes, std::string& bytes)
{
    bytes.clear();
    if (!IsAcceptedName(name))
        return false;
    const std::string path = JoinPath(directory, name);
    bool opened = false;
    const HRESULT hr = ReadFilePrefix(path, maxBytes, bytes, nullptr, &opened);
    if (hr == 0)
        return true;
    // A file that could not be opened at all returns false without a log line.
    if (opened)
        DebugPrint("***ERROR*** Attempt to open Data File '%s' failed ... Error Code: 0x%x", path, uint32_t(hr));
    return false;
}

bool WriteDataFile(const std::string& name, const std::string& directory, std::string_view bytes)
{
    if (!IsAcceptedName(name))
        return false;
    CreateDirectories(directory);
    const std::string path = JoinPath(directory, name);
    if (WriteFileReplacing(path, bytes) == WriteResult::Written)
        return true;
    DebugPrint("***ERROR*** Attempt to write Data File '%s' failed", path);
    return false;
}

bool IsReadableDataFile(const std::string& name, const std::string& directory)
{
    FileStamp stamp;
    const int fd = IsPlainFileName(name) ? OpenRegularFile(JoinPath(directory, name), stamp) : -1;
    CloseFileDescriptor(fd);
    return fd >= 0;
}

bool ComputeDataFileChecksum(const std::string& name, const std::string& directory, uint16_t& sum)
{
    sum = 0;
    FileStamp stamp;
    const int fd = IsPlainFileName(name) ? OpenRegularFile(JoinPath(directory, name), stamp) : -1;
    if (fd < 0)
        return false;
    uint64_t read = 0;
    uint16_t total = 0;
    const bool summed = SumOpenDataFile(fd, std::numeric_limits<uint64_t>::max(), total, read);
    CloseFileDescriptor(fd);
    sum = summed ? total : 0;
    return summed;
}

bool SumOpenDataFile(int fd, uint64_t maxBytes, uint16_t& sum, uint64_t& read)
{
    sum = 0;
    read = 0;
    // On the heap: the connection threads' stacks are small.
    std::vector<unsigned char> buffer(64 * 1024);
    // Summed wide and cut to 16 bits once: the same wrapping sum, in a loop the compiler widens.
    uint64_t total = 0;
    while (read < maxBytes) {
        // Asks for no more than is left of maxBytes: with 70,000 allowed, the first request is for
        // 65,536 bytes and, once those are read, the next for 4,464.
        const int64_t n = ReadFileAt(fd, read, buffer.data(), size_t(std::min<uint64_t>(buffer.size(), maxBytes - read)));
        if (n < 0)
            return false;
        // The file's end before maxBytes is still a success, with `read` telling how far it got.
        if (n == 0)
            break;
        for (int64_t i = 0; i < n; ++i)
            total += buffer[size_t(i)];
        read += uint64_t(n);
    }
    // 300 bytes of 255 add up to 76,500, which is cut to 10,964.
    sum = uint16_t(total);
    return true;
}
