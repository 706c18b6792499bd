/*
 * Composes the texts of the reports from the mirror and server data, and writes finished lines to
 * a file. The connection status report comes in two parts, the head first and the rows once the
 * statistics reply is there; the party line and selector reports are built in one call. Names,
 * descriptions and types are looked up in the mirror when a report is composed, so it shows their
 * state at that moment.
 */
#include "pemberly/editors/reporttexts.h"

#include "common/softwareversion.h"
#include "pemberly/editors/editortexts.h"
#include "pemberly/shell/clientstatisticsrecord.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <cstring>
#include <fstream>

namespace {

constexpr int kKindTalkOnly = 1;
constexpr int kKindListenOnly = 2;
constexpr int kKindSplit = 3;
constexpr int kVideoSourceType = 150;

// Gives the sort rank of a row, not a type: control panels come first, then device interfaces, SIP
// devices and the rest. The tests run in this order, so the first match decides.
int DeviceClass(int type)
{
    return IsControlPanelType(type) ? 10 : IsDeviceInterfaceType(type) ? 50 : IsSipDeviceType(type) ? 100 : 150;
}

std::string Name(const ConsoleConfiguration& mirror, int label)
{
    return Utf16ToUtf8(mirror.LabelDisplayName(label, 0, false));
}

std::string Description(const ConsoleConfiguration& mirror, int label)
{
    return Utf16ToUtf8(mirror.LabelDescription(label));
}

// Address 0 means that none is known and leaves the column blank.
std::string AddressText(uint32_t address)
{
    return address == 0 ? std::string() : DottedAddressText(address);
}

struct StatusRow {
    int deviceClass;
    std::u16string sortName;
    std::string text;
};

// Formats one client's line and keeps the rank and name it is sorted by. Each column has both a
// width and a precision, so long texts are cut as well as short ones padded: "%-5.5s" takes
// exactly five characters. A change of width must be repeated in ConnectionStatusHeader().
StatusRow MakeStatusRow(const ConsoleConfiguration& mirror, int label, const ClientStatisticsEntry& record, int64_t now)
{
    const LabelInfo* info = mirror.GetLabelInfo(label);
    const int type = info ? info->labelType : 0;
    std::string typeText, rest;
    if (!SplitTypeName(mirror.LabelTypeNameById(label, false), typeText, rest))
        typeText.clear();
    std::string client = Name(mirror, label);
    if (!info)
        client = FormatText("%s / %s ", client, client);
    else if (!info->selectorNameListenOnly.IsEmpty())
        client = FormatText("%s / %s ", client, info->selectorNameListenOnly.ToUtf8());
    // The duration is the reply's own time minus the record's, so this machine's clock plays no
    // part; a state time of 0 leaves the column blank.
    const std::string duration = record.stateTime != 0 ? ReportDurationText(now - record.stateTime) : std::string();
    std::string version;
    // SIP devices and video sources get no version, even when their record carries one.
    if (record.version != 0 && !IsSipDeviceType(type) && type != kVideoSourceType) {
        CSoftwareVersion decoded;
        decoded.Decode(record.version);
        version = decoded.Format();
    }
    return {DeviceClass(type), mirror.LabelDisplayName(label, 0, false),
            FormatText("%-5.5s  %-20.20s  %-50.50s  %8.8s  %13.13s  %-15.15s  %-30.30s\n", typeText, client,
                       Description(mirror, label), (record.flags & 1) ? "On-Line" : "Off-Line", duration,
                       AddressText(record.address), version)};
}

// The index is written before the checks, so it is meaningful only when the result is true. The
// range test matters because the caller uses the index as a subscript into a vector of
// kLocalPartyLineCount elements.
bool IsLocalPartyLine(const ConsoleConfiguration& mirror, int label, int& index)
{
    LabelAddress address{};
    if (label == -1 || !mirror.GetLabelAddress(label, address))
        return false;
    index = address.objectIndex;
    return address.systemType == SYSTEM_TYPE_TOLVANIC && address.systemIndex == 0 &&
           address.category == CATEGORY_PARTY_LINE && index >= 0 && index < kLocalPartyLineCount;
}

} // namespace

// The lowest byte is written first: 0x04030201 gives the numbers 1, 2, 3, 4 in that order.
std::string DottedAddressText(uint32_t address)
{
    return FormatText("%d.%d.%d.%d", address & 0xFF, (address >> 8) & 0xFF, (address >> 16) & 0xFF, address >> 24);
}

std::string ReportDateText(std::time_t when)
{
    std::tm local{};
    localtime_r(&when, &local);
    // The month counts from 0 and the year from 1900, so tm_mon 0 and tm_year 124 print as 01 and
    // 2024. The time is in the local zone.
    return FormatText("%02d/%02d/%02d %02d:%02d:%02d", local.tm_mon + 1, local.tm_mday, local.tm_year + 1900,
                      local.tm_hour, local.tm_min, local.tm_sec);
}

// Shows the largest nonzero unit and the smaller ones down to minutes, or seconds when below an
// hour. For 93784 the parts are 1 day, 26 - 24 = 2 hours, 1563 - 1560 = 3 minutes and 4 seconds,
// printed as "1d, 2h, 3m". 3600 gives "1h, 0m" and 0 gives "0s".
std::string ReportDurationText(int64_t d)
{
    const int64_t days = d / 86400, h = d / 3600 - 24 * days, m = d / 60 - 60 * (d / 3600), s = d - 60 * (d / 60);
    if (days != 0)
        return FormatText("%dd, %dh, %dm", days, h, m);
    if (h != 0)
        return FormatText("%dh, %dm", h, m);
    if (m != 0)
        return FormatText("%dm, %ds", m, s);
    return FormatText("%ds", s);
}

// The headings line up with the row format in MakeStatusRow(): "Client" starts at offset 7, after
// five characters of type and two spaces.
std::string ConnectionStatusHeader(const std::string& date)
{
    return FormatText("CONNECTION STATUS REPORT as of %s\n", date) +
           "\nType   Client                Description                                         State     Duration       "
           "IP Address       Version\n\n";
}

// The reply starts with a 32-bit count and, at byte 4, a 64-bit time; the records follow after
// kClientStatisticsReplyHead bytes. A reply shorter than that head leaves both at 0, and the rows
// still appear, without statistics.
std::string ConnectionStatusRows(const ConsoleConfiguration& mirror, const std::vector<uint8_t>& reply)
{
    uint32_t count = 0;
    int64_t now = 0;
    if (reply.size() >= kClientStatisticsReplyHead) {
        std::memcpy(&count, reply.data(), sizeof count);
        std::memcpy(&now, reply.data() + 4, sizeof now);
    }
    // Only whole records that the reply carries are read.
    const size_t carried = (reply.size() - std::min(reply.size(), kClientStatisticsReplyHead)) / sizeof(ClientStatisticsEntry);
    // The smallest of the three bounds the copy below: a count of 10 in a reply with room for 3
    // records gives 3.
    count = uint32_t(std::min<size_t>({count, carried, size_t(kClientCount)}));

    std::vector<StatusRow> rows;
    int label = -1;
    while (mirror.NextLabelId(label, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) != -1) {
        int client = -1;
        mirror.GetLabelObjectIndex(label, client);
        // Records are found by the client's object index, not by the order of the labels. A client
        // without one keeps the zeroed record and so reads Off-Line with blank duration, address
        // and version.
        ClientStatisticsEntry record{};
        if (client >= 0 && uint32_t(client) < count)
            std::memcpy(&record, reply.data() + kClientStatisticsReplyHead + size_t(client) * sizeof record, sizeof record);
        rows.push_back(MakeStatusRow(mirror, label, record, now));
    }
    // Sorted by rank, then by name without regard to case; equal rows stay in the mirror's order.
    std::stable_sort(rows.begin(), rows.end(), [](const StatusRow& a, const StatusRow& b) {
        if (a.deviceClass != b.deviceClass)
            return a.deviceClass < b.deviceClass;
        return CompareNoCase(a.sortName, b.sortName) < 0;
    });
    std::string text;
    for (const StatusRow& row : rows)
        text += row.text;
    return text;
}

// Turns the lists round, from the selectors of each client to the clients of each party line. Only
// listen-only and split selectors make a member; talk-only ones do not. Party lines come out in
// index order, those without members are left out, and members keep the order of the lists.
std::string PartyLineMembershipReport(const ConsoleConfiguration& mirror, const std::vector<ClientSelectorList>& lists,
                                      const std::string& date)
{
    // Any number of members per party line: a client listed twice is counted twice.
    std::vector<std::vector<int>> members(kLocalPartyLineCount);
    for (const ClientSelectorList& list : lists)
        for (const SelectorAssignment& entry : list.entries) {
            int index = -1;
            if ((entry.mode == kKindListenOnly || entry.mode == kKindSplit) && IsLocalPartyLine(mirror, entry.label, index))
                members[size_t(index)].push_back(list.client);
        }
    std::string text = FormatText("PARTY LINE MEMBERSHIP REPORT as of %s\n", date);
    for (int index = 0; index < kLocalPartyLineCount; ++index) {
        const std::vector<int>& clients = members[size_t(index)];
        if (clients.empty())
            continue;
        const int partyLine = mirror.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, index);
        const std::string description = Description(mirror, partyLine);
        text += description.empty()
                    ? FormatText("\n'%s' ... %d members\n\n", Name(mirror, partyLine), int(clients.size()))
                    : FormatText("\n'%s' / %s ... %d members\n\n", Name(mirror, partyLine), description, int(clients.size()));
        for (int client : clients) {
            // The lists hold client indexes, which must be turned into label ids before the mirror
            // can name them.
            const int label = mirror.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client);
            text += FormatText("      %-20s / %-50s / %s\n", Name(mirror, label), Description(mirror, label),
                               mirror.LabelTypeNameById(label, false));
        }
    }
    return text;
}

// Lists without entries are dropped and the others printed by ascending client index. The sort
// works on pointers into `lists`, which leaves the caller's order alone.
std::string SelectorAssignmentsReport(const ConsoleConfiguration& mirror, const std::vector<ClientSelectorList>& lists,
                                      const std::string& date)
{
    std::vector<const ClientSelectorList*> ordered;
    for (const ClientSelectorList& list : lists)
        if (!list.entries.empty())
            ordered.push_back(&list);
    std::stable_sort(ordered.begin(), ordered.end(),
                     [](const ClientSelectorList* a, const ClientSelectorList* b) { return a->client < b->client; });
    std::string text = FormatText("SELECTOR ASSIGNMENTS REPORT as of %s\n", date);
    for (const ClientSelectorList* list : ordered) {
        const int label = mirror.LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, list->client);
        const std::string description = Description(mirror, label);
        const std::string type = mirror.LabelTypeNameById(label, false);
        const int count = int(list->entries.size());
        text += description.empty()
                    ? FormatText("\n'%s' / %s ... %d selectors\n\n", Name(mirror, label), type, count)
                    : FormatText("\n'%s' / %s / %s ... %d selectors\n\n", Name(mirror, label), description, type, count);
        for (const SelectorAssignment& entry : list->entries) {
            if (entry.label == -1)
                continue;
            // Only the one-way modes are marked; a split selector gets blank padding in this
            // column.
            const char* kind = entry.mode == kKindTalkOnly ? "(TALK only)" : entry.mode == kKindListenOnly ? "(LISTEN only)" : "";
            text += FormatText("      %-20s %-13s / %-50s / %s\n", Name(mirror, entry.label), kind,
                               Description(mirror, entry.label), mirror.LabelTypeNameById(entry.label, false));
        }
    }
    return text;
}

// Writes little-endian UTF-16 behind a byte order mark, with each line ended by CR LF. An existing
// file is emptied on opening, so its former content is lost even if the writing then fails. Binary
// mode keeps the stream from altering line ends inside the two-byte units.
bool SaveReportText(const std::string& path, const std::vector<std::string>& lines)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    std::string bytes = "\xFF\xFE";
    for (const std::string& line : lines) {
        const std::u16string wide = Utf8ToUtf16(line) + u"\r\n";
        // The low byte goes first: "A" becomes 41 00 and U+20AC becomes AC 20. Characters beyond
        // 16 bits pass as their two surrogate units.
        for (char16_t unit : wide) {
            bytes.push_back(char(unit & 0xFF));
            bytes.push_back(char(unit >> 8));
        }
    }
    out.write(bytes.data(), std::streamsize(bytes.size()));
    // Closing flushes the buffer, so the state is tested only afterwards; an error that shows up
    // at the flush, such as a full disk, then also returns false.
    out.close();
    return bool(out);
}
