#pragma once
// "/api/v1/tif": the telephone view of this server's SIP lines that have a four-wire client (the
// intercom side of the phone line): their names, numbers, hook states and how long they have been
// in them, their audio levels, and calling, answering and hanging up. These are the lines the
// telephone-interface link offers to the master controller, driven with the same state table.

#include "hallisto/web/baseapiresource.h"

class CKelvoTelephoneInterfaceApiResource : public CBaseApiResource {
public:
    /** Line IDs are client index + 1. */
    static constexpr int kHighestLineId = 1000;

protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
    ApiResultCode HandlePutRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
