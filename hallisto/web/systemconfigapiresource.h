#pragma once
// "/api/v1/config/system": the server-wide settings. GET writes them as the configuration file's
// [SYSTEM_SETTINGS] keys (the master credentials to level-0 administrators only) or, with
// "?list=NETWORK_INTERFACE_IP_ADDRESS", the machine's IPv4 addresses. PUT, for level-0
// administrators, takes any subset of the keys: every present key is checked before any is
// stored, so a refused body changes nothing; the stored values reach the change subscribers and
// the deferred save, and the parts of the server that depend on changed values restart.

#include "hallisto/web/baseapiresource.h"

class CSystemConfigApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod method) const override;
    bool NeverWaits(ApiMethod method, const ApiRequest&) const override { return method == API_METHOD_GET; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
    ApiResultCode HandlePutRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
