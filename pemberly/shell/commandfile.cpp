/*
 * Turns the bytes of a command file into lines, checks them, and later sends the changes they ask
 * for to the server. ParseCommandFile must come first: it fills m_lines and takes the description,
 * version and time. Execute, called repeatedly, then walks the same lines from m_next and parses
 * each one again with ParseLine, so names are resolved against the mirror as it is at that moment.
 * Between calls, m_pending, m_pendingLine, m_waiting and m_ticket hold the command under way.
 * SendRequest asks for the present setting, and ApplyReply edits the answer and sends it back
 * whole.
 */
#include "pemberly/shell/commandfile.h"

#include "common/debuglog.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <strings.h>

namespace {

// Limits the keyword, and separately the whole value after it, not single words: the six words of
// a PARTY_LINE command must fit in 100 characters together.
constexpr size_t kWordChars = 100;
constexpr size_t kLoginNameChars = 50;

std::vector<std::string> Words(const std::string& text)
{
    std::istringstream stream(text);
    std::vector<std::string> words;
    for (std::string word; stream >> word;)
        words.push_back(word);
    return words;
}

bool Same(const std::string& a, const char* b)
{
    return strcasecmp(a.c_str(), b) == 0;
}

// Accepts "_client.12_" or a login name and returns the client index, or -1. A word in the index
// form is settled there: if index 12 has no client label, the word is not tried as a login name.
int ParseClient(const std::string& word, const ConsoleConfiguration& mirror)
{
    short index = -1;
    char tail = 0;
    // The result 2 means that both the number and a character after it were read; "_client.12"
    // without the closing underscore gives 1 and goes on to the login names.
    if (std::sscanf(word.c_str(), "_client.%hd%c", &index, &tail) == 2 && tail == '_')
        return mirror.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, index) != -1 ? index : -1;
    if (word.size() > kLoginNameChars)
        return -1;
    int labelId = -1;
    // Starts from -1 and compares without regard to case; the first client label whose credentials
    // match decides.
    while (mirror.NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) != -1) {
        int client = -1;
        mirror.GetLabelObjectIndex(labelId, client);
        const LoginCredentials* credentials = mirror.GetCredentials(client);
        if (credentials && Same(credentials->loginName.ToUtf8(), word.c_str()))
            return client;
    }
    return -1;
}

int ParsePartyLine(const std::string& word, const ConsoleConfiguration& mirror)
{
    short index = -1;
    char tail = 0;
    if (std::sscanf(word.c_str(), "_pl.%hd%c", &index, &tail) == 2 && tail == '_' &&
        mirror.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, index) != -1)
        return index;
    return -1;
}

// The results work as bits, 1 for talk and 2 for listen, so both give 3. "TALK&LISTEN" must be
// written without blanks, because Words would otherwise split it and shift the words that follow.
int ParseListenMode(const std::string& word)
{
    if (Same(word, "TALK"))
        return 1;
    if (Same(word, "LISTEN"))
        return 2;
    if (Same(word, "TALK&LISTEN"))
        return 3;
    return -1;
}

// CR, LF and CR LF each end one line. "A\r\n\r\nB" gives "A", "" and "B": the check after each
// break steps over the LF of a pair, which would otherwise add another empty line. A break at the
// very end adds no line.
std::vector<std::string> SplitLines(const std::u16string& text)
{
    std::vector<std::string> lines;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find_first_of(u"\r\n", start);
        if (end == std::u16string::npos)
            end = text.size();
        lines.push_back(Utf16ToUtf8(text.substr(start, end - start)));
        start = end + 1;
        if (end < text.size() && text[end] == u'\r' && start < text.size() && text[start] == u'\n')
            ++start;
    }
    return lines;
}

} // namespace

std::u16string CommandFileText(const std::string& bytes)
{
    const size_t size = std::min(bytes.size(), CCommandFile::kMaxFileBytes);
    std::u16string text;
    if (size >= 2 && uint8_t(bytes[0]) == 0xFF && uint8_t(bytes[1]) == 0xFE) {
        // An odd last byte is dropped: 7 bytes with the mark leave 5, which make 2 characters.
        text.resize((size - 2) / 2);
        std::memcpy(text.data(), bytes.data() + 2, 2 * text.size());
    } else {
        text.reserve(size);
        for (size_t i = 0; i < size; ++i)
            text.push_back(char16_t(uint8_t(bytes[i])));   // Latin-1
    }
    // The text ends at the first zero character; what follows it is not parsed.
    if (const size_t zero = text.find(u'\0'); zero != std::u16string::npos)
        text.resize(zero);
    return text;
}

// A file destroyed while its membership request is open gives the hold back. The connection must
// therefore still exist at that point.
CCommandFile::~CCommandFile()
{
    if (m_exchangeHolder)
        ReleaseExchange(*m_exchangeHolder);
}

void CCommandFile::Log(const std::string& text) const
{
    DebugPrint("[Command Files]: '%s': %s", m_name, text);
}

void CCommandFile::ParseCommandFile(const std::string& bytes, const LocalTime& now, const ConsoleConfiguration& mirror)
{
    m_next = 0;
    m_description.clear();
    m_version = 1;
    // Starts out true and is only cleared while the lines are read, so one bad line is enough.
    // m_timeSet starts out false, which makes a file without a time line invalid.
    m_valid = true;
    m_timeSet = false;
    m_started = false;
    m_waiting = false;
    // A cut file would run its first commands and be deleted with the rest never sent.
    if (bytes.size() > kMaxFileBytes) {
        m_lines.clear();
        m_valid = false;
        Log(FormatText("longer than %d bytes: not run", int(kMaxFileBytes)));
        return;
    }
    m_lines = SplitLines(CommandFileText(bytes));
    // Receives the parsed commands but is not used here; this pass wants just the verdict. Parsing
    // goes on after a bad line, so the description and time are still picked up for display.
    Command command;
    for (const std::string& line : m_lines)
        if (ParseLine(line, false, now, mirror, command) == LineResult::Malformed)
            m_valid = false;
}

// Splits a line into keyword and value. None means there is nothing to run: a blank line, a ';'
// comment, a header line, or an unknown keyword or action. Malformed means a known command with
// missing words or an ID that does not resolve. With execute false the header lines also set the
// members.
CCommandFile::LineResult CCommandFile::ParseLine(const std::string& line, bool execute, const LocalTime& now,
                                                 const ConsoleConfiguration& mirror, Command& command)
{
    const size_t first = line.find_first_not_of(" \t");
    if (first == std::string::npos || line[first] == ';')
        return LineResult::None;
    // The std::min calls turn npos into the line's length. A keyword without a value then gives an
    // empty value, where substr would throw for a start past the end.
    const size_t keywordEnd = std::min(line.find_first_of(" \t", first), line.size());
    const std::string keyword = line.substr(first, std::min(keywordEnd - first, kWordChars));
    const size_t valueStart = std::min(line.find_first_not_of(" \t", keywordEnd), line.size());
    const std::string value = line.substr(valueStart, kWordChars);

    if (Same(keyword, "DESCRIPTION:") || Same(keyword, "FILE_VERSION:") || Same(keyword, "TIME_RELATIVE:") ||
        Same(keyword, "TIME_ABSOLUTE:")) {
        // Headers count in the checking pass alone. Reading them again while executing would move
        // a relative time, and Execute passes an empty time for now.
        if (execute)
            return LineResult::None;
        if (Same(keyword, "DESCRIPTION:"))
            m_description = value;
        else if (Same(keyword, "FILE_VERSION:")) {
            std::sscanf(value.c_str(), "%d", &m_version);
            // Version 1 is the one accepted. A file without this line passes too, since
            // ParseCommandFile presets 1.
            if (m_version != 1)
                m_valid = false;
        } else if (Same(keyword, "TIME_RELATIVE:"))
            SetRelativeTime(value, now);
        else
            SetAbsoluteTime(value, now);
        return LineResult::None;
    }
    const bool listen = Same(keyword, "BLOCKED_LISTEN:") || Same(keyword, "FORCED_LISTEN:");
    const bool party = Same(keyword, "PARTY_LINE:");
    if (!listen && !party)
        return LineResult::None;
    const std::vector<std::string> words = Words(value);
    if (words.empty())
        return LineResult::Malformed;
    // Clears what an earlier line left behind, as ParseCommandFile hands in the same object for
    // each line.
    command = {};
    if (listen) {
        const bool blocked = Same(keyword, "BLOCKED_LISTEN:");
        if (Same(words[0], "SET"))
            command.kind = blocked ? BLOCKED_SET : FORCED_SET;
        else if (Same(words[0], "CLEAR"))
            command.kind = blocked ? BLOCKED_CLEAR : FORCED_CLEAR;
        else
            return LineResult::None;
        // The listener is the second word and the talker the fourth. The third is not looked at
        // but must be there to keep the positions, as in "SET _client.3_ TO _client.12_".
        if (words.size() < 4)
            return LineResult::Malformed;
        command.client = ParseClient(words[1], mirror);
        command.talker = ParseClient(words[3], mirror);
        if (command.client < 0 || command.talker < 0)
            return LineResult::Malformed;
        return LineResult::Command;
    }
    if (Same(words[0], "ADD"))
        command.kind = PARTY_ADD;
    else if (Same(words[0], "REMOVE"))
        command.kind = PARTY_REMOVE;
    else
        return LineResult::None;
    // Mode, client and party line are words 2, 4 and 6, as in "ADD TALK FOR _client.3_ TO _pl.5_";
    // words 3 and 5 are fillers that are not checked.
    if (words.size() < 6)
        return LineResult::Malformed;
    const int type = ParseListenMode(words[1]);
    command.client = ParseClient(words[3], mirror);
    command.partyLine = ParsePartyLine(words[5], mirror);
    if (type < 0 || command.client < 0 || command.partyLine < 0)
        return LineResult::Malformed;
    command.type = uint8_t(type);
    // The server messages name the party line by its label, while the index is kept for the log.
    // ParsePartyLine has already found that this label exists.
    command.partyLineLabel = mirror.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, command.partyLine);
    return LineResult::Command;
}

// Adds the span to now: 01:45:00 is 6300 seconds, so 23:30:00 becomes 01:15:00 on the next day.
// All three numbers are required.
void CCommandFile::SetRelativeTime(const std::string& value, const LocalTime& now)
{
    short h = 0, m = 0, s = 0;
    if (std::sscanf(value.c_str(), "%hd:%hd:%hd", &h, &m, &s) != 3) {
        m_valid = false;
        return;
    }
    // Calendar arithmetic: any span lands on a real date, leap days included.
    m_time = CalendarTime(CalendarSeconds(now) + int64_t(h) * 3600 + int64_t(m) * 60 + s);
    m_timeSet = IsValidLocalTime(m_time);
    // A time line clears validity, never sets it: an earlier version or command error stands.
    if (!m_timeSet)
        m_valid = false;
    Log(FormatText("relative time %d:%d:%d: %04d-%02d-%02d %02d:%02d:%02d", h, m, s, m_time.year, m_time.month,
                   m_time.day, m_time.hour, m_time.minute, m_time.second));
}

// Reads a time and an optional date with the month first. "18:30:00" means today, and "18:30:00
// 12-24-2030" means that day.
void CCommandFile::SetAbsoluteTime(const std::string& value, const LocalTime& now)
{
    short h = 0, m = 0, s = 0, month = 0, day = 0, year = 0;
    const int read = std::sscanf(value.c_str(), "%hd:%hd:%hd %2hd-%2hd-%4hd", &h, &m, &s, &month, &day, &year);
    if (read < 3) {
        m_valid = false;
        return;
    }
    LocalTime time{year, month, day, h, m, s};
    // An incomplete date is dropped as a whole and replaced by today's, so no mix of typed and
    // current fields arises.
    if (read < 6) {
        time.year = now.year;
        time.month = now.month;
        time.day = now.day;
    }
    m_timeSet = IsValidLocalTime(time);
    if (!m_timeSet)
        m_valid = false;
    if (m_timeSet)
        m_time = time;
}

// Each call does one step and returns without blocking, so it must be called again while it
// returns true. A waiting command is dealt with first; the loop then looks for the next line to
// run.
bool CCommandFile::Execute(CServerConnection& connection, bool& finished)
{
    finished = false;
    m_started = true;
    if (m_waiting) {
        if (m_ticket == 0) {
            // The membership exchange was held by another window, or the login had ended: ask again.
            SendRequest(connection);
            return true;
        }
        TicketReply reply;
        switch (connection.Poll(m_ticket, &reply)) {
        case TicketStatus::Pending: return true;
        case TicketStatus::Answered:
            // ApplyReply reads m_pending, which stays untouched until the loop below picks another
            // command. The exchange is released after the update is sent, so the hold spans both
            // the read and the write.
            m_waiting = false;
            m_ticket = 0;
            ApplyReply(connection, reply);
            ReleaseExchange(connection);
            // ApplyReply clears m_valid when it refuses an ADD; the remaining lines are then not
            // run.
            if (!m_valid)
                return false;
            break;
        case TicketStatus::TimedOut:
        case TicketStatus::Unknown:
            // No reply (a lost login): the command runs again from its request.
            m_waiting = false;
            m_ticket = 0;
            ReleaseExchange(connection);
            m_next = m_pendingLine;
            break;
        }
    }
    const ConsoleConfiguration& mirror = connection.Mirror();
    while (m_next < m_lines.size()) {
        const size_t index = m_next++;
        Command command;
        const LineResult result = ParseLine(m_lines[index], true, LocalTime{}, mirror, command);
        if (result == LineResult::None)
            continue;
        // A line that passed the first check can fail here, for instance when its client has left
        // the mirror since. Commands already sent stay in force.
        if (result == LineResult::Malformed) {
            m_valid = false;
            return false;
        }
        uint8_t deviceType = 0;
        const int labelId = mirror.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, command.client);
        mirror.GetLabelDeviceType(labelId, deviceType);
        // Device types 10 to 49, both ends included, are skipped without an error. Listen commands
        // for the same devices still run.
        if ((command.kind == PARTY_ADD || command.kind == PARTY_REMOVE) && deviceType >= 10 && deviceType <= 49)
            continue; // a control panel's party lines are its own
        m_pending = command;
        m_pendingLine = index;
        m_waiting = true;
        m_ticket = 0;
        // The result can be ignored: on failure m_ticket stays 0 while m_waiting is true, and the
        // next Execute call sends the request again.
        SendRequest(connection);
        return true;
    }
    finished = true;
    return false;
}

// Sends the request for m_pending and returns false if no ticket was obtained. Party-line commands
// first need the connection's membership exchange, held under this object's address; listen
// commands do without it.
bool CCommandFile::SendRequest(CServerConnection& connection)
{
    const Command& c = m_pending;
    if (c.kind == PARTY_ADD || c.kind == PARTY_REMOVE) {
        if (!connection.HoldMembershipExchange(reinterpret_cast<uintptr_t>(this)))
            return false;
        m_exchangeHolder = &connection;
        m_ticket = connection.Request(ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST, uint16_t(c.partyLineLabel), {},
                                      ADMIN_PARTY_LINE_MEMBERSHIP_RESPONSE);
        Log(FormatText("ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST for party line %d (label %d)", c.partyLine, c.partyLineLabel));
    } else {
        const bool blocked = c.kind == BLOCKED_CLEAR || c.kind == BLOCKED_SET;
        m_ticket = connection.Request(blocked ? ADMIN_CLIENT_BLOCKING_SETTINGS_REQUEST : ADMIN_FORCED_LISTEN_REQUEST,
                                      uint16_t(c.client), {}, blocked ? ADMIN_BLOCKED_LISTEN_RESPONSE : ADMIN_FORCED_LISTEN_RESPONSE,
                                      int16_t(c.client));
        Log(FormatText("%s for client %d", blocked ? "ADMIN_CLIENT_BLOCKING_SETTINGS_REQUEST" : "ADMIN_FORCED_LISTEN_REQUEST",
                       c.client));
    }
    // Without a ticket no reply will come, so the hold is not kept while waiting for the next
    // attempt.
    if (m_ticket == 0)
        ReleaseExchange(connection);
    return m_ticket != 0;
}

void CCommandFile::ApplyReply(CServerConnection& connection, const TicketReply& reply)
{
    const Command& c = m_pending;
    if (c.kind != PARTY_ADD && c.kind != PARTY_REMOVE) {
        // One bit per talker. A short reply is filled up with zeros and a long one cut, so the
        // update has a fixed size.
        std::vector<uint8_t> set(kListenSetBytes, 0);
        std::memcpy(set.data(), reply.payload.data(), std::min(reply.payload.size(), set.size()));
        const bool on = c.kind == BLOCKED_SET || c.kind == FORCED_SET;
        // Talker 13 is bit 5 of byte 1, mask 0x20. The other bits go back as they came, which
        // keeps the settings for other talkers.
        const uint8_t bit = uint8_t(1u << (c.talker % 8));
        set[size_t(c.talker / 8)] = on ? set[size_t(c.talker / 8)] | bit : set[size_t(c.talker / 8)] & ~bit;
        const bool blocked = c.kind == BLOCKED_CLEAR || c.kind == BLOCKED_SET;
        const uint16_t update = blocked ? ADMIN_BLOCKED_LISTEN_UPDATE : ADMIN_FORCED_LISTEN_UPDATE;
        connection.Send(update, uint16_t(c.client), std::move(set));
        Log(FormatText("%s for client %d: talker %d %s", blocked ? "ADMIN_BLOCKED_LISTEN_UPDATE" : "ADMIN_FORCED_LISTEN_UPDATE",
                       c.client, c.talker, on ? "set" : "cleared"));
        return;
    }
    PartyLineMembershipHead head{};
    std::memcpy(&head, reply.payload.data(), std::min(reply.payload.size(), sizeof head));
    // Counts the whole entries that really follow the head. If the head says 5 but the payload
    // holds 3, 3 are taken, so the copy stays inside the payload.
    const size_t carried = (reply.payload.size() - std::min(reply.payload.size(), sizeof head)) / sizeof(PartyLineMembershipEntry);
    std::vector<PartyLineMembershipEntry> entries(std::min<size_t>(head.count, carried));
    std::memcpy(entries.data(), reply.payload.data() + sizeof head, entries.size() * sizeof(PartyLineMembershipEntry));
    // Client and mode must both match. A client listed with mode 1 is not found for mode 3, so ADD
    // gives it a second entry and REMOVE leaves the first alone.
    const auto found = std::find_if(entries.begin(), entries.end(), [&](const PartyLineMembershipEntry& entry) {
        return entry.client == c.client && entry.mode == c.type;
    });
    if (c.kind == PARTY_ADD) {
        // The entry is already there, so no update is sent and the command counts as done. REMOVE
        // of an entry that is not there ends the same way.
        if (found != entries.end())
            return;
        if (int(entries.size()) >= kMaxMembershipEntries) {
            Log("ADD refused: the party line holds 1000 entries");
            m_valid = false;
            return;
        }
        PartyLineMembershipEntry entry{};
        entry.client = int16_t(c.client);
        entry.mode = c.type;
        entries.push_back(entry);
    } else {
        if (found == entries.end())
            return;
        entries.erase(found);
    }
    head.partyLineLabel = uint16_t(c.partyLineLabel);
    // Must follow the insertion or removal, since the count tells how many entries come after the
    // head. Head fields not set here keep the values from the reply.
    head.count = uint16_t(entries.size());
    std::vector<uint8_t> record(sizeof head + entries.size() * sizeof(PartyLineMembershipEntry));
    std::memcpy(record.data(), &head, sizeof head);
    std::memcpy(record.data() + sizeof head, entries.data(), entries.size() * sizeof(PartyLineMembershipEntry));
    connection.Send(ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE, uint16_t(c.partyLineLabel), std::move(record));
    Log(FormatText("ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE for party line %d: client %d type %d %s", c.partyLine, c.client,
                   c.type, c.kind == PARTY_ADD ? "added" : "removed"));
}

void CCommandFile::ReleaseExchange(CServerConnection& connection)
{
    connection.ReleaseMembershipExchange(reinterpret_cast<uintptr_t>(this));
    m_exchangeHolder = nullptr;
}

// The order decides what is shown: an invalid file reads as an error even after it has started,
// and a completed one is reported as such before its validity is looked at.
std::string CCommandFile::StatusText() const
{
    if (m_completed)
        return "Completed, not deleted";
    if (!IsValid())
        return "Format or ID error";
    return m_started ? "Processing" : "Pending";
}
