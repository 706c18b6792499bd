#pragma once
// "/api/v1/ssl": the HTTPS state and the files of "SSL Certificates". "status", "getcrt" and
// "getcsr" are open to anyone (they hold nothing secret); "getprivatekey" and every POST need the
// session of a level-0 administrator, never a web control panel's.

#include "hallisto/web/baseapiresource.h"

#include <string>

class CSslApiResource : public CBaseApiResource {
public:
    ~CSslApiResource() override = default;

protected:
    uint8_t GetRequiredAccessLevel(ApiMethod method) const override
    {
        // Only GET is open; HEAD, which runs the GET handler, needs a session like every other method.
        if (method == API_METHOD_GET)
            return kAccessLevelNone;
        return method == API_METHOD_HEAD ? 2 : 0;
    }
    bool AdmitsPanelSession(ApiMethod, const ApiRequest&, int16_t) const override { return false; }
    /** POSTs make keys and certificates. */
    bool IsLong(ApiMethod method, const ApiRequest&) const override { return method == API_METHOD_POST; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
    ApiResultCode HandlePostRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};

/** False when the text holds "&", ",", a double quote or ">". */
bool IsValidCertificateField(const std::string& text);
