/*
 * Answers free-space queries through statvfs unless another source is installed in the atomic
 * pointer. That pointer owns nothing: an installed source must outlive every use of the references
 * handed out.
 */
#include "platform/diskspace.h"

#include <atomic>
#include <cerrno>
#include <sys/statvfs.h>

namespace {

class CStatvfsDiskSpaceSource : public IDiskSpaceSource {
public:
    int GetFreeBytes(const std::string& path, uint64_t& bytes) override
    {
        struct statvfs st {};
        // An empty path means the current directory; on failure bytes keeps its old value.
        if (::statvfs(path.empty() ? "." : path.c_str(), &st) != 0)
            return errno ? errno : EIO;
        // Blocks free to unprivileged users: what the program can still write.
        bytes = uint64_t(st.f_bavail) * uint64_t(st.f_frsize);
        return 0;
    }
};

CStatvfsDiskSpaceSource g_systemSource;
std::atomic<IDiskSpaceSource*> g_source{nullptr};

} // namespace

IDiskSpaceSource& DiskSpaceSource()
{
    IDiskSpaceSource* source = g_source.load(std::memory_order_acquire);
    return source ? *source : g_systemSource;
}

void SetDiskSpaceSource(IDiskSpaceSource* source)
{
    g_source.store(source, std::memory_order_release);
}
