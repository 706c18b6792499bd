#include "platform/files.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <regex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int64_t ToNanoseconds(const timespec& ts)
{
    return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

bool StampOfRegularFile(const struct stat& st, FileStamp& stamp)
{
    if (!S_ISREG(st.st_mode))
        return false;
    stamp = {uint64_t(st.st_dev), uint64_t(st.st_ino), uint64_t(st.st_size), ToNanoseconds(st.st_mtim)};
    return true;
}

} // namespace

bool WriteAllToDescriptor(int fd, std::string_view bytes)
{
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, left);
        if (n < 0 && errno == EINTR)
            continue;
        if (n == 0)
            errno = EIO;
        if (n <= 0)
            return false;
        p += n;
        left -= size_t(n);
    }
    return true;
}

std::string JoinPath(std::string_view directory, std::string_view name)
{
    std::string path(directory);
    if (!path.empty() && path.back() != '/')
        path += '/';
    path += name;
    return path;
}

HRESULT ReadFilePrefix(const std::string& path, size_t maxBytes, std::string& bytes, int64_t* writeTime, bool* opened)
{
    bytes.clear();
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (opened)
        *opened = fd >= 0;
    if (fd < 0)
        return HResultFromErrno();
    struct stat st {};
    const bool known = ::fstat(fd, &st) == 0;
    if (writeTime && known)
        *writeTime = ToNanoseconds(st.st_mtim);
    // Grows with what the file holds rather than with the limit, which may be far larger.
    const size_t expected = known && st.st_size > 0 ? size_t(st.st_size) : 0;
    constexpr size_t kStepBytes = 64 * 1024;
    size_t got = 0;
    while (got < maxBytes) {
        const size_t want = std::min(maxBytes - got, std::max(expected > got ? expected - got : 0, kStepBytes));
        bytes.resize(got + want);
        const ssize_t n = ::read(fd, bytes.data() + got, want);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const HRESULT hr = HResultFromErrno();
            ::close(fd);
            bytes.clear();
            return hr;
        }
        if (n == 0)
            break;
        got += size_t(n);
    }
    bytes.resize(got);
    ::close(fd);
    return 0;
}

namespace {

/**
 * Creates the temporary file a replacement of `path` writes: a name of its own,
 * "<path>.<pid>-<n>.tmp", in the file's folder so that the rename stays atomic; two writers of one
 * name never share an inode, and the file ends up whole from one of them. The descriptor, or -1
 * with errno set.
 */
int CreateReplacementFile(const std::string& path, unsigned mode, std::string& temporary)
{
    static std::atomic<uint64_t> writes{0};
    constexpr int kNameAttempts = 100;
    int fd = -1;
    for (int attempt = 0; attempt < kNameAttempts && fd < 0; ++attempt) {
        // One left behind by a process that died may hold the name: the next one is tried.
        temporary = path + "." + std::to_string(::getpid()) + "-" + std::to_string(writes.fetch_add(1)) + ".tmp";
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && errno != EEXIST)
            break;
    }
    return fd;
}

/** WriteFileReplacing, the new file created with `mode` and, when `exactMode`, set to it past the umask. */
WriteResult ReplaceFile(const std::string& path, std::string_view bytes, unsigned mode, bool exactMode)
{
    std::string temporary;
    const int fd = CreateReplacementFile(path, mode, temporary);
    if (fd < 0)
        return WriteResult::CannotCreate;
    // The mode is set before any byte is in the file.
    int error = 0;
    if ((exactMode && ::fchmod(fd, mode) != 0) || !WriteAllToDescriptor(fd, bytes) || ::fsync(fd) != 0)
        error = errno ? errno : EIO;
    if (::close(fd) != 0 && error == 0)
        error = errno;
    if (error == 0 && ::rename(temporary.c_str(), path.c_str()) != 0)
        error = errno;
    if (error == 0)
        return WriteResult::Written;
    // The caller reports the failure's errno, not the clean-up's.
    ::unlink(temporary.c_str());
    errno = error;
    return WriteResult::WriteFailed;
}

/** The writer's process ID in a name CreateReplacementFile gives, "<name>.<pid>-<n>.tmp"; 0 for any other name. */
pid_t ReplacementFileWriter(const std::string& name)
{
    // The numbers as std::to_string writes them, after a name of the replaced file's own.
    static const std::regex pattern(R"(.+\.([1-9][0-9]{0,9})-(0|[1-9][0-9]{0,19})\.tmp)");
    std::smatch match;
    if (!std::regex_match(name, match, pattern))
        return 0;
    const uint64_t pid = std::stoull(match[1].str());
    return pid <= uint64_t(INT32_MAX) ? pid_t(pid) : 0;
}

} // namespace

WriteResult WriteFileReplacing(const std::string& path, std::string_view bytes)
{
    return ReplaceFile(path, bytes, 0644, false);
}

WriteResult WriteFileReplacing(const std::string& path, std::string_view bytes, unsigned mode)
{
    return ReplaceFile(path, bytes, mode, true);
}

int CopyFileReplacing(const std::string& source, const std::string& target, unsigned mode)
{
    constexpr size_t kMaxCopyBytes = 64u * 1024u * 1024u;
    std::string bytes;
    if (const HRESULT hr = ReadFilePrefix(source, kMaxCopyBytes, bytes); hr != 0)
        return (uint32_t(hr) & 0xFFFFu) != 0 ? int(uint32_t(hr) & 0xFFFFu) : EIO;
    if (WriteFileReplacing(target, bytes, mode) == WriteResult::Written)
        return 0;
    return errno ? errno : EIO;
}

int RemoveDeadWritersReplacementFiles(const std::string& folder)
{
    int removed = 0;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code statusError;
        const pid_t writer = ReplacementFileWriter(it->path().filename().string());
        // A writer that still runs as a process of ours may yet rename its file; another process
        // with the pid (of another user) never wrote it.
        if (writer == 0 || it->symlink_status(statusError).type() != std::filesystem::file_type::regular ||
            ::kill(writer, 0) == 0)
            continue;
        std::error_code removeError;
        removed += std::filesystem::remove(it->path(), removeError) ? 1 : 0;
    }
    return removed;
}

int SetFileMode(const std::string& path, unsigned mode)
{
    return ::chmod(path.c_str(), mode) == 0 ? 0 : errno;
}

bool GetFileWriteTime(const std::string& path, int64_t& writeTime)
{
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return false;
    writeTime = ToNanoseconds(st.st_mtim);
    return true;
}

bool GetFileStamp(const std::string& path, FileStamp& stamp)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && StampOfRegularFile(st, stamp);
}

int OpenRegularFile(const std::string& path, FileStamp& stamp)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return -1;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !StampOfRegularFile(st, stamp)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool CreateDirectories(const std::string& path)
{
    std::error_code ec;
    std::filesystem::create_directories(path, ec);
    return std::filesystem::is_directory(path, ec);
}

bool GetOpenFileSize(int fd, uint64_t& size)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return false;
    size = static_cast<uint64_t>(st.st_size);
    return true;
}

int64_t ReadFileAt(int fd, uint64_t offset, void* buffer, size_t count)
{
    size_t done = 0;
    while (done < count) {
        const ssize_t n = ::pread(fd, static_cast<char*>(buffer) + done, count - done, static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

void CloseFileDescriptor(int fd)
{
    if (fd >= 0)
        ::close(fd);
}

std::vector<std::string> ListPlainFiles(const std::string& folder)
{
    std::vector<std::string> names;
    std::error_code ec;
    std::filesystem::directory_iterator it(folder, ec);
    for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
        std::error_code statusError;
        if (it->is_regular_file(statusError))
            names.push_back(it->path().filename().string());
    }
    return names;
}
