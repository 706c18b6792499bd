#pragma once
// "/api/v1/config/userinterface": the look of the control panels (nine colours, two selector
// spacings, three pictures of "Graphics Files"), for level-0 administrators. PUT checks every
// present key before storing any, then stores the whole record, which the control panels receive.

#include "hallisto/web/baseapiresource.h"

class CUserInterfaceSettingsApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 0; }
    bool NeverWaits(ApiMethod method, const ApiRequest&) const override { return method == API_METHOD_GET; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
    ApiResultCode HandlePutRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
