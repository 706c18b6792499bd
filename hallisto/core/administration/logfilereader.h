#pragma once
// A console's live view of one of the server's logs: the newest chunk first, then whatever was
// appended since, and when nothing new has come, successively older chunks down to the file's
// start. Each reply carries the chunk's file offset so that the console can place it.

#include <cstdint>
#include <string>
#include <vector>

class CLogFileReader {
public:
    /** `logName` names the log in the error texts ("Activity Log", "Debug Log"). */
    explicit CLogFileReader(std::string logName) : m_logName(std::move(logName)) {}
    ~CLogFileReader() { Close(); }
    CLogFileReader(const CLogFileReader&) = delete;
    CLogFileReader& operator=(const CLogFileReader&) = delete;

    /**
     * The payload of the next reply: the chunk form (i64 offset, at most 4990 bytes of the file,
     * u16 0), or the error form (UTF-16 text and terminator), after which the file is closed and
     * the next call opens it again. `path` is read when the file is not open.
     */
    std::vector<uint8_t> ReadNextChunk(const std::string& path);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }

private:
    /** First byte after the byte-order mark. */
    static constexpr uint64_t kTextStart = 2;

    std::vector<uint8_t> Open(const std::string& path);
    std::vector<uint8_t> Chunk(uint64_t start, uint64_t count);
    /** Closes the file and builds the error form of "<prefix> <log name> <suffix>". */
    std::vector<uint8_t> Error(const char* prefix, const char* suffix);

    std::string m_logName;
    int m_fd = -1;
    uint64_t m_sizeMark = 0;
    uint64_t m_backPosition = 0;
};
