#pragma once
// "/api/v1/status/debuglog": the window of the current debug-log file.

#include "hallisto/web/logfileapiresource.h"

class CDebugLogApiResource : public CLogFileApiResource {
protected:
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
