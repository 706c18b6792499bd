#pragma once
// The registrar and proxy's own log file ("SIP Logs/SIP_Log_....txt"): one line per event at or
// below the level it was started with. Never given a password or a digest response; control
// characters of peer text are written as '?'. Nothing is written while the disk-space guard has
// stopped the server's log files.

#include "common/lograte.h"
#include "platform/format.h"

#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>

class CSipLog {
public:
    enum Level { LEVEL_ERR = 0, LEVEL_WARNING = 1, LEVEL_INFO = 2, LEVEL_DEBUG = 3 };

    ~CSipLog();
    /** Opens (appends to) the file; false when it cannot be opened, and nothing is logged. */
    bool Open(const std::string& path, Level level);
    void Close();
    bool Passes(Level level) const { return level <= m_level; }

    template <typename... Args>
    void Write(Level level, const char* format, const Args&... args)
    {
        if (!Passes(level))
            return;
        fmt::basic_memory_buffer<char, 512> buffer;
        FormatInto(buffer, format, args...);
        WriteLine(level, std::string_view(buffer.data(), buffer.size()));
    }

    /** A line a peer can provoke: at most one per interval of `rate`, telling how many were held back. */
    template <typename... Args>
    void WriteLimited(CLogRate& rate, Level level, const char* format, const Args&... args)
    {
        uint32_t heldBack = 0;
        if (!Passes(level) || !rate.Allow(heldBack))
            return;
        fmt::basic_memory_buffer<char, 512> buffer;
        FormatInto(buffer, format, args...);
        if (heldBack)
            FormatInto(buffer, " (%u similar lines held back)", heldBack);
        WriteLine(level, std::string_view(buffer.data(), buffer.size()));
    }

    /** "ERR", "WARNING", "INFO" or "DEBUG"; false for another text. */
    static bool ParseLevel(std::string_view text, Level& level);

private:
    void WriteLine(Level level, std::string_view text);

    std::mutex m_lock;
    std::FILE* m_file = nullptr;
    Level m_level = LEVEL_ERR;
};
