#pragma once
// The administration protocol between a console and the server: message IDs and the layouts of the
// records that are not configuration records. Configuration records travel in the layouts of
// common/configurationrecords.h. Little-endian, packed.

#include "common/configurationrecords.h"
#include "common/clientmessages.h"

#include <cstddef>
#include <cstdint>

// The configuration records that the client protocol also carries keep their IDs there
// (CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS 2001 to CONFIGURATION_DATA_USER_INTERFACE_SETTINGS 2018).
enum AdministrationMessageId : uint16_t {
    CONFIGURATION_DATA_CLIENT_CREDENTIALS_LIST = 2008,
    CONFIGURATION_DATA_DEFAULT_SELECTOR_ASSIGNMENTS = 2012,
    CONFIGURATION_DATA_DEFAULT_CLIENT_OPTIONS = 2013,
    CONFIGURATION_DATA_DEFAULT_AUDIO_SETTINGS = 2014,

    ADMIN_LOGIN_REQUEST = 6000,
    ADMIN_LOGIN_ACCEPTED = 6001,
    ADMIN_LOGIN_COMPLETE = 6002,
    CLIENT_LOGIN_RESPONSE = 6003,
    ADMIN_SYSTEM_STATUS_REQUEST = 6004,
    ADMIN_SYSTEM_STATUS_RESPONSE = 6005,
    ADMIN_CLIENT_AUDIO_SETTINGS_REQUEST = 6006,
    ADMIN_CLIENT_OPTIONS_REQUEST = 6009,
    ADMIN_CLIENT_INFO_UPDATE = 6012,
    ADMIN_LABEL_INFO_DELETE = 6014,
    ADMIN_CLIENT_SELECTOR_ASSIGNMENTS_REQUEST = 6015,
    ADMIN_ACTIVITY_LOG_REQUEST = 6018,
    ADMIN_ACTIVITY_LOG_RESPONSE = 6019,
    ADMIN_DEBUG_LOG_REQUEST = 6020,
    ADMIN_DEBUG_LOG_RESPONSE = 6021,
    ADMIN_SYSTEM_RESTART_REQUEST = 6022,
    ADMIN_PARTY_LINE_MEMBERSHIP_REQUEST = 6023,
    ADMIN_PARTY_LINE_MEMBERSHIP_RESPONSE = 6024,
    ADMIN_PARTY_LINE_MEMBERSHIP_UPDATE = 6025,
    ADMIN_FIXED_GROUP_MEMBERSHIP_REQUEST = 6026,
    ADMIN_FIXED_GROUP_MEMBERSHIP_RESPONSE = 6027,
    ADMIN_FIXED_GROUP_MEMBERSHIP_UPDATE = 6028,
    ADMIN_CLIENT_STATISTICS_RESET = 6031,
    ADMIN_CLIENT_STATISTICS_REQUEST = 6032,
    ADMIN_CLIENT_STATISTICS_RESPONSE = 6033,
    ADMIN_CLIENT_CREDENTIALS_UPDATE = 6034,
    ADMIN_SIP_REGISTRATIONS_REQUEST = 6035,
    ADMIN_SIP_REGISTRATIONS_RESPONSE = 6036,
    ADMIN_FORCE_FAILOVER = 6040,
    ADMIN_DEBUG_FILTER_REQUEST = 6043,
    ADMIN_GET_DEBUG_FILTER_RESPONSE = 6044,
    ADMIN_DEBUG_FILTER_UPDATE = 6045,
    ADMIN_CLIENT_BLOCKING_SETTINGS_REQUEST = 6048,
    ADMIN_BLOCKED_LISTEN_RESPONSE = 6049,
    ADMIN_BLOCKED_LISTEN_UPDATE = 6050,
    ADMIN_FORCED_LISTEN_REQUEST = 6051,
    ADMIN_FORCED_LISTEN_RESPONSE = 6052,
    ADMIN_FORCED_LISTEN_UPDATE = 6053,
    ADMIN_GRAPHICS_FILE_LIST_REQUEST = 6054,
    ADMIN_GRAPHICS_FILE_LIST_RESPONSE = 6055,
    ADMIN_GRAPHICS_FILE_UPLOAD = 6056,
    ADMIN_SOUND_FILE_LIST_REQUEST = 6057,
    ADMIN_SOUND_FILE_LIST_RESPONSE = 6058,
    ADMIN_SOUND_FILE_UPLOAD = 6059,
};

/** Reasons of CLIENT_LOGIN_RESPONSE that a console login gives (5 is the client login's). */
enum AdminLoginRejection : uint8_t {
    ADMIN_LOGIN_INVALID_CREDENTIALS = 1,
    /** The client login's "already logged on": every console place is taken. */
    ADMIN_LOGIN_NO_CONSOLE_PLACE = 2,
    ADMIN_LOGIN_INCOMPATIBLE_SOFTWARE = 3,
    ADMIN_LOGIN_SUSPENDED = 4,
    ADMIN_LOGIN_NO_PRIVILEGES = 6,
};

/** PEMBERLY_PRIVILEGES, the low 4 bits of a client label's privileges byte. */
enum AdministrationPrivilege : uint8_t {
    NO_PRIVILEGES = 0,
    MASTER_PRIVILEGES = 1,
    STANDARD_PRIVILEGES = 2,
    DIAGNOSTIC_PRIVILEGES = 3,
};

/** User index of the master system administrator. */
constexpr int kMasterAdministrator = -1;
/** Characters of the login name and of the password in a login request. */
constexpr size_t kAdminLoginTextChars = 20;
constexpr int kLogChunkBytes = 4990;
constexpr int kMaxListedFiles = 50;
constexpr size_t kListedFileNameChars = 21;
/** Bytes of a listen set on the wire: 1000 bits. */
constexpr size_t kListenSetBytes = 125;

#pragma pack(push, 1)

/** ADMIN_LOGIN_REQUEST. */
struct AdminLoginRequest {
    uint8_t reserved0[4];
    uint8_t loginName[40];      // UTF-16, 20 characters, zero-filled
    uint8_t passwordField[40];  // UTF-16 password, or the enciphered login name
    int64_t consoleTime;        // not read
    uint8_t reserved92[16];
};

/** ADMIN_LOGIN_ACCEPTED. */
struct AdminLoginAccepted {
    int16_t userIndex;
    uint8_t privilege;
    uint8_t reserved3[17];
};

/** ADMIN_SYSTEM_STATUS_RESPONSE. */
struct AdminSystemStatus {
    int64_t upTime;                 // s
    uint16_t connectedClients;
    uint16_t clientsSendingAudio;   // receive ring past its prefill
    uint16_t clientsReceivingAudio; // send ring past its prefill
    uint8_t systemCpuLoad;
    uint8_t processCpuLoad;
    uint8_t failoverStatus;
    uint8_t reserved17[2];
    uint8_t trunkingStatus;
    uint8_t trunksInUse;
    uint8_t trunksDefined;
    uint8_t delecStatus;
    uint8_t delecConnections;
    uint8_t delecThreads;
    uint8_t reserved25[23];
};

/** An entry of the party-line membership lists (6024, 6025). */
struct PartyLineMembershipEntry {
    int16_t client;
    uint8_t mode;
    uint8_t reserved3[7];
};

/** Head of ADMIN_PARTY_LINE_MEMBERSHIP_RESPONSE and _UPDATE, followed by the entries. */
struct PartyLineMembershipHead {
    uint16_t partyLineLabel;
    uint16_t count;
};

/** Head of ADMIN_GRAPHICS_FILE_UPLOAD and ADMIN_SOUND_FILE_UPLOAD, followed by the file's bytes. */
struct AdminFileUploadHead {
    uint8_t fileName[2 * kListedFileNameChars];  // UTF-16, zero-terminated
    uint16_t reserved42;
    uint32_t byteCount;
};

/** Head of the log responses' chunk form, followed by the text and a zero unit. */
struct AdminLogChunkHead {
    int64_t offset;
};

#pragma pack(pop)

static_assert(sizeof(AdminLoginRequest) == 108 && offsetof(AdminLoginRequest, passwordField) == 44);
static_assert(offsetof(AdminLoginRequest, consoleTime) == 84);
static_assert(sizeof(AdminLoginAccepted) == 20);
static_assert(sizeof(AdminSystemStatus) == 48 && offsetof(AdminSystemStatus, failoverStatus) == 16);
static_assert(offsetof(AdminSystemStatus, trunkingStatus) == 19 && offsetof(AdminSystemStatus, delecThreads) == 24);
static_assert(sizeof(PartyLineMembershipEntry) == 10 && sizeof(PartyLineMembershipHead) == 4);
static_assert(sizeof(AdminFileUploadHead) == 48 && offsetof(AdminFileUploadHead, byteCount) == 44);
static_assert(sizeof(AdminLogChunkHead) == 8);

constexpr size_t kClientStatisticsRecordBytes = 80;
constexpr size_t kSipRegistrationRecordBytes = 356;
