#pragma once
// "/api/v1/action/dial/<label ID>": on behalf of one of this server's clients, dials a digit
// sequence to a destination label (a trunked matrix's label or a SIP line of this server), or
// with "disconnect" hangs up the call of a logged-in SIP line of this server.

#include "hallisto/web/baseapiresource.h"

class CActionDialApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    ApiResultCode HandlePutRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
