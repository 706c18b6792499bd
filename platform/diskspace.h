#pragma once
// Free space on the disk that holds a folder, replaceable by tests.

#include <cstdint>
#include <string>

class IDiskSpaceSource {
public:
    virtual ~IDiskSpaceSource() = default;
    /** Bytes available to this program on the disk holding the path; 0 or an errno value. */
    virtual int GetFreeBytes(const std::string& path, uint64_t& bytes) = 0;
};

/** The installed source; by default the system's (statvfs). */
IDiskSpaceSource& DiskSpaceSource();

/** Installs a source; null restores the system's. */
void SetDiskSpaceSource(IDiskSpaceSource* source);
