#pragma once
// "/api/v1/status/clientconnectionstate": which of this server's clients are online, as a
// change-token poll of the session's slot 1.

#include "hallisto/web/baseapiresource.h"

class CClientConnectionStateApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    bool NeverWaits(ApiMethod method, const ApiRequest&) const override { return method == API_METHOD_GET; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
