#pragma once
// "/api/v1/action/systemrestart": a level-0 administrator restarts the server's services at once;
// the answer "Restarting" leaves before the web server stops with them.

#include "hallisto/web/baseapiresource.h"

class CSystemRestartApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 0; }
    ApiResultCode HandlePostRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
