#pragma once
// The application-update service: message IDs 0 to 8 of the TCP transport, which every peer meets
// before its own protocol (identification, compatibility, update download). The server answers
// them; the console and the failover link send them. Payloads are little-endian and packed.

#include <cstddef>
#include <cstdint>

enum ApplicationMessageId : uint16_t {
    APPLICATION_ID = 0,
    APPLICATION_COMPATIBILITY_REQUEST = 1,
    APPLICATION_COMPATIBILITY_RESPONSE = 2,
    APPLICATION_INFO_REQUEST = 3,
    APPLICATION_INFO_RESPONSE = 4,
    APPLICATION_COMPONENT_INFO_REQUEST = 5,
    APPLICATION_COMPONENT_INFO_RESPONSE = 6,
    APPLICATION_COMPONENT_DATA_REQUEST = 7,
    APPLICATION_COMPONENT_DATA_RESPONSE = 8,
};

/** Bytes of component data in one block; the last block of a component is shorter. */
constexpr uint32_t kComponentBlockBytes = 16350;
/** Block number of a failed data response: the peer asks for the block again. */
constexpr uint16_t kFailedComponentBlock = 0xFFFF;
/** UTF-16 units of a component's file name, terminator included. */
constexpr size_t kComponentFileNameChars = 100;

/** Peers older than this get the 2-byte compatibility response. */
constexpr uint16_t kLongCompatibilityResponseMajor = 2;
constexpr uint16_t kLongCompatibilityResponseMinor = 3;

#pragma pack(push, 1)

/** APPLICATION_ID and APPLICATION_COMPATIBILITY_REQUEST. */
struct ApplicationIdentity {
    uint32_t applicationId;
    uint32_t version; // packed
};

/** APPLICATION_COMPATIBILITY_RESPONSE to peers older than 2.3. */
struct ApplicationCompatibilityShortResponse {
    uint8_t compatible;
    uint8_t updateAvailable;
};

/** APPLICATION_COMPATIBILITY_RESPONSE to every other peer. */
struct ApplicationCompatibilityResponse {
    uint32_t serverApplicationId;
    uint32_t serverVersion; // packed
    uint8_t compatible;
    uint8_t updateAvailable;
    uint8_t reserved[2];
};

struct ApplicationInfoRequest {
    uint32_t applicationId;
};

struct ApplicationInfoResponse {
    uint32_t updateVersion; // packed; 0 when there is none
    uint32_t totalSize;     // bytes of all component files
    uint16_t componentCount;
    uint8_t prompt;         // not 0: ask the operator first
    uint8_t reserved;
};

/** Older peers send it without the reserved word (6 bytes). */
struct ApplicationComponentInfoRequest {
    uint32_t applicationId;
    uint16_t componentIndex;
    uint16_t reserved;
};
constexpr uint32_t kComponentInfoRequestMinBytes = 6;

struct ApplicationComponentInfoResponse {
    uint16_t reserved;
    char16_t fileName[kComponentFileNameChars];
    uint16_t reserved2;
    uint32_t fileSize;
    /** 0 plain file, 2 installer run with the console's command line, other installer run without arguments. */
    uint8_t runFlag;
    uint8_t reserved3[3];
};

struct ApplicationComponentDataRequest {
    uint32_t applicationId;
    uint16_t componentIndex;
    uint16_t block;
};

/** Followed by `length` data bytes (at most one block). */
struct ApplicationComponentDataHeader {
    uint16_t block; // kFailedComponentBlock when the block could not be read
    uint16_t length;
};

#pragma pack(pop)

static_assert(sizeof(ApplicationIdentity) == 8);
static_assert(sizeof(ApplicationCompatibilityShortResponse) == 2);
static_assert(sizeof(ApplicationCompatibilityResponse) == 12 && offsetof(ApplicationCompatibilityResponse, compatible) == 8);
static_assert(sizeof(ApplicationInfoRequest) == 4);
static_assert(sizeof(ApplicationInfoResponse) == 12 && offsetof(ApplicationInfoResponse, prompt) == 10);
static_assert(sizeof(ApplicationComponentInfoRequest) == 8);
static_assert(sizeof(ApplicationComponentInfoResponse) == 212);
static_assert(offsetof(ApplicationComponentInfoResponse, fileName) == 2);
static_assert(offsetof(ApplicationComponentInfoResponse, fileSize) == 204);
static_assert(offsetof(ApplicationComponentInfoResponse, runFlag) == 208);
static_assert(sizeof(ApplicationComponentDataRequest) == 8 && offsetof(ApplicationComponentDataRequest, block) == 6);
static_assert(sizeof(ApplicationComponentDataHeader) == 4);
