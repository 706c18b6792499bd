#pragma once
// A configuration for the console's client editors: a few clients of each kind (panels, a PNL-B3,
// a SIP phone, a four-wire, a diagnostic-level and a standard-administrator client), a party line
// and a port of a remote matrix, written where a test server reads it; and the file read back.

#include "hallisto/config/configurationdatafile.h"

#include <memory>
#include <string>

namespace editorfixture {
constexpr int kPanel = 10000;          // client 0, Windows Desktop, own selector list and options, follows client 1's selectors
constexpr int kPnlB3 = 10001;          // client 1, PNL-B3 panel (type 20)
constexpr int kPhone = 10002;          // client 2, SIP softphone
constexpr int kFourWire = 10003;       // client 3, four-wire with a listen-only name, on the DEFAULT list
constexpr int kDiagnostic = 10004;     // client 4, privilege level 3
constexpr int kOperator = 10005;       // client 5, a standard administrator ("operator" / "op")
constexpr int kPartyLine = 10100;      // party line 0
constexpr int kMatrixPort = 10200;     // port 17 of matrix 3 ("Studio A")

/** Writes the configuration as "SystemConfiguration.txt" of the folder; false when it cannot. */
bool WriteEditorConfiguration(const std::string& folder);
/** The configuration file of a data folder, read back; null when it cannot be read. */
std::unique_ptr<CConfigurationDataFile> ReadConfiguration(const std::string& folder);
/** A configuration file's lines, UTF-8, each ended by a line feed. */
std::string FileText(const std::string& path);
} // namespace editorfixture
