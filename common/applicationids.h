#pragma once
// Application IDs: the 32-bit identifier of the kind of peer program, announced first on every
// TCP connection and used to choose the session's handler and the updates it may download.

#include <cstdint>

// This server program, and the other server programs of the family.
constexpr uint32_t APP_ID_HALLISTO = 0xE992A923;
constexpr uint32_t APP_ID_SERVER_0B23A16D = 0x0B23A16D;
constexpr uint32_t APP_ID_SERVER_364D4602 = 0x364D4602;
constexpr uint32_t APP_ID_SERVER_58EB009C = 0x58EB009C;

// Control panels and device interfaces; the second ID of each pair is the "TOLVANIC" brand's.
constexpr uint32_t APP_ID_CONTROL_PANEL_FOR_WINDOWS = 0xF1A9ACDC;
constexpr uint32_t APP_ID_CONTROL_PANEL_FOR_WINDOWS_TOLVANIC = 0x32166370;
constexpr uint32_t APP_ID_CONTROL_PANEL_FOR_JAVA = 0x473E983B;
constexpr uint32_t APP_ID_CONTROL_PANEL_FOR_JAVA_TOLVANIC = 0x7F6B5873;
constexpr uint32_t APP_ID_DEVICE_INTERFACE = 0x8071C6ED;
constexpr uint32_t APP_ID_DEVICE_INTERFACE_TOLVANIC = 0x5F19E676;

// Other client applications.
constexpr uint32_t APP_ID_CLIENT_1277B497 = 0x1277B497;
constexpr uint32_t APP_ID_CLIENT_3C4DCC74 = 0x3C4DCC74;
/** A client that announces no platform in its compatibility request is an iOS client. */
constexpr uint32_t APP_ID_IOS_CLIENT = 0x504C52DC;
constexpr uint32_t APP_ID_CLIENT_658AAD6D = 0x658AAD6D;
constexpr uint32_t APP_ID_CLIENT_849FBF98 = 0x849FBF98;
constexpr uint32_t APP_ID_CLIENT_90B6A53A = 0x90B6A53A;
constexpr uint32_t APP_ID_CLIENT_A3AA4968 = 0xA3AA4968;
constexpr uint32_t APP_ID_CLIENT_E969B21A = 0xE969B21A;

// Administration consoles: the update catalogue's "PEMBERLY" section (and its brand), another
// console, and the console program of this system.
constexpr uint32_t APP_ID_ADMIN_CONSOLE = 0x241036FB;
constexpr uint32_t APP_ID_ADMIN_CONSOLE_TOLVANIC = 0x4D2735EF;
constexpr uint32_t APP_ID_ADMIN_CONSOLE_28CFA05A = 0x28CFA05A;
constexpr uint32_t APP_ID_PEMBERLY = 0xDB0233B7;

/** The telephone-interface tally client. */
constexpr uint32_t APP_ID_TALLY_CLIENT = 0x23F93A2F;

// Legacy first messages of old clients and old consoles, and the IDs they stand for.
constexpr uint16_t LEGACY_CLIENT_FIRST_MESSAGE = 1000;
constexpr uint16_t LEGACY_CONSOLE_FIRST_MESSAGE = 6000;
