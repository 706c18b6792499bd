/*
 * Hands out a log file chunk by chunk, one per call, working outwards from the first chunk sent.
 * m_sizeMark is the end of what has been delivered and m_backPosition its beginning: appended text
 * moves the first up, older text moves the second down. An error closes the file, and the next
 * call goes through Open, which sets both again.
 */
#include "hallisto/core/administration/logfilereader.h"

#include "common/activitylogfile.h"
#include "common/administrationmessages.h"
#include "platform/files.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>

std::vector<uint8_t> CLogFileReader::ReadNextChunk(const std::string& path)
{
    if (m_fd < 0)
        return Open(path);
    uint64_t size = 0;
    if (!GetOpenFileSize(m_fd, size))
        return Error("Error accessing previously opened", "file length");
    // New text goes before older text. If the mark is 10000 and the file has 16000 bytes, this
    // call sends 4990 from 10000 and the next 1010 from 14990.
    if (size > m_sizeMark) {
        const uint64_t start = m_sizeMark;
        const uint64_t count = std::min<uint64_t>(kLogChunkBytes, size - m_sizeMark);
        m_sizeMark += count;
        return Chunk(start, count);
    }
    // All older text has been sent: an empty chunk answers until the file grows.
    if (m_backPosition <= kTextStart)
        return Chunk(kTextStart, 0);
    // Stops at the start of the text: from 5000 a step of 4990 leads to 10, and the next takes the
    // remaining 8 bytes down to 2.
    const uint64_t count = std::min<uint64_t>(kLogChunkBytes, m_backPosition - kTextStart);
    m_backPosition -= count;
    return Chunk(m_backPosition, count);
}

std::vector<uint8_t> CLogFileReader::Open(const std::string& path)
{
    if (path.empty() || OpenActivityLogForReading(path, m_fd) != 0) {
        m_fd = -1;
        return Error("Error accessing", "file");
    }
    if (!GetOpenFileSize(m_fd, m_sizeMark))
        return Error("Error accessing", "file length");
    // The sum stands on the left side's limit because subtracting from a short file's unsigned
    // size would wrap round. A file of 10000 bytes starts at 5010.
    const uint64_t start = m_sizeMark > kTextStart + kLogChunkBytes ? m_sizeMark - kLogChunkBytes : kTextStart;
    m_backPosition = start;
    // A file shorter than its byte-order mark gives a count of 0, not a wrapped difference.
    return Chunk(start, m_sizeMark > start ? m_sizeMark - start : 0);
}

std::vector<uint8_t> CLogFileReader::Chunk(uint64_t start, uint64_t count)
{
    std::vector<uint8_t> reply(sizeof(AdminLogChunkHead) + count + 2, 0);
    const int64_t offset = static_cast<int64_t>(start);
    std::memcpy(reply.data(), &offset, sizeof offset);
    const int64_t read = count ? ReadFileAt(m_fd, start, reply.data() + sizeof offset, count) : 0;
    if (read < 0)
        return Error("Error positioning", "file");
    // A file cut meanwhile gives fewer bytes: the reply ends where the text does.
    reply.resize(sizeof offset + static_cast<size_t>(read) + 2);
    // The terminator is set again at its final position, which after a short read lies where file
    // bytes were expected.
    reply[reply.size() - 2] = reply[reply.size() - 1] = 0;
    return reply;
}

std::vector<uint8_t> CLogFileReader::Error(const char* prefix, const char* suffix)
{
    Close();
    const std::u16string text = Utf8ToUtf16(std::string(prefix) + " " + m_logName + " " + suffix);
    std::vector<uint8_t> reply(2 * text.size() + 2, 0);
    std::memcpy(reply.data(), text.data(), 2 * text.size());
    return reply;
}

void CLogFileReader::Close()
{
    CloseFileDescriptor(m_fd);
    m_fd = -1;
}
