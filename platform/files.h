#pragma once
// File-system calls the programs share: paths joined with '/', whole-file reads and
// crash-safe whole-file replacement.

#include "platform/hresult.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/** Joins a directory and a name with one '/'. */
std::string JoinPath(std::string_view directory, std::string_view name);

/**
 * Reads at most maxBytes from the start of a file; optionally its last-write time (ns) and whether
 * it could be opened at all (a failure after opening is a failed read).
 */
HRESULT ReadFilePrefix(const std::string& path, size_t maxBytes, std::string& bytes, int64_t* writeTime = nullptr,
                       bool* opened = nullptr);

enum class WriteResult { Written, CannotCreate, WriteFailed };

/**
 * Replaces a file's content: writes a temporary file of its own next to it, flushes it to disk
 * and renames it over the file, so that a failure leaves the old file whole and writers of one
 * name at once leave the content of one of them whole. Sets errno on failure.
 */
WriteResult WriteFileReplacing(const std::string& path, std::string_view bytes);

/**
 * WriteFileReplacing, the file readable only as `mode` allows (also when it existed with another
 * mode, and whatever the umask) before any byte is in it.
 */
WriteResult WriteFileReplacing(const std::string& path, std::string_view bytes, unsigned mode);

/**
 * Copies a file over another the same crash-safe way, the copy readable only as `mode` allows
 * (also when the target existed with another mode). 0, or the errno of the failure.
 */
int CopyFileReplacing(const std::string& source, const std::string& target, unsigned mode);

/**
 * Removes from the folder the temporary files of replacements (the three calls above) whose
 * process ended before it renamed them: only regular files named as those are,
 * "<name>.<pid>-<n>.tmp", whose pid is no live process of this user's. The files removed.
 */
int RemoveDeadWritersReplacementFiles(const std::string& folder);

/** Sets a file's or folder's permission bits; 0, or the errno of the failure. */
int SetFileMode(const std::string& path, unsigned mode);

/** Writes all bytes to a descriptor, going on after interruptions; false, with errno set, on a failure. */
bool WriteAllToDescriptor(int fd, std::string_view bytes);

/** The file's last-write time in nanoseconds; false when it cannot be read. */
bool GetFileWriteTime(const std::string& path, int64_t& writeTime);

/** What tells one version of a file from another: where it lies, its size and its last-write time (ns). */
struct FileStamp {
    uint64_t device = 0;
    uint64_t inode = 0;
    uint64_t size = 0;
    int64_t writeTime = 0;
    bool operator==(const FileStamp&) const = default;
};

/** The stamp of the regular file at the path; false when there is none. */
bool GetFileStamp(const std::string& path, FileStamp& stamp);

/**
 * Opens a regular file for reading, never waiting on a pipe or device that bears the name; its
 * stamp as the descriptor sees it. The descriptor (CloseFileDescriptor), or -1.
 */
int OpenRegularFile(const std::string& path, FileStamp& stamp);

/** Creates a directory and its parents; true when it exists afterwards. */
bool CreateDirectories(const std::string& path);

// An open file descriptor read at positions, as the log viewers read a log that is still written.

/** Size of an open file; false when it cannot be read. */
bool GetOpenFileSize(int fd, uint64_t& size);
/** Reads up to `count` bytes at `offset`; the bytes read, or -1 on failure. */
int64_t ReadFileAt(int fd, uint64_t offset, void* buffer, size_t count);
void CloseFileDescriptor(int fd);

/** Names of the plain files (not folders) of a folder, in the order the system lists them; empty when it cannot be read. */
std::vector<std::string> ListPlainFiles(const std::string& folder);
