#pragma once
// One timed command file: a time and commands that change blocked listens, forced listens and
// party-line memberships. Read for the list (its header and a check of every command), then
// executed one command at a time, each a read-modify-write over a ticket of its own: the request,
// the server's current setting, the update.

#include "pemberly/shell/commandfilesystem.h"
#include "pemberly/shell/consoleconfiguration.h"
#include "pemberly/shell/serverconnection.h"

#include <cstdint>
#include <string>
#include <vector>

class CCommandFile {
public:
    /** Bytes of a file that are read; a longer file is invalid and is neither run nor deleted. */
    static constexpr size_t kMaxFileBytes = 20000;
    static constexpr int kMaxMembershipEntries = 1000;

    CCommandFile(std::string name, int64_t writeTime) : m_name(std::move(name)), m_writeTime(writeTime) {}
    ~CCommandFile();
    CCommandFile(const CCommandFile&) = delete;
    CCommandFile& operator=(const CCommandFile&) = delete;

    /**
     * Takes the file's bytes (UTF-16LE with byte-order mark, else 8-bit text) and reads its header
     * and checks its commands; execution starts again from the top. A file without a time that
     * converts is invalid.
     */
    void ParseCommandFile(const std::string& bytes, const LocalTime& now, const ConsoleConfiguration& mirror);
    /**
     * One step of execution: applies an arrived reply, then sends the next command's request.
     * True while a reply is awaited; otherwise `finished` tells whether the last command was
     * applied (false: the file turned invalid).
     */
    bool Execute(CServerConnection& connection, bool& finished);

    const std::string& Name() const { return m_name; }
    int64_t WriteTime() const { return m_writeTime; }
    void SetWriteTime(int64_t writeTime) { m_writeTime = writeTime; }
    const std::string& Description() const { return m_description; }
    bool IsValid() const { return m_valid && m_timeSet; }
    bool IsStarted() const { return m_started; }
    bool IsWaiting() const { return m_waiting; }
    const LocalTime& ProcessingTime() const { return m_time; }
    int64_t ProcessingSeconds() const { return m_timeSet ? CalendarSeconds(m_time) : INT64_MAX; }
    /** Finished, but the file could not be deleted: listed, never run again. */
    bool IsCompleted() const { return m_completed; }
    void SetCompleted() { m_completed = true; }
    /** "Pending", "Processing", "Format or ID error" or "Completed, not deleted". */
    std::string StatusText() const;

private:
    enum Kind { BLOCKED_CLEAR, BLOCKED_SET, FORCED_CLEAR, FORCED_SET, PARTY_ADD, PARTY_REMOVE };
    struct Command {
        Kind kind = BLOCKED_CLEAR;
        int client = -1;   // listener or member
        int talker = -1;
        int partyLine = -1;
        int partyLineLabel = -1;
        uint8_t type = 0;  // membership: 1 talk, 2 listen, 3 both
    };
    enum class LineResult { None, Command, Malformed };

    LineResult ParseLine(const std::string& line, bool execute, const LocalTime& now,
                         const ConsoleConfiguration& mirror, Command& command);
    void SetRelativeTime(const std::string& value, const LocalTime& now);
    void SetAbsoluteTime(const std::string& value, const LocalTime& now);
    bool SendRequest(CServerConnection& connection);
    void ApplyReply(CServerConnection& connection, const TicketReply& reply);
    void ReleaseExchange(CServerConnection& connection);
    void Log(const std::string& text) const;

    std::string m_name;
    int64_t m_writeTime;
    std::string m_description;
    int m_version = 1;
    LocalTime m_time;
    bool m_timeSet = false;
    bool m_valid = true;
    bool m_started = false;
    bool m_waiting = false;
    bool m_completed = false;
    std::vector<std::string> m_lines;
    size_t m_next = 0;
    size_t m_pendingLine = 0;
    Command m_pending;
    Ticket m_ticket = 0;
    CServerConnection* m_exchangeHolder = nullptr;
};

/** The text of a command file's bytes: UTF-16LE after its byte-order mark, else 8-bit text read as Latin-1. */
std::u16string CommandFileText(const std::string& bytes);
