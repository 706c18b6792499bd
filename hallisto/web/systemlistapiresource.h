#pragma once
// "/api/v1/config/systemlist": the other systems this server knows (servers of its kind, the
// maker's matrices, Delec matrices), each with its index, type and name, for every session.

#include "hallisto/web/baseapiresource.h"

class CSystemListApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    bool NeverWaits(ApiMethod method, const ApiRequest&) const override { return method == API_METHOD_GET; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
