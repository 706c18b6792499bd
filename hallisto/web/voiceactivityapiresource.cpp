/*
 * Lists labels with voice activity: without a path, every active label; with a fixed group's
 * label, the members speaking now. Both answers come from copies of the activity sets, so activity
 * changing meanwhile does not disturb the loops.
 */
#include "hallisto/web/voiceactivityapiresource.h"

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/web/jsonfields.h"

#include <mutex>
#include <vector>

ApiResultCode CVoiceActivityApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return API_RESULT_UNDEFINED;
    const CBitSet active = GetLabelVoiceActivity().Copy();
    std::vector<int> labels;
    if (request.pathInfo.empty()) {
        // Bit n stands for label kFirstLabelId + n, so bit 5 gives kFirstLabelId + 5.
        for (int16_t bit = -1; active.NextSet(bit) >= 0;)
            labels.push_back(kFirstLabelId + bit);
        response.Write(LabelIdList(labels));
        return API_RESULT_OK_JSON;
    }
    const uint16_t labelId = ParseLabelId(request.pathInfo);
    if (labelId == 0xFFFF)
        return API_RESULT_LABEL_NOT_FOUND;
    // Held to the end, because group and members point into the configuration.
    std::lock_guard lock(configuration->GetExchangeLock());
    const LabelInfo* group = configuration->GetLabelInfo(labelId);
    if (!group || group->labelCategory != CATEGORY_FIXED_GROUP || !IsLocalAddress(group->systemType, group->systemIndex))
        return API_RESULT_LABEL_CATEGORY_MISMATCH;
    const CBitSet* members = configuration->GetFixedGroupMembership(group->labelIndex);
    // A silent group, or one without a membership set, gives an empty list with an OK result. The
    // group's bit comes from the earlier copy and the speakers from a later one, so an active
    // group can still list nobody.
    if (members && active.Test(uint16_t(labelId - kFirstLabelId))) {
        const CBitSet speaking = GetClientVoiceActivity().Copy();
        for (int16_t client = -1; members->NextSet(client) >= 0;)
            if (speaking.Test(uint16_t(client)))
                labels.push_back(configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client));
    }
    response.Write(LabelIdList(labels));
    return API_RESULT_OK_JSON;
}
