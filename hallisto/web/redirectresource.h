#pragma once
// Downloads that live beside the pages: update packages, configuration files, downloads, avatars,
// map tiles, and of the certificate folder only the files that hold no private key. The path info
// names a file inside the folder of the registered path; the text after its first dot picks the
// content type (case-sensitive), anything else is a download.

#include "hallisto/web/baseapiresource.h"

#include <string>

class CRedirectResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod method) const override
    {
        return method == API_METHOD_GET ? kAccessLevelNone : 2;
    }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};

/** The result code of a download by the text after the first dot of its path info (3 when none fits). */
ApiResultCode DownloadKind(const std::string& pathInfo);
