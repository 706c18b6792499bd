/*
 * Clears the statistics of one client or of all, depending on whether anything follows the
 * registered path. A bare path resets each client index in turn. Otherwise the rest is read as a
 * label ID and checked for its form, then its existence, then whether it belongs to a client here;
 * the first check to fail picks the error code.
 */
#include "hallisto/web/clientstatisticsresetapiresource.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/administration/administrationservices.h"
#include "hallisto/web/actionlabels.h"
#include "platform/text.h"

#include <mutex>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

// The text is converted while the lock is held, so the caller gets its own string and needs no
// lock to log it.
std::string LoginName(CConfigurationData& configuration, int client)
{
    std::lock_guard lock(configuration.GetExchangeLock());
    return Utf16ToUtf8(configuration.GetClientLoginName(client));
}

} // namespace

ApiResultCode CClientStatisticsResetApiResource::HandlePostRequest(const ApiRequest& request, ApiResponse&, int16_t)
{
    IAdministrationServices& services = GetAdministrationServices();
    if (request.pathInfo.empty()) {
        Log::Info("[-]: Processing ADMIN_CLIENT_STATISTICS_RESET");
        for (int client = 0; client < kClientCount; ++client)
            services.ResetClientStatistics(client);
        return API_RESULT_NO_CONTENT;
    }
    int labelId = 0;
    // The tests run left to right, so the ID is judged only once it has been read: "/17" hands 17
    // to IsLabelId.
    if (request.pathInfo[0] != '/' || !ReadDecimal(std::string_view(request.pathInfo).substr(1), labelId) ||
        !IsLabelId(labelId))
        return API_RESULT_LABEL_CATEGORY_MISMATCH;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return API_RESULT_UNDEFINED;
    {
        std::lock_guard lock(configuration->GetExchangeLock());
        if (configuration->LabelIndexFromId(labelId) < 0)
            return API_RESULT_LABEL_NOT_FOUND;
    }
    // Only this server's client labels name a statistics record.
    const int client = LocalClientOfLabel(labelId);
    // The label was found above, so a negative index is answered as a wrong category, not as an
    // unknown label.
    if (client < 0)
        return API_RESULT_LABEL_CATEGORY_MISMATCH;
    Log::Info("[-]: Processing ADMIN_CLIENT_STATISTICS_RESET for %s", LoginName(*configuration, client));
    services.ResetClientStatistics(client);
    return API_RESULT_NO_CONTENT;
}
