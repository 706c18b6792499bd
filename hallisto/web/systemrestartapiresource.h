#pragma once
// "/api/v1/action/systemrestart": a level-0 administrator restarts the server's services at once;
// the answer "Restarting" leaves before the web server stops with them. While the configuration
// file cannot be written the restart is refused, and the answer (503) says so.

#include "hallisto/web/baseapiresource.h"

class CSystemRestartApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 0; }
    /** It waits, within a bound, for the application thread's verdict. */
    bool IsLong(ApiMethod, const ApiRequest&) const override { return true; }
    ApiResultCode HandlePostRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
