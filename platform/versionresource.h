#pragma once
// The fixed part of the version resource of a Windows program file (PE), read directly from the
// file: the component files that the update service hands to Windows clients carry their version there.

#include <cstdint>
#include <string>

struct FileVersionResource {
    uint32_t fileVersionMs = 0;
    uint32_t fileVersionLs = 0;
    uint32_t fileFlagsMask = 0;
    uint32_t fileFlags = 0;
};

/** False when the file is no PE file, has no version resource or cannot be read. */
bool ReadFileVersionResource(const std::string& path, FileVersionResource& resource);
