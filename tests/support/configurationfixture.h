#pragma once
// Configuration fixtures shared by the writer and reader tests: a configuration that uses every
// kind of section and key of the configuration file, with its label IDs, and the reading of a
// written image as lines.

#include "hallisto/config/configurationdata.h"

#include <string>
#include <string_view>
#include <vector>

/** Label IDs of the populated fixture. */
namespace fixture {
constexpr int kPanel = 10000;              // client 0: control panel with records of its own
constexpr int kPlainPanel = 10001;         // client 1: control panel equal to the templates
constexpr int kSipPhone = 10002;           // client 2: SIP hardphone
constexpr int kFourWire = 10003;           // client 3: device interface naming client 1 as its templates
constexpr int kVideoSource = 10004;        // client 4: RTSP video source
constexpr int kVideoUri = 10005;           // client 5: video streaming URI
constexpr int kHighestPanel = 10009;       // client 9: the highest client index
constexpr int kPartyLine = 10100;          // party line 0
constexpr int kPlainPartyLine = 10101;     // party line 1
constexpr int kFixedGroup = 10150;         // fixed group 0: clients 0, 2 and 9
constexpr int kEmptyFixedGroup = 10151;    // fixed group 1
constexpr int kRemoteClient = 10200;       // client 5 of local system 2
constexpr int kRemotePartyLine = 10201;    // party line 0 of local system 2
constexpr int kRemoteFixedGroup = 10202;   // fixed group 1 of local system 2
constexpr int kMatrixPort = 10250;         // port 17 of matrix system 3
constexpr int kMatrixPartyLine = 10251;    // party line 2 of matrix system 3
constexpr int kMatrixIfbWithAuto = 10252;  // IFB with auto-table 5 of matrix system 3
constexpr int kDelecKey = 10300;           // key 12 of channel 4 of Delec system 1
/** Last-connect time of client 0: 2024-03-05 09:07 UTC. */
constexpr int64_t kPanelLastConnectTime = 1709629620;
}  // namespace fixture

/**
 * Fills a new configuration with every label category, changed templates, records of each kind
 * that differ from them, selector lists with every entry form, volume gains, listen sets, fixed-
 * group members, remote systems and system settings away from their defaults.
 */
void PopulateConfiguration(CConfigurationData& config);

/** A label of any address with the record fields a console sends. */
LabelInfo MakeFixtureLabel(int labelId, int systemType, int systemIndex, int category, int objectIndex,
                           uint8_t deviceType = 0);

/** A UTF-16LE image with byte-order mark as UTF-8 lines without their CR LF; empty when the mark is missing. */
std::vector<std::string> ImageLines(const uint8_t* bytes, size_t size);

/** The lines of the section with the header, from the header up to the next header; empty when absent. */
std::vector<std::string> SectionLines(const std::vector<std::string>& lines, std::string_view header);

/** A key line as the file writes it: the key padded to 50 characters, "= " and the value. */
std::string KeyLine(std::string_view key, std::string_view value);

/** Path of a file under tests/ in the source tree. */
std::string TestDataPath(std::string_view relativePath);
