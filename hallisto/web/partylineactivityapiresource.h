#pragma once
// "/api/v1/status/partylineactivity": for each party line of this server, the clients that talk
// to it and those that listen to it now; with "/<label>,<label>..." the listed party lines.

#include "hallisto/web/baseapiresource.h"

class CPartylineActivityApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 0; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
