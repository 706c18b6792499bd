#pragma once
// The messages between this server and the trunk master: one ID byte after the link header, then
// the payload. Numbers are big-endian except the alpha CRC fields. The builders return whole
// payloads; the parsers take a payload and its size and refuse one too short for its layout, so no
// handler reads beyond what arrived.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// Trunk master → server.
enum TrunkMasterMessageId : uint8_t {
    TM2MC_MATRIX_NAMES_4_CHARACTER_MESSAGE = 1,
    TM2MC_DELETE_REMOTE_ALPHAS_MESSAGE = 2,
    TM2MC_TRUNK_DEFINITIONS_MESSAGE = 3,
    TM2MC_TRUNK_UNDEFINE_MESSAGE = 4,
    TM2MC_TRUNK_ALLOCATION_MESSAGE = 5,
    TM2MC_TRUNK_CROSSPOINTS_MESSAGE = 6,
    TM2MC_NO_TRUNKS_AVAILABLE_MESSAGE = 7,
    TM2MC_INCOMING_CALL_TALLY_MESSAGE = 9,
    TM2MC_TIF_DIAL_REQUEST_FROM_REMOTE_MATRIX_MESAGE = 10,
    TM2MC_CLEAR_PENDING_REQUESTS_MESSAGE = 14,
    TM2MC_VALIDATE_REQUEST_MESSAGE = 15,
    TM2MC_INTERCOM_GROUPS_MESSAGE = 16,
    TM2MC_COMMAND_LINE_PROTOCOL_REQUEST_MESSAGE = 17,
    TM2MC_WHICH_INTERCOMS_ARE_TALKING_MESSAGE = 19,
    TM2MC_REMOTE_ALPHAS_CRC_MESSAGE = 20,
    TM2MC_RESEND_LOCAL_ALPHAS_MESSAGE = 21,
    TM2MC_TALLY_FROM_REMOTE_MATRIX_MESSAGE = 22,
    TM2MC_MONITOR_FUNCTION_FOR_ACTIVITY_MESSAGE = 23,
    TM2MC_KILL_BUSY_TALLY_MESSAGE = 24,
    TM2MC_TRUNK_MASTER_OPTIONS_MESSAGE = 25,
    TM2MC_MATRIX_NAMES_4_6_8_CHARACTER_MESSAGE = 26,
    TM2MC_REMOTE_ALPHAS_4_6_8_CHARACTER_MESSAGE = 27,
    TM2MC_MATRIX_NAMES_8U_CHARACTER_MESSAGE = 28,
    TM2MC_REMOTE_ALPHAS_MESSAGE = 29,
    TM2MC_CHALLENGE_MESSAGE = 30,
    TM2MC_ETHERNET_LINK_STATE_MESSAGE = 31,
    TM2MC_MATRIX_NAMES_EXTENDED_MESSAGE = 34,
    TM2MC_INTERCOM_GROUPS_EXTENDED_MESSAGE = 35,
};

// Server → trunk master.
enum MatrixControllerMessageId : uint8_t {
    MC2TM_TRUNK_ALLOCATION_REQUEST_MESSAGE = 2,
    MC2TM_TRUNK_DEALLOCATION_REQUEST_MESSAGE = 3,
    MC2TM_TRUNK_QUERY_MESSAGE = 4,
    MC2TM_INTERCOM_IDENTIFICATION_MESSAGE = 8,
    MC2TM_DIAL_REQUEST_TO_REMOTE_MATRICES_MESSAGE = 9,
    MC2TM_LOCAL_ALPHAS_CRC_MESSAGE = 16,
    MC2TM_RESEND_REMOTE_ALPHAS_MESSAGE = 17,
    MC2TM_FUNCTION_ACTIVE_MESSAGE = 19,
    MC2TM_INTERCOM_OPTIONS_MESSAGE = 23,
    MC2TM_LOCAL_ALPHAS_4_6_8_8U_MESSAGE = 24,
    MC2TC_CHALLENGE_REPLY_MESSAGE = 25,
    MC2TM_ETHERNET_LINK_STATE_MESSAGE = 26,
    MC2TM_OUT_OF_SERVICE_TRUNKS_MESSAGE = 33,
};

/** A link message holds at most 1472 bytes: header 8, ID 1, payload the rest. */
constexpr size_t kTrunkMasterPayloadMax = 1463;

/** Function types of the alpha tables (`AlphaFunctionType`); 130 is mapped to category 8. */
enum AlphaFunctionType : uint8_t {
    ALPHA_PORT = 0,
    ALPHA_PARTY_LINE = 1,
    ALPHA_IFB = 2,
    ALPHA_SPECIAL_LIST = 3,
    ALPHA_RELAYS = 4,
    ALPHA_ISO = 5,
    ALPHA_UPL_RESOURCES = 6,
    ALPHA_IFB_SPECIAL_LIST = 7,
    ALPHA_IFB_WITH_AUTO_TABLE = 130,
};
constexpr int kAlphaFunctionTypes = 8;
constexpr int kAlphaFunctionIndexes = 1024;
constexpr int kAlphaCrcBlock = 64;
constexpr int kAlphaCrcBlocks = kAlphaFunctionIndexes / kAlphaCrcBlock;
constexpr uint8_t kEndOfFunctionTypes = 0xFF;
constexpr uint16_t kAlphaCrcInitial = 0xE553;
constexpr int kLocalMatrixIndex = 255;

/** A 16-bit number stored big-endian, readable at any offset. */
struct BigEndian16 {
    uint8_t bytes[2];
    uint16_t Get() const { return uint16_t((bytes[0] << 8) | bytes[1]); }
    void Set(uint16_t value)
    {
        bytes[0] = uint8_t(value >> 8);
        bytes[1] = uint8_t(value);
    }
};

/** A 16-bit number stored little-endian (the alpha CRC fields). */
struct LittleEndian16 {
    uint8_t bytes[2];
    uint16_t Get() const { return uint16_t(bytes[0] | (bytes[1] << 8)); }
    void Set(uint16_t value)
    {
        bytes[0] = uint8_t(value);
        bytes[1] = uint8_t(value >> 8);
    }
};

#pragma pack(push, 1)
/** One function's alpha as sent and as the CRC runs over it. */
struct AlphaEntryRecord {
    char alpha4[4];
    uint8_t restrictions; // bit 1 no assignment by users, bit 2 no assignment by administrators
    uint8_t zero;
    char alpha6[6];
    char alpha8[8];
    BigEndian16 alpha8U[8];
};
/** 20 and 16 (the matrix index only in 20). */
struct AlphasCrcPayload {
    uint8_t functionType;
    BigEndian16 total;
    BigEndian16 start;
    BigEndian16 count;
    LittleEndian16 crc;
};
struct RemoteAlphasCrcPayload {
    uint8_t matrixIndex;
    AlphasCrcPayload crc;
};
/** 17. */
struct ResendRemoteAlphasPayload {
    uint8_t matrixIndex;
    uint8_t functionType;
    BigEndian16 start;
    BigEndian16 count;
};
/** 21. */
struct ResendLocalAlphasPayload {
    uint8_t functionType;
    BigEndian16 start;
    BigEndian16 count;
};
/** One entry of 29. */
struct RemoteAlphaEntry {
    BigEndian16 functionIndex;
    uint8_t restrictions;
    char alpha4[4];
    char alpha6[6];
    char alpha8[8];
    BigEndian16 alpha8U[8];
};
/** One entry of 24. */
struct LocalAlphaEntry {
    BigEndian16 functionIndex;
    AlphaEntryRecord alpha;
};
/** 8. */
struct IntercomIdentificationPayload {
    uint8_t intercomType;
    BigEndian16 intercomSize;
};
/** A local function and a remote one, as the trunk messages carry them. */
struct TrunkFunctionPair {
    uint8_t localFunctionType;
    BigEndian16 localFunctionIndex;
    uint8_t matrixNumber;
    uint8_t remoteFunctionType;
    BigEndian16 remoteFunctionIndex;
};
/** 2. */
struct TrunkAllocationRequestPayload {
    BigEndian16 trunkNumber;
    uint8_t flags;
    uint8_t ifb;
    uint8_t zero;
    TrunkFunctionPair functions;
};
/** 3. */
struct TrunkDeallocationRequestPayload {
    BigEndian16 trunkNumber;
    TrunkFunctionPair functions;
};
/** 9, up to the dial length; the marker and codes follow. */
struct DialRequestHead {
    BigEndian16 localFunctionIndex;
    uint8_t one;
    uint8_t matrixNumber;
    uint8_t remoteFunctionType;
    BigEndian16 remoteFunctionIndex;
    BigEndian16 trunkNumber;
    uint8_t dialLength;
};
/** 19 (server → trunk master). */
struct FunctionActivePayload {
    uint8_t functionType;
    BigEndian16 functionIndex;
    uint8_t active;
};
/** 22. */
struct RemoteTallyPayload {
    uint8_t matrixNumber;
    uint8_t functionType;
    BigEndian16 functionIndex;
};
#pragma pack(pop)

static_assert(sizeof(AlphaEntryRecord) == 36 && offsetof(AlphaEntryRecord, alpha8U) == 20);
static_assert(sizeof(AlphasCrcPayload) == 9 && sizeof(RemoteAlphasCrcPayload) == 10);
static_assert(sizeof(ResendRemoteAlphasPayload) == 6 && sizeof(ResendLocalAlphasPayload) == 5);
static_assert(sizeof(RemoteAlphaEntry) == 37 && sizeof(LocalAlphaEntry) == 38);
static_assert(sizeof(IntercomIdentificationPayload) == 3);
static_assert(sizeof(TrunkFunctionPair) == 7 && sizeof(TrunkAllocationRequestPayload) == 12 && sizeof(TrunkDeallocationRequestPayload) == 9);
static_assert(sizeof(DialRequestHead) == 10 && sizeof(FunctionActivePayload) == 4 && sizeof(RemoteTallyPayload) == 4);

using TrunkMasterPayload = std::vector<uint8_t>;

// Builders (server → trunk master).

/** 26: controller state 1, link state 6 for the primary role, 3 for the secondary. */
TrunkMasterPayload BuildEthernetLinkState(bool primary);
/** 23: 7D A0, and 01 when the trunk master supports 255 matrices. */
TrunkMasterPayload BuildIntercomOptions(bool matrices255);
/** 8: intercom type 0x10 and the size. */
TrunkMasterPayload BuildIntercomIdentification(uint16_t intercomSize);
/** 16 for one block of a type. */
TrunkMasterPayload BuildLocalAlphasCrc(uint8_t functionType, uint16_t total, uint16_t start, uint16_t count, uint16_t crc);
/** 16: the end of the types. */
TrunkMasterPayload BuildLocalAlphasCrcEnd();
/** 17. */
TrunkMasterPayload BuildResendRemoteAlphas(uint8_t matrixIndex, uint8_t functionType, uint16_t start, uint16_t count);
/** 24: the entries, at most 16, with their 0-based function indexes. */
TrunkMasterPayload BuildLocalAlphas(uint8_t functionType, const std::vector<std::pair<uint16_t, AlphaEntryRecord>>& entries);
/** 19: function index 1-based as on the wire. */
TrunkMasterPayload BuildFunctionActive(uint8_t functionType, uint16_t wireFunctionIndex, bool active);
/** The functions of a trunk request, indexes as on the wire (1-based). */
struct TrunkFunctions {
    uint8_t localFunctionType = 0;
    uint16_t localFunctionIndex = 0;
    uint8_t matrixNumber = 0;
    uint8_t remoteFunctionType = 0;
    uint16_t remoteFunctionIndex = 0;
};
/** 2: trunk 0 asks for a new trunk. */
TrunkMasterPayload BuildTrunkAllocationRequest(uint16_t trunkNumber, bool talk, bool listen, const TrunkFunctions& functions);
/** 3. */
TrunkMasterPayload BuildTrunkDeallocationRequest(uint16_t trunkNumber, const TrunkFunctions& functions);
/** 4: the trunk port number as received. */
TrunkMasterPayload BuildTrunkQuery(uint16_t trunkPortNumber);
/**
 * 9: the local index 0-based, the remote index as on the wire; a sequence of '0'-'9', '*', '#' and
 * '=' (pause) becomes '>' and its codes (other characters are left out), none becomes '?'.
 */
TrunkMasterPayload BuildDialRequest(uint16_t localFunctionIndex, uint8_t matrixNumber, uint8_t remoteFunctionType,
                                    uint16_t remoteFunctionIndex, uint16_t trunkNumber, const char* sequence);
/** 33: byte offset, bit count and the bitmap. */
TrunkMasterPayload BuildOutOfServiceTrunks(uint16_t byteOffset, uint16_t bitCount, const std::vector<uint8_t>& bitmap);
/** A dial character as its code (1-12, '=' kept as 0x3D); 0 for a character without one. */
uint8_t DialCode(char c);

/** Inputs of the challenge reply besides the challenge itself. */
struct ChallengeContext {
    const uint8_t* sharedText = nullptr; // 256 bytes
    uint8_t talkingMatrices[4] = {};     // the first bytes of the last 19
    char localMatrixName[4] = {};
    uint8_t random[4] = {};              // r0..r3
};
/** 25: revision 1, block B, and the SHA-1 digest over 0x19, 0x01, block B and block C. */
TrunkMasterPayload BuildChallengeReply(const ChallengeContext& context, const uint8_t* challenge, uint8_t count);

// Parsers (trunk master → server). Each refuses (nullopt) a payload shorter than its layout.

struct LinkStateMessage {
    uint8_t computerState = 0;
    uint8_t linkState = 0;
};
std::optional<LinkStateMessage> ParseEthernetLinkState(const uint8_t* data, size_t size);

struct TrunkMasterOptions {
    bool shortForm = false; // the 1-byte form: 255 matrices off, out-of-service trunks kept
    bool ifbTallies = false;
    bool otherTrunkMasters = false;
    bool outOfServiceTrunks = false;
    bool matrices255 = false;
};
std::optional<TrunkMasterOptions> ParseTrunkMasterOptions(const uint8_t* data, size_t size);

struct ChallengeMessage {
    uint8_t highestRevision = 0;
    uint8_t count = 0;
    const uint8_t* bytes = nullptr;
};
std::optional<ChallengeMessage> ParseChallenge(const uint8_t* data, size_t size);

/** 19: the bits of matrices 0-254; bits beyond a short payload read as 0. */
struct TalkingMatrices {
    std::array<uint8_t, 32> bitmap{};
    bool Connected(int matrixIndex) const { return (bitmap[matrixIndex / 8] >> (matrixIndex % 8)) & 1; }
};
TalkingMatrices ParseTalkingMatrices(const uint8_t* data, size_t size);

struct RemoteAlphasCrcMessage {
    uint8_t matrixIndex = 0;
    uint8_t functionType = 0;
    uint16_t total = 0;
    uint16_t start = 0;
    uint16_t count = 0;
    uint16_t crc = 0;
};
std::optional<RemoteAlphasCrcMessage> ParseRemoteAlphasCrc(const uint8_t* data, size_t size);

struct ResendLocalAlphasMessage {
    uint8_t functionType = 0;
    uint16_t start = 0;
    uint16_t count = 0;
};
std::optional<ResendLocalAlphasMessage> ParseResendLocalAlphas(const uint8_t* data, size_t size);

struct RemoteAlphasMessage {
    uint8_t matrixNumber = 0;
    uint8_t functionType = 0;
    uint8_t clearFlag = 0;
    std::vector<RemoteAlphaEntry> entries; // whole entries only
    bool partialEntry = false;
};
std::optional<RemoteAlphasMessage> ParseRemoteAlphas(const uint8_t* data, size_t size);

struct DeleteRemoteAlphasMessage {
    uint8_t matrixNumber = 0;
    uint8_t functionType = 0;
    uint8_t flag = 0;
    std::vector<uint16_t> functionIndexes;
    bool partialEntry = false;
};
std::optional<DeleteRemoteAlphasMessage> ParseDeleteRemoteAlphas(const uint8_t* data, size_t size);

/** One matrix name of 1, 26, 28 or 34; the forms not carried stay empty. */
struct MatrixNameEntry {
    uint8_t matrixNumber = 0;
    std::string name4, name6, name8;
    std::u16string name8U;
    bool has4 = false, has6 = false, has8 = false, has8U = false;
};
struct MatrixNamesMessage {
    std::vector<MatrixNameEntry> entries;
    bool partialEntry = false;
};
MatrixNamesMessage ParseMatrixNames4(const uint8_t* data, size_t size);
MatrixNamesMessage ParseMatrixNames468(const uint8_t* data, size_t size);
MatrixNamesMessage ParseMatrixNames8U(const uint8_t* data, size_t size);
MatrixNamesMessage ParseMatrixNamesExtended(const uint8_t* data, size_t size);

std::optional<RemoteTallyPayload> ParseRemoteTally(const uint8_t* data, size_t size);
/** 17: the request byte. */
std::optional<uint8_t> ParseCommandLineRequest(const uint8_t* data, size_t size);

/** 8 UTF-16 units big-endian up to the first 0. */
std::u16string ReadUnicodeAlpha(const BigEndian16 (&units)[8]);
