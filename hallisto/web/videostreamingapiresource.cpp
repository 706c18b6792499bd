/*
 * Reads and changes the shared set of streaming clients, translating between label ids in requests
 * and client indexes in the set. GET answers with a list of label ids, for one label or for all
 * streaming clients; PUT sets or clears one client's bit after checking the session's right to act
 * on it.
 */
#include "hallisto/web/videostreamingapiresource.h"

#include "hallisto/config/configurationdata.h"
#include "hallisto/web/actionlabels.h"
#include "hallisto/web/jsonfields.h"
#include "hallisto/web/videostreamingclients.h"

#include <mutex>
#include <vector>

ApiResultCode CVideoStreamingApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    std::vector<int> labels;
    if (!request.pathInfo.empty()) {
        const uint16_t labelId = ParseLabelId(request.pathInfo);
        if (labelId == 0xFFFF)
            return API_RESULT_LABEL_NOT_FOUND;
        // A label that is no local client gives an empty list here, not an error as in PUT.
        const int client = LocalClientOfLabel(labelId);
        if (client >= 0 && GetVideoStreamingClients().Test(uint16_t(client)))
            labels.push_back(labelId);
    } else if (CConfigurationData* configuration = GetConfigurationData()) {
        const CBitSet streaming = GetVideoStreamingClients().Copy();
        std::lock_guard lock(configuration->GetExchangeLock());
        // NextSet moves client on from -1 to each set bit in turn, so the loop needs no step of
        // its own.
        for (int16_t client = -1; streaming.NextSet(client) >= 0;)
            labels.push_back(configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client));
    }
    response.Write(LabelIdList(labels));
    return API_RESULT_OK_JSON;
}

ApiResultCode CVideoStreamingApiResource::HandlePutRequest(const ApiRequest& request, ApiResponse&, int16_t session)
{
    uint16_t labelId = 0;
    // API_RESULT_UNDEFINED means here that the label was read and nothing was refused.
    if (const ApiResultCode refused = ReadPathLabel(*this, request, labelId); refused != API_RESULT_UNDEFINED)
        return refused;
    // Only this server's clients stream; another label's object index names no client.
    const int client = LocalClientOfLabel(labelId);
    if (client < 0)
        return API_RESULT_LABEL_CATEGORY_MISMATCH;
    if (!SessionMayActOn(session, client))
        return API_RESULT_INSUFFICIENT_PRIVILEGES;
    // Only the presence of ON counts; a request without it clears the bit.
    GetVideoStreamingClients().Assign(uint16_t(client), request.GetParameter("ON") != nullptr);
    return API_RESULT_NO_CONTENT;
}
