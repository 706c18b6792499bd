#pragma once
// Messages of the failover link between the primary and the secondary server, besides the
// configuration records it replicates under their own IDs. Payloads are little-endian and packed.

#include "common/fixedtext.h"

#include <cstddef>
#include <cstdint>

enum FailoverMessageId : uint16_t {
    CONFIGURATION_DATA_FIXED_GROUP_STATE = 2003,
    CONFIGURATION_DATA_CLIENT_STATISTICS = 2019,
    FAILOVER_STATUS = 7001,
    FAILOVER_STATUS_RESPONSE = 7002,
    FAILOVER_GRAPHICS_FILE_REQUEST = 7004,
    FAILOVER_GRAPHICS_FILE_RESPONSE = 7005,
    FAILOVER_BLOCKED_LISTEN_UPDATE = 7006,
    FAILOVER_FORCED_LISTEN_UPDATE = 7007,
    FAILOVER_SOUND_FILE_REQUEST = 7008,
    FAILOVER_SOUND_FILE_RESPONSE = 7009,
    // Who pays for the credentials labels' administrators made: the text of the server's
    // "Credential Makers.txt" (CCredentialMakers::ToText), sent after the labels and credentials
    // it names. A peer that does not know the ID drops it.
    FAILOVER_CREDENTIAL_MAKERS = 7010,
};

/** Largest files the link carries. */
constexpr size_t kFailoverGraphicsFileMaxBytes = 80000;
constexpr size_t kFailoverSoundFileMaxBytes = 480000;

#pragma pack(push, 1)

/** FAILOVER_STATUS and FAILOVER_STATUS_RESPONSE. */
struct FailoverStatus {
    uint8_t state;
    uint8_t reserved1;
    uint16_t clientCount;
    uint8_t reserved4[12];
};

/** FAILOVER_GRAPHICS_FILE_REQUEST and FAILOVER_SOUND_FILE_REQUEST. */
struct FailoverFileName {
    FixedText16<21> name;
};

/** Head of FAILOVER_GRAPHICS_FILE_RESPONSE and FAILOVER_SOUND_FILE_RESPONSE; the file's bytes follow. */
struct FailoverFileHead {
    FixedText16<21> name;
    uint16_t reserved42;
    uint32_t byteCount;
};

#pragma pack(pop)

static_assert(sizeof(FailoverStatus) == 16 && offsetof(FailoverStatus, clientCount) == 2);
static_assert(sizeof(FailoverFileName) == 42);
static_assert(sizeof(FailoverFileHead) == 48 && offsetof(FailoverFileHead, byteCount) == 44);
