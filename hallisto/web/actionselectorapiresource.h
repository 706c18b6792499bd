#pragma once
// "/api/v1/action/selector/<label ID>": switches the talk or listen crosspoint of a connected
// control panel of this server to a target label ("talk_on", "talk_off", "listen_on",
// "listen_off"; the first present in that order), as the panel's own key would.

#include "hallisto/web/baseapiresource.h"

class CActionSelectorApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    ApiResultCode HandlePutRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
