#pragma once
// "/api/v1/status/clientstatistics": a row per client of this server with its connection history,
// reported CPU and battery, audio rates and packet loss, jitter and buffers, address, version, map
// position and a colour that sums up its health. Rates and recent losses come from the difference
// between two polls of one login session: the session's slot-0 buffer keeps the counters of its
// previous poll and the deltas of its last 60 polls. Everything else belongs to the request.

#include "hallisto/web/baseapiresource.h"

#include <cstdint>

class CClientStatisticsApiResource : public CBaseApiResource {
public:
    static constexpr int kPollWindow = 60;

    /** One direction of one client as the session's polls saw it. */
    struct PollCounters {
        uint32_t previousBytes;
        uint32_t previousPackets;
        uint32_t previousLosses;
        uint32_t packetRing[kPollWindow];
        uint32_t lossRing[kPollWindow];
        uint32_t ringPosition;
        uint32_t packetSum;
        uint32_t lossSum;
    };

    /** The session's slot-0 buffer, zero until its first poll. */
    struct StatisticsPollHistory {
        int64_t previousPollTime;  // 0 before the first poll
        int64_t pollInterval;      // seconds; 0 until the second poll
        PollCounters receive[1000];
        PollCounters send[1000];
    };

protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    /** A row for each of up to 1000 clients: milliseconds of work. */
    bool IsLong(ApiMethod method, const ApiRequest&) const override { return method == API_METHOD_GET; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
