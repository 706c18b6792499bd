#pragma once
// How the record editors load: the DEFAULT record first, so that the markers compare with the
// server's current DEFAULT, then the client's, each request on a ticket of its own that only the
// reply for its index answers. A reply that does not come in time ends the loading with a message.

#include "pemberly/shell/consoleprompts.h"
#include "pemberly/shell/serverconnection.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

class CRecordPairLoader {
public:
    static constexpr uint32_t kReplyTimeoutMs = 10000;
    enum class Step { Waiting, Loaded, Failed };

    /** `client` -1: the DEFAULT is the only record. */
    CRecordPairLoader(CServerConnection& connection, IConsolePrompts& prompts, uint16_t requestId, uint16_t replyId,
                      int defaultIndex, int client);

    /** Sends the requests in turn and takes their replies; Loaded once, then Loaded on every later call. */
    Step Tick();
    const std::vector<uint8_t>& DefaultRecord() const { return m_default; }
    /** The client's record; the DEFAULT's when the DEFAULT is edited. */
    const std::vector<uint8_t>& ClientRecord() const { return m_client == -1 ? m_default : m_record; }

private:
    Ticket RequestRecord(int index);
    bool TakeReply(std::vector<uint8_t>& into);

    CServerConnection& m_connection;
    IConsolePrompts& m_prompts;
    uint16_t m_requestId;
    uint16_t m_replyId;
    int m_defaultIndex;
    int m_client;
    int m_state = 0;
    Ticket m_ticket = 0;
    std::vector<uint8_t> m_default;
    std::vector<uint8_t> m_record;
};

/** Copies a reply into a record, zero-filled past the bytes received. */
template <typename Record>
void CopyReply(Record& record, const std::vector<uint8_t>& bytes)
{
    std::vector<uint8_t> image(sizeof record, 0);
    std::copy(bytes.begin(), bytes.begin() + std::min(bytes.size(), image.size()), image.begin());
    std::memcpy(&record, image.data(), sizeof record);
}
