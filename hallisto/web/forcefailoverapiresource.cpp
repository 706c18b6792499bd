/*
 * Decides whether a failover may be requested now and, if so, passes the request to the failover
 * thread. The path, the thread, the partner's state and the session's rights are checked in that
 * order, and the first failure is the answer.
 */
#include "hallisto/web/forcefailoverapiresource.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/failover/failoverthread.h"

#include <mutex>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

// Without configuration data the secondary counts as not configured; the address is read under the
// exchange lock.
bool IsSecondaryConfigured()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return false;
    std::lock_guard lock(configuration->GetExchangeLock());
    return configuration->GetSystemOptions().secondaryServerAddress != 0;
}

} // namespace

ApiResultCode CForceFailoverApiResource::HandlePostRequest(const ApiRequest& request, ApiResponse&, int16_t session)
{
    if (!request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    CFailoverThread* failover = GetFailoverThread();
    // Only the primary role needs a configured secondary address; in the other role the partner's
    // state, tested next, decides alone.
    if (!failover || (failover->IsPrimaryRole() && !IsSecondaryConfigured()))
        return API_RESULT_STANDBY_NOT_CONNECTED;
    if (failover->GetRemoteState() != FAILOVER_STATE_STANDBY)
        return API_RESULT_STANDBY_NOT_CONNECTED;
    // Judged again just before the failover: the session's rights may have gone since its admission.
    if (!ApiSessionMayStore(session))
        return API_RESULT_INVALID_AUTHENTICATION;
    Log::Warning("[%s]: Force Failover API  ... Administrator activated Failover or Failback Pending",
                 GetSessionDisplayName(session));
    failover->RequestForce();
    return failover->IsPrimaryRole() ? API_RESULT_SWITCHING_TO_SECONDARY : API_RESULT_SWITCHING_TO_PRIMARY;
}
