#pragma once
// ADMIN_CLIENT_STATISTICS_RESPONSE as the console reads it: a 12-byte head (record count, the
// server's time) and one 80-byte record per client index.

#include "common/administrationmessages.h"

#include <cstddef>
#include <cstdint>

#pragma pack(push, 1)
struct ClientStatisticsEntry {
    uint8_t flags;  // bit 0 on-line
    uint8_t systemCpu;
    uint8_t processCpu;
    uint8_t clipCount;
    int64_t stateTime;  // server time of the last change between on-line and off-line
    int32_t disconnectCount;
    int64_t disconnectedSeconds;
    uint32_t sendGood, sendLost, receiveGood, receiveLost;
    uint32_t receiveBytes, sendBytes;
    uint16_t underruns;
    int16_t sendJitter;
    uint8_t receiveFill, sendFill;
    uint16_t forcedDrops;
    uint32_t address;
    uint32_t version;
    int16_t sendJitterBuffer, receiveJitter, receiveJitterBuffer;
    uint8_t batteryLevel, batteryState;
    uint8_t reserved72[8];
};
#pragma pack(pop)
static_assert(sizeof(ClientStatisticsEntry) == kClientStatisticsRecordBytes);
static_assert(offsetof(ClientStatisticsEntry, address) == 56 && offsetof(ClientStatisticsEntry, version) == 60);

constexpr size_t kClientStatisticsReplyHead = 12;
