#pragma once
// "/api/v1/action/forcefailover": a level-0 administrator hands the service over to the failover
// partner while it stands by; the failover thread acts on its next turn, after the answer.

#include "hallisto/web/baseapiresource.h"

class CForceFailoverApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 0; }
    ApiResultCode HandlePostRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
