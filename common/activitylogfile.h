#pragma once
// UTF-16LE log files named after a base name and the local time of their creation.

#include "platform/hresult.h"

#include <cstddef>
#include <cstdint>
#include <string>

class CActivityLogFile {
public:
    CActivityLogFile() = default;
    ~CActivityLogFile() { Close(); }
    CActivityLogFile(const CActivityLogFile&) = delete;
    CActivityLogFile& operator=(const CActivityLogFile&) = delete;

    /**
     * Opens "<directory>/<base>_YY..-MM-DD_hh-mm.txt" for writing. A file of the same name from
     * earlier in the same minute is kept and appended to; a new file starts with FF FE.
     */
    HRESULT Create(const std::string& directory, const std::string& baseName);
    /** Appends bytes; nothing happens while the file is closed. */
    HRESULT Write(const void* bytes, size_t count);
    void Close();
    bool IsOpen() const { return m_fd >= 0; }
    const std::string& GetFileName() const { return m_path; }

private:
    std::string m_path;
    int m_fd = -1;
};

/**
 * The disk-space guard's event: `wake` runs on the writing thread each time the log files together
 * have written another `stepBytes` (0 or a null wake: none). It must not wait on anything.
 */
void SetLogWriteStepWake(uint64_t stepBytes, void (*wake)());

/** Bytes another log file of the server wrote (the SIP log): they count toward the guard's step. */
void CountLogBytesWritten(size_t count);

/** "<directory>/<name>_<year>-MM-DD_hh-mm.txt" in local time. */
std::string MakeTimestampedFileName(const std::string& directory, const std::string& name);

/** Opens an existing log for reading while others may still write it; returns 0 and the descriptor. */
HRESULT OpenActivityLogForReading(const std::string& path, int& fd);
