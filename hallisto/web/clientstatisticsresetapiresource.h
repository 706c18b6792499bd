#pragma once
// "/api/v1/action/clientstatisticsreset": a level-0 administrator clears the statistics of every
// client, or with "/<label ID>" of one of this server's clients.

#include "hallisto/web/baseapiresource.h"

class CClientStatisticsResetApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 0; }
    ApiResultCode HandlePostRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
