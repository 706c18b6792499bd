/*
 * Names log files after the local time to the minute, opens them for appending or reading, and
 * keeps one running total of the log bytes of the process. Create opens the file and puts its
 * first two bytes in through Write, so they count like any other output. Write reports to
 * CountLogBytesWritten, which runs the hook set by SetLogWriteStepWake when the total passes a
 * multiple of the step.
 */
#include "common/activitylogfile.h"

#include "common/debuglog.h"
#include "common/wakehook.h"
#include "platform/files.h"
#include "platform/format.h"

#include <atomic>
#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxPathChars = 260;

std::atomic<uint64_t> g_writtenBytes{0};
std::atomic<uint64_t> g_writeStepBytes{0};
CWakeHook<> g_writeStepWake;


std::string TimestampedName(const char* format, const std::string& directory, const std::string& name)
{
    const time_t now = time(nullptr);
    tm local{};
    localtime_r(&now, &local);
    std::string path = FormatText(format, directory, name, local.tm_year + 1900, local.tm_mon + 1, local.tm_mday,
                                  local.tm_hour, local.tm_min);
    // A path of 260 or more characters is cut to 259, losing its end first: the .txt, then the
    // time.
    if (path.size() >= kMaxPathChars)
        path.resize(kMaxPathChars - 1);
    return path;
}

// Directories are given with or without their final separator.
std::string DirectoryPrefix(const std::string& directory)
{
    // Only one separator goes: "/logs/" becomes "/logs", and "/" becomes empty, so that the
    // format's own slash makes the root again.
    return directory.empty() || directory.back() != '/' ? directory : directory.substr(0, directory.size() - 1);
}

} // namespace

HRESULT CActivityLogFile::Create(const std::string& directory, const std::string& baseName)
{
    Close();
    m_path = TimestampedName("%s/%s_%02d-%02d-%02d_%02d-%02d.txt", DirectoryPrefix(directory), baseName);
    m_fd = ::open(m_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (m_fd < 0) {
        // Taken before DebugPrint, whose own calls could change errno.
        const HRESULT hr = HResultFromErrno();
        DebugPrint("ERROR:  Unable to create Activity Log file: %s (0x%x)", m_path, uint32_t(hr));
        return hr;
    }
    struct stat st {};
    // A file that already has content is being appended to, and a second mark would land in its
    // middle.
    if (::fstat(m_fd, &st) == 0 && st.st_size == 0) {
        static const unsigned char bom[2] = {0xFF, 0xFE};
        Write(bom, sizeof bom);
    }
    return 0;
}

HRESULT CActivityLogFile::Write(const void* bytes, size_t count)
{
    if (m_fd < 0)
        return 0;
    // O_APPEND makes each call one whole append, so lines of several writers never overlap.
    CountLogBytesWritten(count);
    const char* p = static_cast<const char*>(bytes);
    while (count > 0) {
        const ssize_t n = ::write(m_fd, p, count);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return HResultFromErrno();
        p += n;
        count -= size_t(n);
    }
    return 0;
}

void CActivityLogFile::Close()
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
}

void CountLogBytesWritten(size_t count)
{
    const uint64_t step = g_writeStepBytes.load(std::memory_order_relaxed);
    const uint64_t before = g_writtenBytes.fetch_add(count, std::memory_order_relaxed);
    // With a step of 1000, going from 900 to 1100 changes the quotient from 0 to 1 and wakes; 1100
    // to 1900 does not. One large write wakes once, however many steps it passes.
    if (step != 0 && before / step != (before + count) / step)
        g_writeStepWake();
}

void SetLogWriteStepWake(uint64_t stepBytes, void (*wake)())
{
    g_writeStepWake.Set(wake);
    // A null wake stores step 0, which also keeps the counter from dividing by zero.
    g_writeStepBytes.store(wake ? stepBytes : 0, std::memory_order_relaxed);
}

std::string MakeTimestampedFileName(const std::string& directory, const std::string& name)
{
    return TimestampedName("%s/%s_%d-%02d-%02d_%02d-%02d.txt", DirectoryPrefix(directory), name);
}

HRESULT OpenActivityLogForReading(const std::string& path, int& fd)
{
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0)
        return 0;
    const HRESULT hr = HResultFromErrno();
    DebugPrint("ERROR:  Unable to open Activity Log file: %s (0x%x)", path, uint32_t(hr));
    return hr;
}
