/*
 * Reports the online clients through the shared bit-set poll, which handles the token, the
 * comparison and the JSON. The handler supplies a copy of the online set, the key names and a
 * lookup from client index to label ID.
 */
#include "hallisto/web/clientconnectionstateapiresource.h"

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/web/changetokenpoll.h"

#include <mutex>

ApiResultCode CClientConnectionStateApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response,
                                                                  int16_t session)
{
    if (!request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return API_RESULT_UNDEFINED;
    const BitSetPollForm form{CHANGE_BUFFER_CLIENT_CONNECTION_STATE, kClientSetBits, "CONNECTION_STATE",
                              "CONNECTION_STATE_CHANGES", "ONLINE", "OFFLINE"};
    const CBitSet online = GetOnlineClients().Copy();
    // Held across the whole call because the callback reads the labels while the answer is being
    // built.
    std::lock_guard lock(configuration->GetExchangeLock());
    return AnswerBitSetPoll(request, response, session, form, online, [&](int client) {
        return configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client);
    });
}
