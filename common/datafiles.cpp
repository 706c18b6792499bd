#include "common/datafiles.h"

#include "common/debuglog.h"
#include "platform/files.h"

#include <limits>

bool IsPlainFileName(std::string_view name)
{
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

bool ComputeDataFileChecksum(const std::string& name, const std::string& directory, uint16_t& sum)
{
    sum = 0;
    std::string bytes;
    if (!IsPlainFileName(name) || ReadFilePrefix(JoinPath(directory, name), std::numeric_limits<size_t>::max(), bytes) != 0)
        return false;
    uint16_t total = 0;
    for (unsigned char byte : bytes)
        total = uint16_t(total + byte);
    sum = total;
    return true;
}
