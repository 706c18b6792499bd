#pragma once
// "/api/v1/status/voiceactivity": the labels that show voice activity now, or with
// "/<fixed group>" the group's members that speak while the group itself shows activity.

#include "hallisto/web/baseapiresource.h"

class CVoiceActivityApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    bool NeverWaits(ApiMethod method, const ApiRequest&) const override { return method == API_METHOD_GET; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
