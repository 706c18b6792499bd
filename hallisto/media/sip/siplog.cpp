/*
 * Appends time-stamped lines to one file, which is opened, written and closed under a single lock.
 * Write and WriteLimited filter by level and format the text; WriteLine then cleans and stamps it
 * and flushes it line by line. Before a successful Open and after Close, lines are dropped
 * silently.
 */
#include "hallisto/media/sip/siplog.h"

#include "common/activitylogfile.h"
#include "hallisto/core/mainwindow.h"

#include <chrono>
#include <ctime>

CSipLog::~CSipLog()
{
    Close();
}

bool CSipLog::Open(const std::string& path, Level level)
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_file)
        std::fclose(m_file);
    // A failed open leaves m_file null, so WriteLine drops its lines instead of using the file
    // closed above.
    m_file = std::fopen(path.c_str(), "a");
    m_level = level;
    return m_file != nullptr;
}

void CSipLog::Close()
{
    std::lock_guard<std::mutex> lock(m_lock);
    if (m_file)
        std::fclose(m_file);
    m_file = nullptr;
}

bool CSipLog::ParseLevel(std::string_view text, Level& level)
{
    static constexpr std::string_view kNames[] = {"ERR", "WARNING", "INFO", "DEBUG"};
    // The names stand in the order of the enum, so the index is the level. On false `level` keeps
    // its value.
    for (int i = 0; i < 4; ++i) {
        if (text == kNames[i]) {
            level = Level(i);
            return true;
        }
    }
    return false;
}

void CSipLog::WriteLine(Level level, std::string_view text)
{
    static constexpr const char* kNames[] = {"ERR", "WARNING", "INFO", "DEBUG"};
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const int ms = int(std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000);
    std::tm local{};
    localtime_r(&seconds, &local);
    std::string printable(text);
    for (char& c : printable)
        if (uint8_t(c) < 0x20 || c == 0x7F)
            c = '?';
    std::lock_guard<std::mutex> lock(m_lock);
    // The disk-space guard of the other logs stops this one too; what it writes counts toward the
    // guard's next measure of the disk.
    if (!m_file || !IsFileLogging())
        return;
    const int written = std::fprintf(m_file, "%04d-%02d-%02d %02d:%02d:%02d.%03d | %-7s | %.*s\n", local.tm_year + 1900, local.tm_mon + 1,
                 local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, ms, kNames[level], int(printable.size()),
                 printable.data());
    std::fflush(m_file);
    if (written > 0)
        CountLogBytesWritten(size_t(written));
}
