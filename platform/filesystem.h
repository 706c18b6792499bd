#pragma once
// The file operations of a crash-safe save (create, write, flush, copy, replace), behind an
// interface so that tests can make any single step fail. Every operation returns 0 or the errno
// value of its failure.

#include <cstddef>
#include <string>

class IFileSystem {
public:
    virtual ~IFileSystem() = default;

    /**
     * Creates a file anew for writing with the given permission bits; a file of that name is
     * removed first, and a symbolic link in its place is never followed.
     */
    virtual int CreateNewFile(const std::string& path, unsigned mode, int& handle) = 0;
    /** Writes all bytes. */
    virtual int WriteFile(int handle, const void* bytes, size_t count) = 0;
    /** Flushes the file's content to the disk. */
    virtual int FlushFile(int handle) = 0;
    virtual int CloseFile(int handle) = 0;
    /** Copies a file to a name that must not exist yet, with the given permission bits, flushed to disk. */
    virtual int CopyToNewFile(const std::string& from, const std::string& to, unsigned mode) = 0;
    /** Renames a file over another in one step and makes the rename durable. */
    virtual int ReplaceFile(const std::string& from, const std::string& to) = 0;
    virtual int RemoveFile(const std::string& path) = 0;
};

/** The file system of the process: POSIX calls. */
class CPosixFileSystem : public IFileSystem {
public:
    int CreateNewFile(const std::string& path, unsigned mode, int& handle) override;
    int WriteFile(int handle, const void* bytes, size_t count) override;
    int FlushFile(int handle) override;
    int CloseFile(int handle) override;
    int CopyToNewFile(const std::string& from, const std::string& to, unsigned mode) override;
    int ReplaceFile(const std::string& from, const std::string& to) override;
    int RemoveFile(const std::string& path) override;
};

/** The process-wide POSIX file system. */
IFileSystem& GetPosixFileSystem();

/** Permission bits of files that hold secrets: read and write for the owner only. */
constexpr unsigned kOwnerOnlyFileMode = 0600;
