/*
 * Answers a GET request by passing the activity log's file name to ServeLogFile.
 */
#include "hallisto/web/activitylogapiresource.h"

#include "hallisto/core/mainwindow.h"

ApiResultCode CActivityLogApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    return ServeLogFile(GetActivityLogFileName(), request, response);
}
