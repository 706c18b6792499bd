/*
 * Walks a PE file from its headers to the fixed version block and copies four fields out of it.
 * ReadPeImage checks the headers, collects the sections and locates the resource data;
 * FindResourceEntry then steps down the directory tree, and RvaToOffset turns load addresses into
 * file positions. Reads go through CFileBytes, which reports a short read as false, and each stage
 * gives up at the first failure.
 */
#include "platform/versionresource.h"

#include <fstream>
#include <vector>

namespace {

constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;
constexpr uint32_t kResourceTypeVersion = 16;
constexpr uint32_t kSubdirectoryFlag = 0x80000000;
constexpr int kResourceDirectoryIndex = 2;

/** Bounds-checked little-endian reads from a file that may be damaged or hostile. */
class CFileBytes {
public:
    explicit CFileBytes(const std::string& path) : m_file(path, std::ios::binary) {}

    bool IsOpen() const { return m_file.is_open(); }

    bool Read(uint64_t offset, void* out, size_t count)
    {
        if (!m_file.seekg(std::streamoff(offset)))
            return false;
        m_file.read(static_cast<char*>(out), std::streamsize(count));
        // A short read sets the stream's fail bit, which would make later seeks fail too, so it is
        // cleared before reporting failure.
        if (m_file.gcount() == std::streamsize(count))
            return true;
        m_file.clear();
        return false;
    }

    bool U16(uint64_t offset, uint16_t& value) { return ReadLittleEndian(offset, value); }
    bool U32(uint64_t offset, uint32_t& value) { return ReadLittleEndian(offset, value); }

private:
    template <typename T>
    bool ReadLittleEndian(uint64_t offset, T& value)
    {
        uint8_t bytes[sizeof(T)];
        if (!Read(offset, bytes, sizeof bytes))
            return false;
        value = 0;
        // Starts at the highest byte, so the result does not depend on the host's byte order: 34
        // 12 gives 0x1234.
        for (size_t i = sizeof(T); i-- > 0;)
            value = T((value << 8) | bytes[i]);
        return true;
    }

    std::ifstream m_file;
};

struct Section {
    uint32_t virtualAddress, virtualSize, rawSize, rawOffset;
};

struct PeImage {
    std::vector<Section> sections;
    uint32_t resourceRva = 0;
    uint64_t resourceOffset = 0;
};

// With a section at 0x1000 whose raw data starts at 0x400, address 0x1010 maps to 0x410. The lower
// bound is tested first so that the unsigned subtraction cannot wrap.
bool RvaToOffset(const PeImage& image, uint32_t rva, uint64_t& offset)
{
    for (const auto& s : image.sections) {
        // Only the part of a section that the file holds can be read.
        if (rva >= s.virtualAddress && rva - s.virtualAddress < s.rawSize) {
            offset = uint64_t(s.rawOffset) + (rva - s.virtualAddress);
            return true;
        }
    }
    return false;
}

bool ReadPeImage(CFileBytes& file, PeImage& image)
{
    uint16_t mz = 0, sectionCount = 0, optionalSize = 0, magic = 0;
    uint32_t peOffset = 0, signature = 0;
    if (!file.U16(0, mz) || mz != 0x5A4D || !file.U32(0x3C, peOffset) || !file.U32(peOffset, signature) || signature != 0x00004550)
        return false;
    // Offsets are widened to 64 bits before adding, so a large value in the file cannot wrap round
    // to a small position.
    const uint64_t coff = uint64_t(peOffset) + 4;
    const uint64_t optional = coff + 20;
    if (!file.U16(coff + 2, sectionCount) || !file.U16(coff + 16, optionalSize) || !file.U16(optional, magic))
        return false;
    // The data directories follow the optional header's fixed fields, whose size depends on PE32 or PE32+.
    if (magic != 0x10B && magic != 0x20B)
        return false;
    const uint64_t directories = optional + (magic == 0x10B ? 96 : 112);
    uint32_t directoryCount = 0;
    // The count is the last fixed field, just before the directories. The resource directory is
    // the third 8-byte entry, so 24 bytes must fit within the stated size of the optional header.
    if (!file.U32(directories - 4, directoryCount) || directoryCount <= kResourceDirectoryIndex || directories + 8 * (kResourceDirectoryIndex + 1) > optional + optionalSize)
        return false;
    if (!file.U32(directories + 8 * kResourceDirectoryIndex, image.resourceRva) || image.resourceRva == 0)
        return false;

    // The section table starts where the optional header ends by its stated size, with 40 bytes
    // per section.
    const uint64_t table = optional + optionalSize;
    for (uint16_t i = 0; i < sectionCount; ++i) {
        Section s{};
        const uint64_t at = table + 40ull * i;
        if (!file.U32(at + 8, s.virtualSize) || !file.U32(at + 12, s.virtualAddress) || !file.U32(at + 16, s.rawSize) ||
            !file.U32(at + 20, s.rawOffset))
            return false;
        image.sections.push_back(s);
    }
    return RvaToOffset(image, image.resourceRva, image.resourceOffset);
}

/**
 * The entry of a resource directory with the given ID, or its first entry when `id` is negative.
 * The result is the entry's offset field, relative to the start of the resource data.
 */
bool FindResourceEntry(CFileBytes& file, const PeImage& image, uint32_t directory, int64_t id, uint32_t& target)
{
    const uint64_t at = image.resourceOffset + directory;
    uint16_t named = 0, ids = 0;
    if (!file.U16(at + 12, named) || !file.U16(at + 14, ids))
        return false;
    // Named entries come first and ID entries follow in the same array, so one loop covers both.
    const uint32_t count = uint32_t(named) + ids;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t name = 0;
        if (!file.U32(at + 16 + 8ull * i, name) || !file.U32(at + 20 + 8ull * i, target))
            return false;
        // A high bit in the name field marks a string name, which can never match an ID. The
        // target is overwritten for each entry examined, so it is meaningful only when true is
        // returned.
        if (id < 0 || (!(name & kSubdirectoryFlag) && name == uint32_t(id)))
            return true;
    }
    return false;
}

} // namespace

bool ReadFileVersionResource(const std::string& path, FileVersionResource& resource)
{
    CFileBytes file(path);
    PeImage image;
    if (!file.IsOpen() || !ReadPeImage(file, image))
        return false;

    // Type (version), then the first name, then the first language: a data entry.
    uint32_t entry = 0;
    // The high bit of an entry tells a further directory from a data entry. Exactly three levels
    // are followed, so a directory that points back to itself cannot cause an endless loop.
    if (!FindResourceEntry(file, image, 0, kResourceTypeVersion, entry) || !(entry & kSubdirectoryFlag))
        return false;
    if (!FindResourceEntry(file, image, entry & ~kSubdirectoryFlag, -1, entry) || !(entry & kSubdirectoryFlag))
        return false;
    if (!FindResourceEntry(file, image, entry & ~kSubdirectoryFlag, -1, entry) || (entry & kSubdirectoryFlag))
        return false;
    uint32_t dataRva = 0, dataSize = 0;
    uint64_t data = 0;
    // The data entry itself lies relative to the resource data, but the address it holds is an RVA
    // and has to be mapped through the sections.
    if (!file.U32(image.resourceOffset + entry, dataRva) || !file.U32(image.resourceOffset + entry + 4, dataSize) ||
        !RvaToOffset(image, dataRva, data))
        return false;

    // VS_VERSIONINFO: length, value length, type, the key "VS_VERSION_INFO", padding to 4 bytes, then the fixed info.
    constexpr char16_t kKey[] = u"VS_VERSION_INFO";
    constexpr size_t kKeyBytes = sizeof kKey;
    // The key takes 32 bytes with its terminator, so 6 + 32 = 38 is rounded up to 40.
    constexpr uint64_t kFixedInfoOffset = (6 + kKeyBytes + 3) & ~uint64_t(3);
    constexpr uint32_t kFixedInfoBytes = 52;
    uint16_t valueLength = 0;
    uint8_t key[kKeyBytes];
    if (dataSize < kFixedInfoOffset + kFixedInfoBytes || !file.U16(data + 2, valueLength) || valueLength < kFixedInfoBytes ||
        !file.Read(data + 6, key, kKeyBytes))
        return false;
    // Compares all 16 units, terminator included, so a longer key with the same beginning is
    // rejected.
    for (size_t i = 0; i < kKeyBytes / 2; ++i)
        if (char16_t(key[2 * i] | (key[2 * i + 1] << 8)) != kKey[i])
            return false;

    const uint64_t fixed = data + kFixedInfoOffset;
    uint32_t signature = 0;
    // The fields are stored one after another, so a read that fails midway leaves the resource
    // partly filled; use it only when the result is true.
    return file.U32(fixed, signature) && signature == kFixedFileInfoSignature && file.U32(fixed + 8, resource.fileVersionMs) &&
           file.U32(fixed + 12, resource.fileVersionLs) && file.U32(fixed + 24, resource.fileFlagsMask) &&
           file.U32(fixed + 28, resource.fileFlags);
}
