/*
 * Asks for the debug log's file name anew on each GET and leaves the answer to ServeLogFile.
 */
#include "hallisto/web/debuglogapiresource.h"

#include "common/debuglog.h"

ApiResultCode CDebugLogApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    return ServeLogFile(GetDebugLogFileName(), request, response);
}
