/*
 * Writes a PE32+ image field by field at fixed offsets: headers in the first 0x200 bytes, then one
 * resource section of 0x100 bytes whose tree leads by type, name and language to a version block.
 */
#include "support/programfile.h"

#include <cstring>

std::string MakeProgramFile(uint32_t versionMs, uint32_t versionLs, uint32_t fileFlags, bool withVersion)
{
    std::string file(0x200 + 0x100, '\0');
    auto put16 = [&](size_t at, uint16_t v) { std::memcpy(&file[at], &v, 2); };
    auto put32 = [&](size_t at, uint32_t v) { std::memcpy(&file[at], &v, 4); };
    put16(0, 0x5A4D);
    put32(0x3C, 0x40);
    put32(0x40, 0x00004550);
    put16(0x44, 0x8664);
    put16(0x46, 1);     // sections
    put16(0x54, 0xF0);  // optional header size
    const size_t optional = 0x58;
    put16(optional, 0x20B);
    put32(optional + 108, 16);
    put32(optional + 112 + 16, 0x1000);  // resource directory
    put32(optional + 112 + 20, 0x100);
    const size_t section = optional + 0xF0;
    std::memcpy(&file[section], ".rsrc", 5);
    put32(section + 8, 0x100);
    // Loaded at 0x1000 but stored at 0x200, so the data address 0x1058 below is file offset 0x258.
    put32(section + 12, 0x1000);
    put32(section + 16, 0x100);
    put32(section + 20, 0x200);

    const size_t rsrc = 0x200;
    put16(rsrc + 14, 1);
    put32(rsrc + 16, withVersion ? 16 : 3);  // type: version (or icon)
    // The high bit marks a further directory; 0x18 is this one's 16-byte header plus its single
    // 8-byte entry.
    put32(rsrc + 20, 0x80000018);
    put16(rsrc + 0x18 + 14, 1);
    put32(rsrc + 0x18 + 16, 1);              // name 1
    put32(rsrc + 0x18 + 20, 0x80000030);
    put16(rsrc + 0x30 + 14, 1);
    put32(rsrc + 0x30 + 16, 0x409);          // language
    put32(rsrc + 0x30 + 20, 0x48);
    put32(rsrc + 0x48, 0x1058);              // data entry: RVA, size
    put32(rsrc + 0x4C, 92);
    const size_t info = rsrc + 0x58;
    // 40 bytes of header, key and padding plus the 52-byte fixed block make 92.
    put16(info, 92);
    put16(info + 2, 52);
    const char16_t key[] = u"VS_VERSION_INFO";
    std::memcpy(&file[info + 6], key, sizeof key);
    put32(info + 40, 0xFEEF04BD);
    put32(info + 48, versionMs);
    put32(info + 52, versionLs);
    put32(info + 64, 0x3F);
    put32(info + 68, fileFlags);
    return file;
}
