#pragma once
// The HTML pages of the browser applications, sent with headers that forbid caching. While the
// server offers HTTPS, a page asked for over plain HTTP is answered with a redirect to HTTPS. A
// path without a dot names the "index.html" of that folder ("/ControlPanel/"). Only files inside
// the document root are sent, after links are followed.

#include "hallisto/web/baseapiresource.h"

#include <string>

class CNoCacheResource : public CBaseApiResource {
public:
    explicit CNoCacheResource(std::string documentRoot) : m_documentRoot(std::move(documentRoot)) {}

protected:
    /** Pages need no login; HEAD and every other method need a session. */
    uint8_t GetRequiredAccessLevel(ApiMethod method) const override
    {
        return method == API_METHOD_GET ? kAccessLevelNone : 2;
    }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;

private:
    std::string m_documentRoot;
};

/** The HTTPS location of a page asked for over HTTP: the Host header's name, the HTTPS port unless 443. */
std::string HttpsLocation(const ApiRequest& request, uint16_t httpsPort);
