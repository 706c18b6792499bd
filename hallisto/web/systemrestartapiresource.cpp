#include "hallisto/web/systemrestartapiresource.h"

#include "hallisto/core/administration/administrationservices.h"
#include "hallisto/core/mainwindow.h"
#include "platform/format.h"

ApiResultCode CSystemRestartApiResource::HandlePostRequest(const ApiRequest& request, ApiResponse&, int16_t session)
{
    if (!request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    // Judged again just before the restart: the session's rights may have gone since its admission.
    if (!ApiSessionMayStore(session))
        return API_RESULT_INVALID_AUTHENTICATION;
    WriteSessionChangeLine(session, FormatText("[%s]: System Restart requested.", GetSessionDisplayName(session)));
    // Answered only once the application thread has judged it: a restart is refused while the
    // configuration cannot reach its file.
    if (!GetAdministrationServices().RequestRestartAndAwaitVerdict(0))
        return API_RESULT_RESTART_REFUSED;
    return API_RESULT_RESTARTING;
}
