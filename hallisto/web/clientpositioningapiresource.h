#pragma once
// "/api/v1/status/clientpositioning": where this server's clients are on the map, with their
// connection state and address, as a change-token poll of the session's slot 2. What each session
// was last told lives in that session's buffer, so one session's poll hides nothing from another.

#include "hallisto/web/baseapiresource.h"

#include <cstdint>

class CClientPositioningApiResource : public CBaseApiResource {
public:
    /** A client's entry as the session was last told it. */
    struct LastSentPosition {
        uint8_t online;
        uint8_t configured;   // 1: the configured map position, 0: the reported one
        uint32_t address;     // first octet in the low byte; 0 none
        double longitude;
        double latitude;
        int16_t altitude;
        int16_t heading;
        int16_t speed;
    };

    /** The session's slot-2 buffer. */
    struct PositioningChangeBuffer {
        uint32_t changeToken;
        uint8_t started;      // a first poll has answered: only then can a token match
        LastSentPosition positions[1000];
    };

protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    bool NeverWaits(ApiMethod method, const ApiRequest&) const override { return method == API_METHOD_GET; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
