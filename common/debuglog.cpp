/*
 * Carries each finished diagnostic line to its outputs. OutputDebugText cuts the line, then hands
 * it either to the calling thread's sink or to the debug-log file and the debugger channel. The
 * file is reached through an atomic function pointer that opening installs and closing clears, so
 * printing takes no lock while no file is open; the mutex guards the file object itself.
 */
#include "common/debuglog.h"

#include "common/activitylogfile.h"
#include "common/deferreddebuglines.h"
#include "platform/debugchannel.h"
#include "platform/text.h"

#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>

namespace {

using FileWriter = void (*)(std::string_view line);

std::atomic<FileWriter> g_fileWriter{nullptr};
std::mutex g_fileMutex;
CActivityLogFile g_debugLogFile;
// Not owned: the sink must outlive its installation, which CScopedDebugLineSink bounds by a scope.
thread_local CDebugLineSink* t_lineSink = nullptr;

constexpr size_t kMaxLineBytes = kDebugLineChars * 4;
// Prefix "MM/DD/YYYY hh:mm:ss.mmm - " and the final CR LF around the longest line.
constexpr size_t kFileLineUnits = 40 + kDebugLineChars * 2 + 2;

} // namespace

void OutputDebugText(std::string_view line)
{
    line = line.substr(0, Utf8PrefixBytes(line, kDebugLineChars));
    // A sink replaces both outputs. Lines kept by CDeferredDebugLines come back through here when
    // flushed, so their file timestamp is that of the flush.
    if (t_lineSink) {
        t_lineSink->TakeLine(line);
        return;
    }
    if (FileWriter writer = g_fileWriter.load(std::memory_order_acquire))
        writer(line);
    char buffer[kMaxLineBytes + 1];
    std::memcpy(buffer, line.data(), line.size());
    size_t size = line.size();
    // A line of the full 999 characters has no room left for its newline.
    if (Utf8PrefixBytes(line, kDebugLineChars - 1) == line.size())
        buffer[size++] = '\n';
    WriteDebugChannel(std::string_view(buffer, size));
}

void SetThreadDebugLineSink(CDebugLineSink* sink)
{
    t_lineSink = sink;
}

CDebugLineSink* GetThreadDebugLineSink()
{
    return t_lineSink;
}

void WriteDebugLogLine(std::string_view line)
{
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    tm local{};
    localtime_r(&now.tv_sec, &local);
    char prefix[48];
    const int prefixLength = std::snprintf(prefix, sizeof prefix, "%02d/%02d/%02d %02d:%02d:%02d.%03d - ",
                                           local.tm_mon + 1, local.tm_mday, local.tm_year + 1900, local.tm_hour,
                                           local.tm_min, local.tm_sec, int(now.tv_nsec / 1000000));
    char16_t units[kFileLineUnits];
    // Both conversions leave two units free, so the CR LF fits even after a line that fills the
    // buffer.
    size_t n = Utf8ToUtf16(std::string_view(prefix, size_t(prefixLength)), units, kFileLineUnits - 2);
    n += Utf8ToUtf16(line, units + n, kFileLineUnits - 2 - n);
    units[n++] = u'\r';
    units[n++] = u'\n';
    // The line is complete before the lock is taken, which keeps the lock short; threads racing
    // here may append slightly out of timestamp order.
    std::lock_guard<std::mutex> lock(g_fileMutex);
    g_debugLogFile.Write(units, n * sizeof(char16_t));
}

HRESULT OpenDebugLogFile(const std::string& directory)
{
    std::lock_guard<std::mutex> lock(g_fileMutex);
    const HRESULT hr = g_debugLogFile.Create(directory, "Debug_Log");
    if (hr == 0)
        g_fileWriter.store(&WriteDebugLogLine, std::memory_order_release);
    return hr;
}

void CloseDebugLogFile()
{
    // Cleared before the lock, so new lines skip the file while Close waits for a write in
    // progress.
    g_fileWriter.store(nullptr, std::memory_order_release);
    std::lock_guard<std::mutex> lock(g_fileMutex);
    g_debugLogFile.Close();
}

std::string GetDebugLogFileName()
{
    std::lock_guard<std::mutex> lock(g_fileMutex);
    return g_debugLogFile.GetFileName();
}
