#pragma once
// The client protocol between the server and control panels and device interfaces: message IDs
// and the fixed records of login, status reports and the label-state messages. Little-endian,
// packed; texts are UTF-16 fields.

#include "common/fixedtext.h"

#include <cstddef>
#include <cstdint>

enum ClientMessageId : uint16_t {
    CLIENT_LOGIN_REQUEST = 1000,
    CLIENT_LOGIN_ACCEPTED = 1001,
    CLIENT_LOGIN_COMPLETE = 1002,
    CLIENT_DEBUG_FILTER = 1003,
    CLIENT_STATUS_REPORT = 1004,
    CLIENT_STATUS_REPORT_RESPONSE = 1005,
    CLIENT_LOGIN_REJECTED = 1007,
    DISABLE_REQUEST = 1008,
    RELEASE_REMOTE_TALK_REQUEST = 1009,
    CLIENT_VOICE_ACTIVITY = 1010,
    LABEL_VOICE_ACTIVITY = 1011,
    DIAL_SEQUENCE_REQUEST = 1012,
    DEVICE_STATUS_INDICATION = 1013,
    SET_CALLER_ID_REQUEST = 1014,
    CLEAR_CALLER_ID_REQUEST = 1015,
    LOGIC_INPUT_STATE_CHANGE = 1018,
    LINE_STATE_INDICATION = 1019,
    DISCONNECT_REQUEST = 1020,
    CLIENT_AUDIO_CONFIGURATION = 1100,
    CONFIGURATION_DATA_SELECTOR_ASSIGNMENTS = 2001,
    CONFIGURATION_DATA_CLIENT_OPTIONS = 2004,
    CONFIGURATION_DATA_SYSTEM_OPTIONS = 2005,
    CONFIGURATION_DATA_AUDIO_SETTINGS = 2006,
    CONFIGURATION_DATA_CLIENT_CREDENTIALS = 2009,
    CONFIGURATION_DATA_LABEL_LIST_UPDATE = 2010,
    CONFIGURATION_DATA_SYSTEM_LIST = 2011,
    CONFIGURATION_DATA_LABEL_LIST_FILTERED_REQUEST = 2016,
    CONFIGURATION_DATA_LABEL_LIST_FILTERED_END = 2017,
    CONFIGURATION_DATA_USER_INTERFACE_SETTINGS = 2018,
    CONFIGURATION_DATA_SELECTOR_VOLUME_GAINS = 2020,
    ONLINE_LABELS_STATE = 3000,
    DISABLED_LABELS_STATE = 3001,
    TALK_LABEL_STATE = 3002,
    LISTEN_LABEL_STATE = 3003,
    CONNECTED_SYSTEMS_STATE = 3004,
    TALK_LABEL_INDICATION = 3005,
    LISTEN_LABEL_INDICATION = 3006,
    CALL_NOTIFICATION_ON = 4000,
    CALL_NOTIFICATION_OFF = 4001,
    CONTROL_PANEL_TALK_ON = 5000,
    CONTROL_PANEL_TALK_OFF = 5001,
    CONTROL_PANEL_LISTEN_ON = 5002,
    CONTROL_PANEL_LISTEN_OFF = 5003,
    CLIENT_USER_INTERFACE_FILE_REQUEST = 5004,
    CLIENT_USER_INTERFACE_FILE_RESPONSE = 5005,
    CONTROL_PANEL_SELECTOR_VOLUME_GAIN = 5006,
    CONTROL_PANEL_SOUND_RESOURCE_REQUEST = 5007,
    CONTROL_PANEL_SOUND_RESOURCE_RESPONSE = 5008,
    CONTROL_PANEL_PLAY_SOUND = 5009,
};

/** Parameter of CONFIGURATION_DATA_LABEL_LIST_FILTERED_END. */
constexpr uint16_t kLabelListFilteredEndParameter = 0xFFFF;

/** Parameter of the empty 2010 that tells newer clients a label list follows. */
constexpr uint16_t kLabelListStartParameter = 0xFFFF;
/** ONLINE_LABELS_STATE for clients older than version 4: the first 200 clients' bits. */
constexpr size_t kOldOnlineLabelsBytes = 25;

/** Reasons of CLIENT_LOGIN_REJECTED. */
enum ClientLoginRefusal : uint8_t {
    LOGIN_ACCEPTED = 0,
    LOGIN_REFUSED_INVALID_CREDENTIALS = 1,
    LOGIN_REFUSED_ALREADY_LOGGED_ON = 2,
    LOGIN_REFUSED_INCOMPATIBLE_VERSION = 3,
    LOGIN_REFUSED_DISABLED = 4,
    LOGIN_REFUSED_CLIENT_TYPE = 5,
};

constexpr size_t kLoginNameChars = 20;

#pragma pack(push, 1)

struct ClientLoginRequest {
    uint32_t version;              // packed; byte 0 also the requested device type of newer Windows clients
    FixedText16<20> loginName;     // NUL-padded, not always terminated
    uint8_t password[40];          // 20 UTF-16 units, or the encrypted field under domain authentication
    int64_t clientTime;
    uint32_t applicationId;
    uint8_t reserved96[12];
};

struct ClientLoginAccepted {
    uint32_t serverVersion;        // packed
    uint16_t clientIndex;
    uint16_t deviceType;
    FixedText16<21> labelName;
    FixedText16<21> listenOnlyName;
    uint8_t reserved92[12];
};

/** CLIENT_STATUS_REPORT in its longest form; shorter forms stop after their last field. */
struct ClientStatusReport {
    uint32_t audioPacketsReceived;
    uint32_t audioPacketsLost;
    uint32_t receiveBytes;
    uint32_t sendBytes;
    uint8_t systemCpu;
    uint8_t processCpu;
    int16_t jitter;
    int16_t jitterBufferSize;
    uint8_t batteryLevel;
    uint8_t batteryState;
    double latitude;
    double longitude;
    int16_t positionValues[3];
};

struct ClientStatusReportResponse {
    uint32_t audioPacketsReceived;
    uint32_t audioPacketsLost;
    int16_t jitter;
    int16_t jitterBufferSize;
    uint8_t reserved12[4];
};

/** RELEASE_REMOTE_TALK_REQUEST: to the server with a client index (-1 every panel), to a panel with its own. */
struct ReleaseRemoteTalkRequest {
    int16_t clientIndex;
    uint16_t labelId;
    uint8_t reason;
    uint8_t reserved5;
};

struct LabelVoiceActivityMessage {
    uint16_t labelId;
    uint8_t state;                 // 1 voice present
    uint8_t reserved3;
};

struct LineStateIndication {
    uint16_t labelId;
    uint8_t reserved2[2];
    int32_t state1;
    uint8_t state2;
    uint8_t reserved9[3];
};

/** The header of CLIENT_USER_INTERFACE_FILE_RESPONSE; the file's bytes follow. */
struct UserInterfaceFileResponseHeader {
    FixedText16<21> fileName;
    uint8_t reserved42[2];
    uint32_t fileSize;
};

/** The header of CONTROL_PANEL_SOUND_RESOURCE_RESPONSE; the file's bytes and 2 zero bytes follow. */
struct SoundResourceResponseHeader {
    FixedText16<51> fileName;
    uint8_t reserved102[2];
    uint32_t fileSize;
    uint8_t reserved108[2];
};

#pragma pack(pop)

static_assert(sizeof(ClientLoginRequest) == 108);
static_assert(offsetof(ClientLoginRequest, loginName) == 4 && offsetof(ClientLoginRequest, password) == 44);
static_assert(offsetof(ClientLoginRequest, clientTime) == 84 && offsetof(ClientLoginRequest, applicationId) == 92);
static_assert(sizeof(ClientLoginAccepted) == 104);
static_assert(offsetof(ClientLoginAccepted, labelName) == 8 && offsetof(ClientLoginAccepted, listenOnlyName) == 50);
static_assert(sizeof(ClientStatusReport) == 46);
static_assert(offsetof(ClientStatusReport, systemCpu) == 16 && offsetof(ClientStatusReport, batteryLevel) == 22);
static_assert(offsetof(ClientStatusReport, latitude) == 24 && offsetof(ClientStatusReport, positionValues) == 40);
static_assert(sizeof(ClientStatusReportResponse) == 16);
static_assert(sizeof(ReleaseRemoteTalkRequest) == 6 && sizeof(LabelVoiceActivityMessage) == 4);
static_assert(sizeof(LineStateIndication) == 12 && offsetof(LineStateIndication, state2) == 8);
static_assert(sizeof(UserInterfaceFileResponseHeader) == 48 && offsetof(UserInterfaceFileResponseHeader, fileSize) == 44);
static_assert(sizeof(SoundResourceResponseHeader) == 110 && offsetof(SoundResourceResponseHeader, fileSize) == 104);

/** Longest name of CLIENT_USER_INTERFACE_FILE_REQUEST: the response's name field holds 20 characters. */
constexpr size_t kUserInterfaceFileNameChars = 20;
/** Largest graphics or sound file sent to a client. */
constexpr size_t kClientFileMaxBytes = 80000;
