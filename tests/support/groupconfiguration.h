#pragma once
// A configuration for the console's group and remote-label editors: panels, four-wires, SIP
// devices and a matrix trunk; two party lines with members and a fixed group; a client of another
// server of this kind; and ports of a matrix, one with party-line operation and remote
// restrictions, one with latching disabled. Written where a test server reads it.

#include <string>

namespace groupfixture {
constexpr int kDeskA = 10000;        // client 0, control panel
constexpr int kDeskB = 10001;        // client 1, control panel
constexpr int kWireOne = 10002;      // client 2, four-wire with a listen-only name; may join several party lines
constexpr int kWireTwo = 10003;      // client 3, four-wire
constexpr int kWireThree = 10004;    // client 4, four-wire
constexpr int kPhone = 10005;        // client 5, SIP phone
constexpr int kTrunk = 10006;        // client 6, matrix trunk
constexpr int kPartyLineA = 10100;   // party line 0 "PL Alpha": Wire One talks and listens
constexpr int kPartyLineB = 10101;   // party line 1 "PL Beta": Phone listens
constexpr int kFixedGroup = 10150;   // fixed group 0 "FG One": Desk B and Wire Two
constexpr int kFarDesk = 10300;      // client 4 of server 2 ("Far Server")
constexpr int kMatrixPort = 10200;   // port 17 of matrix 3 ("Studio A"): party-line operation, restrictions 0, 2, 3
constexpr int kOtherPort = 10201;    // port 18 of matrix 3: latching disabled

constexpr int kWireOneClient = 2, kWireTwoClient = 3, kWireThreeClient = 4, kPhoneClient = 5;

/** Writes the configuration as "SystemConfiguration.txt" of the folder; false when it cannot. */
bool WriteGroupConfiguration(const std::string& folder);
} // namespace groupfixture
