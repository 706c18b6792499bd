#pragma once
// "/api/v1/status/selectoractivity": for each connected client of this server, the labels it
// talks and listens to now; with "/<label>,<label>..." the listed clients. Its DELETE asks control
// panels to release talks and listens; it changes no routing itself.

#include "hallisto/web/baseapiresource.h"

class CSelectorActivityApiResource : public CBaseApiResource {
public:
    /** The releases of a DELETE come in its body. */
    bool TakesBody(const ApiRequest& request) const override
    {
        return request.method == "DELETE" || CBaseApiResource::TakesBody(request);
    }

protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    bool NeverWaits(ApiMethod method, const ApiRequest&) const override { return method == API_METHOD_GET; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
    ApiResultCode HandleDeleteRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
