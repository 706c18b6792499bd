#include "platform/filesystem.h"

#include "platform/files.h"

#include <cerrno>
#include <fcntl.h>
#include <string_view>
#include <sys/stat.h>
#include <unistd.h>

namespace {

int LastError()
{
    return errno != 0 ? errno : EIO;
}

int OpenNew(const std::string& path, unsigned mode)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

/** Copies the whole content of one descriptor to another. */
int CopyContent(int from, int to)
{
    char chunk[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(from, chunk, sizeof chunk);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return LastError();
        if (n == 0)
            return 0;
        if (!WriteAllToDescriptor(to, std::string_view(chunk, size_t(n))))
            return LastError();
    }
}

std::string DirectoryOf(const std::string& path)
{
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

/** Makes a new or renamed entry of the file's directory durable. */
void SyncDirectoryOf(const std::string& path)
{
    const int directory = ::open(DirectoryOf(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (directory >= 0) {
        ::fsync(directory);
        ::close(directory);
    }
}

} // namespace

int CPosixFileSystem::CreateNewFile(const std::string& path, unsigned mode, int& handle)
{
    handle = -1;
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return LastError();
    const int fd = OpenNew(path, mode);
    if (fd < 0)
        return LastError();
    handle = fd;
    return 0;
}

int CPosixFileSystem::WriteFile(int handle, const void* bytes, size_t count)
{
    return WriteAllToDescriptor(handle, std::string_view(static_cast<const char*>(bytes), count)) ? 0 : LastError();
}

int CPosixFileSystem::FlushFile(int handle)
{
    return ::fsync(handle) == 0 ? 0 : LastError();
}

int CPosixFileSystem::CloseFile(int handle)
{
    return ::close(handle) == 0 ? 0 : LastError();
}

int CPosixFileSystem::CopyToNewFile(const std::string& from, const std::string& to, unsigned mode)
{
    const int source = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (source < 0)
        return LastError();
    // Written under a temporary name and linked to its own once whole: a crash midway leaves no
    // truncated copy under the name, which would keep the next copy of that name from being made.
    // A temporary left by such a crash is ours to replace.
    const std::string partial = to + ".part";
    ::unlink(partial.c_str());
    const int target = OpenNew(partial, mode);
    if (target < 0) {
        const int error = LastError();
        ::close(source);
        return error;
    }
    int error = CopyContent(source, target);
    if (error == 0 && ::fsync(target) != 0)
        error = LastError();
    if (::close(target) != 0 && error == 0)
        error = LastError();
    ::close(source);
    // link() never replaces an existing name: the copy stays a new file.
    if (error == 0 && ::link(partial.c_str(), to.c_str()) != 0)
        error = LastError();
    ::unlink(partial.c_str());
    if (error == 0)
        SyncDirectoryOf(to);
    return error;
}

int CPosixFileSystem::ReplaceFile(const std::string& from, const std::string& to)
{
    if (::rename(from.c_str(), to.c_str()) != 0)
        return LastError();
    // The rename itself lives in the directory; a failure to flush it is not a failed replace.
    SyncDirectoryOf(to);
    return 0;
}

int CPosixFileSystem::RemoveFile(const std::string& path)
{
    return ::unlink(path.c_str()) == 0 ? 0 : LastError();
}

IFileSystem& GetPosixFileSystem()
{
    static CPosixFileSystem fileSystem;
    return fileSystem;
}
