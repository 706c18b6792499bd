#pragma once
// "/api/v1/status/sipregistrations": the registrations the built-in SIP registrar holds now, with
// "?hide=internal" without those whose contact is this server's own address. A web control panel,
// which has no SIP line, is answered none.

#include "hallisto/web/baseapiresource.h"

class CSipRegistrationsApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    bool NeverWaits(ApiMethod method, const ApiRequest&) const override { return method == API_METHOD_GET; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
