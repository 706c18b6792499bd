#pragma once
// The texts of the console's three reports, built from the mirror's label directory and the
// server's replies: the connection status of every local client, the members of every local
// party line, and every client's selector list. Pure functions: the dialogs gather the data.

#include "common/configurationrecords.h"
#include "pemberly/shell/consoleconfiguration.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <vector>

/** "%02d/%02d/%02d %02d:%02d:%02d": month, day, four-digit year, hour, minute, second of local time. */
std::string ReportDateText(std::time_t when);
/** How long a client has been in its state: "%dd, %dh, %dm", "%dh, %dm", "%dm, %ds" or "%ds". */
std::string ReportDurationText(int64_t seconds);

/** A record address (first number in the lowest byte) as "%d.%d.%d.%d". */
std::string DottedAddressText(uint32_t address);

/** The head of the connection status report, up to the line before the first row. */
std::string ConnectionStatusHeader(const std::string& date);
/**
 * One row per client of the local client map, from an ADMIN_CLIENT_STATISTICS_RESPONSE payload
 * (clients the reply does not carry read as never connected), panels first, then device
 * interfaces, SIP devices and the rest, each class by name without regard to case.
 */
std::string ConnectionStatusRows(const ConsoleConfiguration& mirror, const std::vector<uint8_t>& reply);

/** A client's selector list as the server sent it. */
struct ClientSelectorList {
    int client = -1;
    std::vector<SelectorAssignment> entries;
};

/** The members of every local party line: listening entries of the lists, in the lists' order. */
std::string PartyLineMembershipReport(const ConsoleConfiguration& mirror, const std::vector<ClientSelectorList>& lists,
                                      const std::string& date);
/** Every client with a non-empty list, by client index, its label entries one per line. */
std::string SelectorAssignmentsReport(const ConsoleConfiguration& mirror, const std::vector<ClientSelectorList>& lists,
                                      const std::string& date);

/** Writes the lines as UTF-16LE with a byte-order mark, each ended by CR LF; false when the file cannot be written. */
bool SaveReportText(const std::string& path, const std::vector<std::string>& lines);
