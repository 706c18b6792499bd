#pragma once
// The configuration records: fixed little-endian layouts without padding. The same bytes are kept
// in the configuration object, carried by the client, administration and failover protocols and
// mirrored by the console.

#include "common/fixedtext.h"

#include <cstddef>
#include <cstdint>

constexpr int kClientCount = 1000;
constexpr int kLabelCount = 20000;
constexpr int kFirstLabelId = 10000;
constexpr int kLastLabelId = 29999;
constexpr int kFixedGroupCount = 100;
constexpr int kSystemInfoCount = 96;
constexpr int kMaxSelectorAssignments = 1100;
constexpr int kMaxDialPlans = 10;
constexpr int kMaxSelectorVolumeGains = 20;

/** Record index of the default templates: audio, panel options, selector list, master credentials. */
constexpr int kDefaultTemplateIndex = -1;
/** Record index of the SIP options template in the whole-block options operations. */
constexpr int kSipTemplateIndex = -2;

constexpr bool IsClientIndex(int index) { return index >= 0 && index < kClientCount; }
constexpr bool IsLabelId(int labelId) { return labelId >= kFirstLabelId && labelId <= kLastLabelId; }

// Device classes of the LABEL_TYPE byte.
constexpr bool IsControlPanelType(int deviceType) { return deviceType >= 10 && deviceType <= 49; }
constexpr bool IsDeviceInterfaceType(int deviceType) { return deviceType >= 50 && deviceType <= 99; }
constexpr bool IsSipDeviceType(int deviceType) { return deviceType >= 100 && deviceType <= 149; }
// Device types that routing treats apart: trunks of the maker's matrices (53, 54, 107) and lines.
constexpr int kTwoWayRadioInterfaceType = 52;
constexpr int kKyrTrunkType = 53;
constexpr int kTrunkPortType = 54;
constexpr int kSipTelephoneInterfaceType = 101;
constexpr int kSipDirectIpTrunkType = 104;
constexpr int kSipRegisteredTrunkType = 105;
constexpr int kSipTrunkType = 107;
constexpr int kRtspVideoSourceType = 150;
constexpr int kVideoStreamingUriType = 151;

#pragma pack(push, 1)

enum SystemType : uint8_t { SYSTEM_TYPE_TOLVANIC = 0, SYSTEM_TYPE_KELVO = 1, SYSTEM_TYPE_DELEC = 2 };

/** One label of the label directory. */
struct LabelInfo {
    uint16_t labelId;              // 10000-29999; 0xFFFF marks a free entry
    uint8_t systemType;            // SYSTEM_TYPE
    uint8_t systemIndex;           // SYSTEM_INDEX
    uint8_t labelCategory;         // LABEL_CATEGORY
    uint8_t labelType;             // LABEL_TYPE: device type
    int16_t labelIndex;            // LABEL_INDEX: object index
    uint8_t reserved8[6];
    FixedText16<51> description;
    FixedText16<21> selectorName;
    FixedText16<21> selectorNameListenOnly;
    FixedText16<21> externalNameLong;
    FixedText16<9> externalNameShort;
    uint8_t flags;                 // LABEL_FLAG_*
    uint8_t selectorAssignmentRestriction;
    uint8_t reserved262[2];
    uint32_t selectorTextForegroundColor;
    uint32_t selectorTextBackgroundColor;
    uint8_t reserved272[8];
    uint8_t optionFlags;           // LABEL_OPTION_*
    uint8_t privileges;            // PEMBERLY_PRIVILEGES (low 4 bits) / PLAY_SELECTOR_ACTIVATION_SOUND
    int16_t selectorAssignmentsTemplate;
    int16_t audioSettingsTemplate;
    int16_t clientOptionsTemplate;
    int16_t associatedFourWire;
    int16_t alphaFunctionIndex;    // ZEB_ALPHA_FUNCTION_INDEX
    uint8_t alphaFunctionType;     // ZEB_ALPHA_FUNCTION_TYPE
    uint8_t reserved293[7];
};

constexpr uint16_t kFreeLabelId = 0xFFFF;
constexpr uint8_t LABEL_FLAG_LATCH_DISABLE = 0x01;
constexpr uint8_t LABEL_FLAG_LABEL_DISABLED = 0x02;
constexpr uint8_t LABEL_OPTION_PARTY_LINE_OPERATION = 0x01;
constexpr uint8_t LABEL_OPTION_ALLOW_ANONYMOUS_LOGIN = 0x02;
constexpr uint8_t LABEL_OPTION_SHOW_SELECTOR_WHEN_OFFLINE = 0x04;
constexpr uint8_t LABEL_OPTION_IFB_DESTINATION = 0x08;
constexpr uint8_t LABEL_OPTION_ISO_DESTINATION = 0x10;
constexpr uint8_t LABEL_OPTION_ALLOW_MEMBER_ASSIGNMENT_TO_MULTIPLE_PARTY_LINES = 0x20;
constexpr uint8_t LABEL_OPTION_USE_DOMAIN_AUTHENTICATION = 0x40;

/** One entry of a selector list. */
struct SelectorAssignment {
    int16_t label;         // label ID; -1 for a layout entry
    uint8_t mode;          // label entry: bit 0 talk, bit 1 listen; layout entry: 0 spacer, 1 row, 2 page, 4 call notification
    uint8_t flags;         // SELECTOR_FLAG_*
    uint8_t hotKey;
    uint8_t hotKeyModifiers;
    uint8_t receiveGain;   // low 4 bits: AUDIO_RX_LEVEL_GAIN_STEP, signed
    uint8_t reserved7[3];
};

constexpr uint8_t SELECTOR_MODE_TALK = 0x01;
constexpr uint8_t SELECTOR_MODE_LISTEN = 0x02;
constexpr uint8_t SELECTOR_FLAG_LATCH_DISABLE = 0x01;
constexpr uint8_t SELECTOR_FLAG_IFB_DESTINATION = 0x02;
constexpr uint8_t SELECTOR_FLAG_ISO_DESTINATION = 0x04;
constexpr uint8_t SELECTOR_FLAG_NO_SPEAKER_DIM = 0x08;
constexpr uint8_t SELECTOR_FLAG_ALWAYS_ON_VISIBLE = 0x10;
constexpr uint8_t SELECTOR_FLAG_ALWAYS_ON_INVISIBLE = 0x20;

/** A client's selector list (or the default list): header and room for 1100 entries. */
struct SelectorAssignments {
    uint8_t selectorActivation;    // SELECTOR_ACTIVATION
    uint8_t reserved1;
    int16_t activationLabel;       // the other client for mode 1, else -1
    uint8_t flags;                 // bit 0 DEFAULT_SELECTOR_ASSIGNMENTS_TO_LATCH_DISABLE
    uint8_t reserved5[17];
    int16_t splitScreenPosition;
    int16_t entryCount;
    int16_t selectorsPerRow;       // SELECTORS_PER_ROW
    SelectorAssignment entries[kMaxSelectorAssignments];
};

constexpr size_t kSelectorAssignmentsHeaderSize = 28;
constexpr uint8_t SELECTOR_LIST_FLAG_LATCH_DISABLE = 0x01;

/** Bytes that a selector list of `count` entries occupies in a message. */
constexpr size_t SelectorAssignmentsSize(int count) { return kSelectorAssignmentsHeaderSize + 10 * static_cast<size_t>(count); }

/** A client's audio settings. */
struct AudioSettings {
    uint8_t audioCodec;                    // AUDIO_CODEC
    uint8_t speakerDimReductionStep;
    uint16_t encodeSampleRate;             // AUDIO_ENCODE_SAMPLE_RATE_IN_HZ
    int8_t inputLevelGainStep;
    int8_t outputLevelGainStep;
    uint16_t silenceSuppressionTime;       // ms
    uint8_t packetResequencerDepth;
    uint8_t reserved9;
    uint16_t clientValue10;                // carried for the client, no meaning to the server
    uint8_t reserved12;
    uint8_t framesPerPacket;
    uint8_t agcEnable;
    uint8_t reserved15;
    int16_t agcThreshold;
    uint8_t encodingComplexity;
    uint8_t variableBitRate;
    uint16_t jitterBufferSize;             // ms
    uint16_t clientValue22;                // carried for the client, no meaning to the server
    uint8_t echoCancellation;
    uint8_t reserved25;
    uint16_t echoCancellationTailLength;
    uint8_t encodingQuality;
    uint8_t reserved29;
    uint16_t captureBufferSize;            // ms
    uint16_t rtpAudioPort;                 // IP_PORT_FOR_RTP_AUDIO
    uint8_t flags;                         // AUDIO_FLAG_*
    uint8_t encryptionMethod;
    uint8_t reserved36[14];
};

constexpr uint8_t AUDIO_FLAG_JITTER_BUFFER_SIZE_AUTOMATIC = 0x02;

/** Options layout of control panels, device interfaces and every other non-SIP, non-video client. */
struct PanelClientOptions {
    uint8_t administratorPrivileges;       // ADMINISTRATOR_PRIVELEGES
    uint8_t voiceActivityDetectionTimeByte; // copy of the 16-bit value, limited to 255
    uint8_t displayFlags;                  // PANEL_DISPLAY_*
    uint8_t hideDisabledSelectors;
    uint8_t hideSelectorLegends;
    uint8_t autoAnswerRingCount;
    uint8_t reconnectFlags;                // PANEL_RECONNECT_*
    uint8_t soundFlags;                    // PANEL_SOUND_*
    uint16_t restoreTalkTimeAfterDisconnect;
    uint16_t restoreListenTimeAfterDisconnect;
    uint8_t behaviourFlags;                // PANEL_BEHAVIOUR_*
    uint8_t reserved13;
    uint16_t buttonMask;                   // bit n shows panel button n
    uint8_t reserved16[5];
    uint8_t rtspStreamingMethod;
    uint16_t voiceActivityDetectionTime;
    uint16_t voiceActivityDetectionOffDelay;
    uint16_t connectionTimeout;            // ms
    uint8_t reserved28[172];
    uint8_t geoMappingFlags;               // bit 0 GEO_MAPPING_DISABLE
    double geoMappingLatitude;
    double geoMappingLongitude;
    uint8_t reserved217[333];
};

constexpr uint8_t PANEL_DISPLAY_SHOW_VOICE_ACTIVITY_INDICATION = 0x01;
constexpr uint8_t PANEL_DISPLAY_SHOW_VOICE_ACTIVITY_INDICATION_ON_LISTENS_ONLY = 0x02;
constexpr uint8_t PANEL_DISPLAY_RING_TONE_DISABLE = 0x04;
constexpr uint8_t PANEL_DISPLAY_PARTY_LINE_ASSIGNMENT_BUTTON = 0x08;
constexpr uint8_t PANEL_DISPLAY_AUTOMATIC_PAGE_SWITCH_ON_CALL_NOTIFICATION = 0x10;
constexpr uint8_t PANEL_DISPLAY_GEO_MAPPING_DISABLE = 0x40;
constexpr uint8_t PANEL_RECONNECT_SPLIT_SELECTOR_CENTER_ZONE = 0x01;
constexpr uint8_t PANEL_RECONNECT_ALWAYS_RESTORE_TALKS = 0x02;
constexpr uint8_t PANEL_RECONNECT_ALWAYS_RESTORE_LISTENS = 0x04;
constexpr uint8_t PANEL_RECONNECT_ACTIVATE_TALK_SELECTOR_ON_CALL_NOTIFICATION = 0x08;
constexpr uint8_t PANEL_RECONNECT_ASSIGN_TALK_SELECTOR_ON_CALL_NOTIFICATION = 0x20;
constexpr uint8_t PANEL_SOUND_PLAY_CLIENT_CONNECTION_SOUNDS = 0x01;
constexpr uint8_t PANEL_SOUND_PLAY_BATTERY_STATUS_MESSAGES = 0x02;
constexpr uint8_t PANEL_SOUND_PLAY_SELECTOR_ACTIVATION_MESSAGES = 0x04;
constexpr uint8_t PANEL_BEHAVIOUR_RESTART_IN_BACKGROUND = 0x01;
constexpr uint8_t PANEL_BEHAVIOUR_OPERATE_AS_BELTPACK = 0x02;
constexpr uint8_t PANEL_BEHAVIOUR_DISABLE_INTEGRATED_MICROPHONE_AND_SPEAKER = 0x04;
constexpr uint8_t GEO_MAPPING_FLAG_DISABLE = 0x01;
constexpr int kPanelButtonCount = 7;

/** Options layout of SIP devices (device types 100-149). */
struct SipClientOptions {
    uint8_t reserved0;
    uint16_t sipServerPort;                // IP_PORT_FOR_SIP_SERVER
    uint32_t sipServerAddress;             // IP_ADDRESS_FOR_SIP_SERVER
    uint8_t userNamePrefix;                // INTERNAL_SIP_CLIENT_USER_NAME_PREFIX
    uint8_t inboundSession;                // low nibble activation, high nibble deactivation
    uint8_t outboundSession;               // low nibble activation, high nibble deactivation
    uint8_t sipFlags;                      // SIP_FLAG_*
    FixedText8<26> automaticDialSequence;
    uint16_t stunServerPort;
    uint32_t stunServerAddress;
    uint16_t voiceActivityDetectionTime;
    uint16_t voiceActivityDetectionOffDelay;
    FixedText16<21> ringToneFileName;      // at an odd offset: bytes only
    FixedText16<21> answerSoundFileName;
    uint16_t autoAnswerDelayTime;
    uint16_t registrationExpirationTime;   // s
    uint16_t sessionExpirationTime;        // s
    uint16_t rtpTimeout;                   // s
    uint8_t rtpKeepAliveMethod;
    uint8_t rtpKeepAlivePayloadType;
    uint8_t transportProtocol;
    uint8_t reserved142[58];
    uint8_t geoMappingFlags;
    double geoMappingLatitude;
    double geoMappingLongitude;
    uint8_t reserved217[33];
    FixedText8<61> targetUserName;
    FixedText8<61> targetPrimaryHost;
    FixedText8<61> targetSecondaryHost;
    FixedText8<11> autoAnswerAccessCode;
    uint8_t digitOnInterfaceActivation;
    uint8_t digitOnInterfaceDeactivation;
    uint8_t reserved446[104];
};

constexpr uint8_t SIP_FLAG_SEND_SDP_WITH_INVITE_REQUEST = 0x01;
constexpr uint8_t SIP_FLAG_USE_SDP_FOR_RTP_DESTINATION = 0x02;
constexpr uint8_t SIP_FLAG_USE_PHONE_NUMBER_AS_CALLER_ID = 0x04;
constexpr uint8_t SIP_FLAG_USE_RTP_PACKETS_FOR_VOICE_ACTIVITY_DETECTION = 0x08;
constexpr uint8_t SIP_FLAG_USE_16KHZ_FOR_G722_TIMESTAMP = 0x10;
constexpr uint8_t SIP_FLAG_VOICE_ACTIVITY_LOGGING = 0x20;

/** Options layout of an RTSP video source (150) and a video streaming URI (151). */
struct VideoClientOptions {
    uint8_t rtspStreamingMethod;
    uint16_t rtspOverHttpPort;             // IP_PORT_FOR_RTSP_AND_RTP_OVER_HTTP
    FixedText8<181> rtspUri;
    uint8_t reserved184[16];
    uint8_t geoMappingFlags;
    double geoMappingLatitude;
    double geoMappingLongitude;
    uint8_t reserved217[333];
};

/** A client's options; the client's device class chooses the layout. */
union ClientOptions {
    PanelClientOptions panel;
    SipClientOptions sip;
    VideoClientOptions video;
    uint8_t bytes[550];
};

constexpr size_t kSipClientOptionsSize = 550;
constexpr size_t kPanelClientOptionsSize = 250;

enum class ClientOptionsLayout { Panel, Sip, Video };

constexpr ClientOptionsLayout ClientOptionsLayoutOf(int deviceType)
{
    if (IsSipDeviceType(deviceType))
        return ClientOptionsLayout::Sip;
    if (deviceType == kRtspVideoSourceType || deviceType == kVideoStreamingUriType)
        return ClientOptionsLayout::Video;
    return ClientOptionsLayout::Panel;
}

/** Login name and password of a client, or of the master system administrator (index -1). */
struct LoginCredentials {
    int16_t clientIndex;
    FixedText16<51> loginName;             // LOGIN_NAME
    FixedText16<21> loginPassword;         // LOGIN_PASSWORD
};

/** The system-wide settings. */
struct SystemOptions {
    uint16_t primaryServerAudioPort;       // IP_PORT_FOR_PRIMARY_SERVER_AUDIO
    uint16_t audioMixSampleRate;           // AUDIO_MIX_SAMPLE_RATE_IN_HZ
    uint32_t voiceActivityIndicationTextColor;
    uint32_t voiceActivityIndicationBackgroundColor;
    uint16_t primaryServerDataPort;        // IP_PORT_FOR_PRIMARY_SERVER_DATA
    uint32_t primaryServerAddress;         // IP_ADDRESS_FOR_PRIMARY_SERVER
    uint16_t secondaryServerDataPort;
    uint32_t secondaryServerAddress;
    int8_t audioOutputLevelGainStep;
    uint16_t secondaryServerAudioPort;
    uint16_t primaryServerSipPort;         // IP_PORT_FOR_PRIMARY_SERVER_SIP
    FixedText8<51> sipDomainName;
    uint16_t rtpAudioPortBase;             // IP_PORT_FOR_RTP_AUDIO_BASE
    uint16_t failoverDataPort;             // IP_PORT_FOR_FAILOVER_DATA
    uint32_t primaryServerNatAddress;
    uint32_t secondaryServerNatAddress;
    uint32_t trunkMasterInterfaceAddress;  // IP_ADDRESS_OF_INTERFACE_FOR_KELVO_TRUNK_MASTER
    uint32_t trunkMasterAddress;
    uint16_t trunkMasterPort;
    uint32_t delecInterfaceAddress;        // IP_ADDRESS_OF_INTERFACE_FOR_DELEC_ORATIS
    uint8_t reserved106[10];
    uint16_t value116;                     // carried for clients and console, no meaning here
    uint16_t failoverActivationDelay;      // s
    uint8_t failoverAutomaticFailbackType;
    uint16_t failoverAutomaticFailbackHour;
    uint16_t failoverAutomaticFailbackMinute;
    uint32_t glissardAddress;
    uint16_t glissardRtspPort;
    uint16_t glissardRtspOverHttpPort;
    uint32_t trunkMasterBackupAddress;
    uint16_t trunkMasterBackupPort;
    uint32_t geoMappingServerAddress;
    uint16_t geoMappingServerPort;
    FixedText8<11> geoMappingMissionName;
    uint8_t systemFlags;                   // SYSTEM_FLAG_*
    uint32_t tifMasterInterfaceAddress;    // IP_ADDRESS_OF_INTERFACE_FOR_KELVO_TIF_MASTER
    uint32_t tifMasterAddress;
    uint16_t tifMasterPort;
    uint32_t tifMasterBackupAddress;
    uint16_t tifMasterBackupPort;
    uint16_t configurationArchiveInterval; // hours
    uint8_t sipRegistrationExpirationDelay; // s
    uint16_t webServerHttpPort;
    uint16_t webServerHttpsPort;
    uint8_t batteryLevelMessages;          // bits 0-5: 5 % to 30 %
    uint16_t clientConnectSound;           // CLIENT_CONNECT_SOUND_RESOURCE_ID
    uint16_t clientConnectSoundChecksum;
    uint16_t clientDisconnectSound;
    uint16_t clientDisconnectSoundChecksum;
    uint32_t failoverInterfaceAddress;
    uint16_t webServerWsPort;
    uint16_t webServerWssPort;
    uint16_t zebTrunkingIntercomSize;
    uint8_t reserved199;
    uint32_t delecAddress[6];              // IP_ADDRESS_FOR_DELEC_ORATIS_1 to _6
    uint16_t delecDataPort[6];             // IP_PORT_FOR_DELEC_ORATIS_DATA_1 to _6
    FixedText8<61> pbxPrimaryHostName;
    FixedText8<61> pbxSecondaryHostName;
    int32_t dialPlanTimeout;
    int32_t dialPlanCount;
    FixedText8<25> dialPlans[kMaxDialPlans];
    FixedText8<51> videoMediaServerHostName;
    uint16_t videoMediaServerWsPort;
    uint16_t videoMediaServerWssPort;
    uint16_t videoApplicationServerWssPort;
    FixedText8<51> iceServerHostName;      // host:port
    uint8_t reserved724[476];
};

constexpr uint8_t SYSTEM_FLAG_SIP_DOMAIN_AUTHENTICATION = 0x01;
constexpr uint8_t SYSTEM_FLAG_IGNORE_8_CHARACTER_UNICODE_ALPHAS = 0x02;
constexpr uint8_t SYSTEM_FLAG_ALLOW_ASSIGNMENT_OF_SELECTOR_FOR_SELF = 0x04;
constexpr uint8_t SYSTEM_FLAG_BIT3 = 0x08;   // set by default, carried for clients and console

/** The look of the control panels. */
struct UserInterfaceSettings {
    uint32_t topBorderBackgroundColor;
    uint32_t bottomBorderBackgroundColor;
    uint32_t selectorWindowBackgroundColor;
    uint16_t selectorVerticalSpacing;
    uint16_t selectorHorizontalSpacing;
    uint32_t selectorNormalTextForegroundColor;
    uint32_t selectorNormalTextBackgroundColor;
    uint32_t selectorIlluminatedTextForegroundColor;
    uint32_t selectorIlluminatedTextBackgroundColor;
    uint32_t selectorDisabledTextForegroundColor;
    uint32_t selectorDisabledTextBackgroundColor;
    FixedText16<21> selectorWindowBackgroundFileName;
    uint16_t selectorWindowBackgroundChecksum;   // 0 = not yet computed
    FixedText16<21> selectorBackgroundFileName;
    uint16_t selectorBackgroundChecksum;
    FixedText16<21> logoFileName;
    uint16_t logoChecksum;
    uint8_t reserved172[28];
};

/** One remote system and its name. */
struct SystemInfo {
    uint8_t systemType;    // 0xFF in an unused record
    uint8_t systemIndex;   // 0xFF in an unused record
    FixedText16<21> systemName;
    uint8_t reserved44[56];
};

struct SelectorVolumeGain {
    int16_t label;
    int16_t gain;
};

/** The selectors of one client that have a volume gain of their own. */
struct SelectorVolumeGains {
    int16_t count;
    SelectorVolumeGain gains[kMaxSelectorVolumeGains];   // unused pairs hold {-1, 0}
};

constexpr size_t SelectorVolumeGainsSize(int count) { return 2 + 4 * static_cast<size_t>(count); }

constexpr int kMaxPartyLineMembers = 1000;
constexpr int kMaxListenPairs = 200;

struct PartyLineMember {
    int16_t client;   // client index; -1 stands for the default selector list
    uint8_t mode;     // SELECTOR_MODE_* bits of the member's entry
};

/** The members of a party line of this server, the form in which membership is read and replaced. */
struct PartyLineMembers {
    int16_t partyLineLabel;
    int16_t count;
    PartyLineMember members[kMaxPartyLineMembers];
};

constexpr size_t PartyLineMembersSize(int count) { return 4 + 3 * static_cast<size_t>(count); }

struct ListenPair {
    int16_t client;   // the listening client
    int16_t source;   // the client it listens to
};

/** Forced or blocked listens of every client as the failover link sends them. */
struct ListenPairList {
    int16_t count;
    ListenPair pairs[kMaxListenPairs];
};

#pragma pack(pop)

static_assert(sizeof(LabelInfo) == 300);
static_assert(offsetof(LabelInfo, description) == 14 && offsetof(LabelInfo, selectorName) == 116);
static_assert(offsetof(LabelInfo, selectorNameListenOnly) == 158 && offsetof(LabelInfo, externalNameLong) == 200);
static_assert(offsetof(LabelInfo, externalNameShort) == 242 && offsetof(LabelInfo, flags) == 260);
static_assert(offsetof(LabelInfo, selectorTextForegroundColor) == 264 && offsetof(LabelInfo, optionFlags) == 280);
static_assert(offsetof(LabelInfo, selectorAssignmentsTemplate) == 282 && offsetof(LabelInfo, associatedFourWire) == 288);
static_assert(offsetof(LabelInfo, alphaFunctionType) == 292);

static_assert(sizeof(SelectorAssignment) == 10 && offsetof(SelectorAssignment, receiveGain) == 6);
static_assert(sizeof(SelectorAssignments) == 11028);
static_assert(offsetof(SelectorAssignments, splitScreenPosition) == 22 && offsetof(SelectorAssignments, entryCount) == 24);
static_assert(offsetof(SelectorAssignments, selectorsPerRow) == 26 && offsetof(SelectorAssignments, entries) == 28);

static_assert(sizeof(AudioSettings) == 50);
static_assert(offsetof(AudioSettings, clientValue10) == 10 && offsetof(AudioSettings, framesPerPacket) == 13);
static_assert(offsetof(AudioSettings, agcThreshold) == 16 && offsetof(AudioSettings, jitterBufferSize) == 20);
static_assert(offsetof(AudioSettings, echoCancellationTailLength) == 26 && offsetof(AudioSettings, captureBufferSize) == 30);
static_assert(offsetof(AudioSettings, rtpAudioPort) == 32 && offsetof(AudioSettings, encryptionMethod) == 35);

static_assert(sizeof(PanelClientOptions) == 550 && sizeof(SipClientOptions) == 550);
static_assert(sizeof(VideoClientOptions) == 550 && sizeof(ClientOptions) == 550);
static_assert(offsetof(PanelClientOptions, restoreTalkTimeAfterDisconnect) == 8 && offsetof(PanelClientOptions, buttonMask) == 14);
static_assert(offsetof(PanelClientOptions, rtspStreamingMethod) == 21 && offsetof(PanelClientOptions, voiceActivityDetectionTime) == 22);
static_assert(offsetof(PanelClientOptions, connectionTimeout) == 26 && offsetof(PanelClientOptions, geoMappingFlags) == 200);
static_assert(offsetof(PanelClientOptions, geoMappingLatitude) == 201 && offsetof(PanelClientOptions, geoMappingLongitude) == 209);
static_assert(offsetof(SipClientOptions, sipServerPort) == 1 && offsetof(SipClientOptions, sipServerAddress) == 3);
static_assert(offsetof(SipClientOptions, automaticDialSequence) == 11 && offsetof(SipClientOptions, stunServerPort) == 37);
static_assert(offsetof(SipClientOptions, voiceActivityDetectionTime) == 43 && offsetof(SipClientOptions, ringToneFileName) == 47);
static_assert(offsetof(SipClientOptions, answerSoundFileName) == 89 && offsetof(SipClientOptions, autoAnswerDelayTime) == 131);
static_assert(offsetof(SipClientOptions, rtpKeepAliveMethod) == 139 && offsetof(SipClientOptions, transportProtocol) == 141);
static_assert(offsetof(SipClientOptions, geoMappingFlags) == 200 && offsetof(SipClientOptions, targetUserName) == 250);
static_assert(offsetof(SipClientOptions, targetPrimaryHost) == 311 && offsetof(SipClientOptions, targetSecondaryHost) == 372);
static_assert(offsetof(SipClientOptions, autoAnswerAccessCode) == 433 && offsetof(SipClientOptions, digitOnInterfaceDeactivation) == 445);
static_assert(offsetof(VideoClientOptions, rtspUri) == 3 && offsetof(VideoClientOptions, geoMappingFlags) == 200);

static_assert(sizeof(LoginCredentials) == 146 && offsetof(LoginCredentials, loginPassword) == 104);

static_assert(sizeof(SystemOptions) == 1200);
static_assert(offsetof(SystemOptions, primaryServerDataPort) == 12 && offsetof(SystemOptions, primaryServerAddress) == 14);
static_assert(offsetof(SystemOptions, audioOutputLevelGainStep) == 24 && offsetof(SystemOptions, secondaryServerAudioPort) == 25);
static_assert(offsetof(SystemOptions, sipDomainName) == 29 && offsetof(SystemOptions, rtpAudioPortBase) == 80);
static_assert(offsetof(SystemOptions, delecInterfaceAddress) == 102 && offsetof(SystemOptions, value116) == 116);
static_assert(offsetof(SystemOptions, failoverAutomaticFailbackType) == 120 && offsetof(SystemOptions, glissardAddress) == 125);
static_assert(offsetof(SystemOptions, geoMappingMissionName) == 145 && offsetof(SystemOptions, systemFlags) == 156);
static_assert(offsetof(SystemOptions, tifMasterInterfaceAddress) == 157 && offsetof(SystemOptions, tifMasterBackupPort) == 171);
static_assert(offsetof(SystemOptions, configurationArchiveInterval) == 173 && offsetof(SystemOptions, webServerHttpPort) == 176);
static_assert(offsetof(SystemOptions, batteryLevelMessages) == 180 && offsetof(SystemOptions, clientDisconnectSoundChecksum) == 187);
static_assert(offsetof(SystemOptions, failoverInterfaceAddress) == 189 && offsetof(SystemOptions, zebTrunkingIntercomSize) == 197);
static_assert(offsetof(SystemOptions, delecAddress) == 200 && offsetof(SystemOptions, delecDataPort) == 224);
static_assert(offsetof(SystemOptions, pbxPrimaryHostName) == 236 && offsetof(SystemOptions, pbxSecondaryHostName) == 297);
static_assert(offsetof(SystemOptions, dialPlanTimeout) == 358 && offsetof(SystemOptions, dialPlanCount) == 362);
static_assert(offsetof(SystemOptions, dialPlans) == 366 && offsetof(SystemOptions, videoMediaServerHostName) == 616);
static_assert(offsetof(SystemOptions, videoApplicationServerWssPort) == 671 && offsetof(SystemOptions, iceServerHostName) == 673);

static_assert(sizeof(UserInterfaceSettings) == 200);
static_assert(offsetof(UserInterfaceSettings, selectorNormalTextForegroundColor) == 16);
static_assert(offsetof(UserInterfaceSettings, selectorWindowBackgroundFileName) == 40);
static_assert(offsetof(UserInterfaceSettings, selectorWindowBackgroundChecksum) == 82);
static_assert(offsetof(UserInterfaceSettings, selectorBackgroundChecksum) == 126 && offsetof(UserInterfaceSettings, logoChecksum) == 170);

static_assert(sizeof(SystemInfo) == 100 && offsetof(SystemInfo, systemName) == 2);
static_assert(sizeof(SelectorVolumeGains) == 82);
static_assert(sizeof(PartyLineMember) == 3 && sizeof(PartyLineMembers) == 3004);
static_assert(sizeof(ListenPairList) == 802);

// Checks of records received from peers (consoles, the failover peer, the REST API).

/** A selector list of `length` bytes is whole: header present, count 0-1100, entries within the bytes. */
bool IsSelectorAssignmentsAcceptable(const void* record, size_t length);

/** A selector volume list of `length` bytes is whole: count 0-20, pairs within the bytes. */
bool IsSelectorVolumeGainsAcceptable(const void* record, size_t length);

// Force a terminator into every text field of a received record, so that no reader runs past its
// field, and drop control characters, so that no peer can break a line of the configuration file.
void SanitizeTexts(LabelInfo& label);
void SanitizeTexts(LoginCredentials& credentials);
void SanitizeTexts(ClientOptions& options, ClientOptionsLayout layout);
void SanitizeTexts(SystemOptions& options);
void SanitizeTexts(UserInterfaceSettings& settings);
void SanitizeTexts(SystemInfo& system);
