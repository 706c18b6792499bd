/*
 * Turns a PUT request into one SetCrosspoint call on the port of a local client. The checks run
 * from path label through action and target to session and port, and the first that fails decides
 * the result code. The exchange lock is taken once to look up the target and again for the log
 * line and the switch; LocalClientOfLabel takes it by itself in between.
 */
#include "hallisto/web/actionselectorapiresource.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/web/actionlabels.h"
#include "platform/text.h"

#include <mutex>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

struct SelectorAction {
    const char* parameter;
    int crosspointType;
    const char* logName;
};

// The table order decides between several parameters: with both listen_on and talk_off present,
// talk_off wins and type 1 is passed on.
constexpr SelectorAction kActions[] = {
    {"talk_on", 0, "TALK_ON"},
    {"talk_off", 1, "TALK_OFF"},
    {"listen_on", 2, "LISTEN_ON"},
    {"listen_off", 3, "LISTEN_OFF"},
};

} // namespace

ApiResultCode CActionSelectorApiResource::HandlePutRequest(const ApiRequest& request, ApiResponse&, int16_t session)
{
    uint16_t labelId = 0;
    if (const ApiResultCode refused = ReadPathLabel(*this, request, labelId); refused != API_RESULT_UNDEFINED)
        return refused;
    const SelectorAction* action = nullptr;
    const std::string* value = nullptr;
    for (const SelectorAction& candidate : kActions)
        if ((value = request.GetParameter(candidate.parameter))) {
            action = &candidate;
            break;
        }
    int target = 0;
    // The parameter's value is the target label, so "talk_on=12" switches talk on towards label
    // 12.
    if (!action || !ReadDecimal(*value, target))
        return API_RESULT_BAD_URL_PARAMETERS;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return API_RESULT_UNDEFINED;
    int targetObject = -1;
    {
        std::lock_guard lock(configuration->GetExchangeLock());
        if (!IsLabelId(target) || configuration->LabelIndexFromId(target) < 0)
            return API_RESULT_LABEL_NOT_FOUND;
        // The object index serves only the log line; a target that is no client of this server is
        // logged with an empty name and still switched.
        configuration->GetLabelObjectIndex(target, targetObject);
    }
    const int client = LocalClientOfLabel(labelId);
    // The client may still be -1 here: a control-panel session with a client of its own is refused
    // for privileges, while other sessions get the category mismatch below.
    if (!SessionMayActOn(session, client))
        return API_RESULT_INSUFFICIENT_PRIVILEGES;
    // Keeps -1 from being used as a port index.
    CClientPort* port = client < 0 ? nullptr : GetClientPort(client);
    if (!port || !IsControlPanelType(port->GetDeviceType()) || !port->IsConnected())
        return API_RESULT_LABEL_CATEGORY_MISMATCH;
    {
        std::lock_guard lock(configuration->GetExchangeLock());
        const std::string targetName =
            IsClientIndex(targetObject) ? Utf16ToUtf8(configuration->GetClientLoginName(targetObject)) : std::string();
        Log::Detail("%s: CActionSelectorApiResource::HandlePutRequest: action: %s, to: %s",
                    Utf16ToUtf8(configuration->GetClientLoginName(client)), action->logName, targetName);
        // The crosspoint's log line names the other label, which a console may rename meanwhile.
        port->SetCrosspoint(action->crosspointType, target);
    }
    return API_RESULT_NO_CONTENT;
}
