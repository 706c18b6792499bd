#pragma once
// "/api/v1/status/videostreaming": a web control panel announces with PUT "/<its label>?ON" or
// "?OFF" that it streams video from its browser or stops; GET lists the streaming clients.

#include "hallisto/web/baseapiresource.h"

class CVideoStreamingApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    bool NeverWaits(ApiMethod method, const ApiRequest&) const override { return method == API_METHOD_GET; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
    ApiResultCode HandlePutRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
