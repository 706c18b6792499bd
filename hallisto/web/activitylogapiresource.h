#pragma once
// "/api/v1/status/activitylog": the window of the current activity-log file.

#include "hallisto/web/logfileapiresource.h"

class CActivityLogApiResource : public CLogFileApiResource {
protected:
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};
