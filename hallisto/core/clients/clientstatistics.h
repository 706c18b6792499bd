#pragma once
// The statistics of every client index: connected or not since when, how often and how long it was
// away, audio counters from both ends, jitter, CPU, battery and version. Login, logout, the status
// reports, the audio threads and the mixer fill it; the console and the REST API read copies of
// the whole block. One process-wide object, reached through GetClientStatistics().

#include "common/configurationrecords.h"
#include "common/clientmessages.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <vector>

#pragma pack(push, 1)

struct ClientStatisticsRecord {
    uint8_t flags;                     // bit 0 connected
    uint8_t systemCpu;                 // percent, 255 not reported
    uint8_t processCpu;
    uint8_t receiveClipCount;
    int64_t stateTime;                 // last connect or disconnect, seconds since 1970
    uint32_t disconnectCount;
    int64_t disconnectedSeconds;       // cumulative
    uint32_t serverPacketsReceived;
    uint32_t serverPacketsLost;        // since the last reset
    uint32_t clientPacketsReceived;    // the client's report
    uint32_t clientPacketsLost;        // the client's report, since the last reset
    uint32_t clientReceiveBytes;
    uint32_t clientSendBytes;
    uint16_t mixerUnderrunCount;
    uint16_t serverJitter;             // ms
    uint8_t receiveBufferFill;         // ms, at most 255 (the audio threads write it)
    uint8_t sendBufferFill;
    uint16_t forcedDropCount;
    uint8_t clientAddress[4];          // first byte first
    uint32_t clientVersion;            // packed
    uint16_t serverJitterBufferSize;   // ms
    int16_t clientJitter;              // ms, -1 not reported
    uint16_t clientJitterBufferSize;   // ms
    uint8_t batteryLevel;              // percent, 255 not reported
    uint8_t batteryState;              // 255 not reported
    uint8_t reserved72[8];
};

/** The payload of the console's statistics answer. */
struct ClientStatisticsBlock {
    uint32_t recordCount;              // highest client index in use + 1, set when sent
    int64_t currentTime;               // seconds since 1970, set when sent
    ClientStatisticsRecord records[kClientCount];
};

#pragma pack(pop)

static_assert(sizeof(ClientStatisticsRecord) == 80);
static_assert(offsetof(ClientStatisticsRecord, stateTime) == 4 && offsetof(ClientStatisticsRecord, disconnectCount) == 12);
static_assert(offsetof(ClientStatisticsRecord, serverPacketsReceived) == 24 && offsetof(ClientStatisticsRecord, clientSendBytes) == 44);
static_assert(offsetof(ClientStatisticsRecord, mixerUnderrunCount) == 48 && offsetof(ClientStatisticsRecord, forcedDropCount) == 54);
static_assert(offsetof(ClientStatisticsRecord, clientAddress) == 56 && offsetof(ClientStatisticsRecord, serverJitterBufferSize) == 64);
static_assert(offsetof(ClientStatisticsRecord, clientJitter) == 66 && offsetof(ClientStatisticsRecord, batteryLevel) == 70);
static_assert(sizeof(ClientStatisticsBlock) == 80012);

constexpr uint8_t kClientStatisticsConnected = 0x01;
constexpr uint8_t kNotReported = 255;

/** Where a client last reported to be, for the geographic map. */
struct ClientPosition {
    uint32_t value = 0;
    uint8_t flag = 0;
    double longitude = 0;
    double latitude = 0;
    std::array<int16_t, 3> values{};
    bool changed = false;
};

/** What a status report tells the session: the answer, and the battery fields when reported. */
struct StatusReportOutcome {
    bool answered = false;             // a known size: statistics taken and `response` to send
    ClientStatusReportResponse response{};
    bool batteryReported = false;
    uint8_t batteryLevel = 0;
    uint8_t batteryState = 0;
};

/** What the client object tells a status report about itself. */
struct ClientAudioCounters {
    uint32_t packetsReceived = 0;
    uint32_t packetsLost = 0;
    uint16_t jitterBufferSetting = 0;  // the client's AudioSettings jitter, for reports without their own
};

/**
 * The block, the two lost-count baselines and the positions. Every change holds its lock, so a
 * reader always copies whole records.
 */
class CClientStatistics {
public:
    CClientStatistics();
    CClientStatistics(const CClientStatistics&) = delete;
    CClientStatistics& operator=(const CClientStatistics&) = delete;

    /** Zeroes the block, both baselines and the positions (at every start of the services). */
    void Clear();
    /** Connected since now; the time away since the last disconnect is added to the total. */
    void RecordClientConnect(int client, uint32_t address, uint32_t packedVersion);
    /** Disconnected since now; the counters of the session are zeroed. */
    void RecordClientDisconnect(int client);
    /** Disconnected since a stored last-connect time, counters zeroed (a server start). */
    void RestoreDisconnectedSince(int client, int64_t time);
    /** A console's reset of one client's counters, or of all 1000 with -1. */
    void ResetClientStatistics(int client);
    /**
     * Takes a CLIENT_STATUS_REPORT of `length` bytes. Sizes other than 16, 18, 20, 24, 40 and 48
     * change nothing and are not answered.
     */
    StatusReportOutcome ProcessStatusReport(int client, const uint8_t* report, uint32_t length,
                                            const ClientAudioCounters& counters);

    // The audio threads and the mixer.

    /** Receive-ring fill in ms (at most 255). */
    void SetReceiveBufferFill(int client, uint8_t ms);
    /** Send-ring fill in ms (at most 255). */
    void SetSendBufferFill(int client, uint8_t ms);
    /** The receive thread's figures of the last second: ring underflows, largest jitter, jitter size, dropped frames. */
    void SetReceiveAudioStatistics(int client, uint16_t underflows, uint16_t jitter, uint16_t jitterBufferSize,
                                   uint16_t droppedFrames);
    /** A SIP line's figures of its call, each second: packets and bytes each way, as the far end sees them. */
    struct SipLineCounters {
        uint32_t packetsSent = 0;          // what the far end received
        uint32_t packetsLostByFarEnd = 0;
        uint32_t packetsReceived = 0;      // what the far end sent
        uint32_t packetsLost = 0;          // gaps in the far end's sequence numbers
        uint32_t bytesSent = 0;
        uint32_t bytesReceived = 0;
    };
    void SetSipLineCounters(int client, const SipLineCounters& counters);
    /** A SIP line's ring figures of the last second: mixer underruns, forced drops, receive prefill in ms. */
    void SetSipLineRingStatistics(int client, uint16_t underruns, uint16_t forcedDrops, uint16_t prefillMs);
    /** Samples of the client's mix that were clipped; the 8-bit counter wraps. Never waits (the mixer). */
    void AddClipCount(int client, uint32_t samples);

    ClientStatisticsRecord GetRecord(int client) const;
    ClientPosition GetPosition(int client) const;
    /** The whole block as it is now, with the record count and the current time set. */
    std::vector<uint8_t> CopyBlock(uint32_t recordCount) const;

private:
    void ZeroSessionCounters(int client);
    /** The record with its clip count. */
    ClientStatisticsRecord ReadRecord(int client) const;

    mutable std::mutex m_lock;
    ClientStatisticsBlock m_block;
    std::array<uint32_t, kClientCount> m_clientLostBaseline{};
    std::array<uint32_t, kClientCount> m_serverLostBaseline{};
    std::array<ClientPosition, kClientCount> m_positions{};
    // Apart from the block and its lock: the mixer counts every 5 ms and must never wait.
    std::array<std::atomic<uint8_t>, kClientCount> m_clipCounts{};
};

CClientStatistics& GetClientStatistics();
/** ClearClientStatistics of the process-wide block. */
void ClearClientStatistics();
