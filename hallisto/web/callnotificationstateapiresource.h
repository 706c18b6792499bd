#pragma once
// "/api/v1/status/callnotification": the labels that signal a call to the session's own client (a
// browser control panel), as a change-token poll of the session's slot 3.

#include "hallisto/web/baseapiresource.h"

class CCallNotificationStateApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    bool NeverWaits(ApiMethod method, const ApiRequest&) const override { return method == API_METHOD_GET; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
