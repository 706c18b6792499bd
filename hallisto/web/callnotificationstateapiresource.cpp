/*
 * Answers a GET with the pending call notifications of the session's client, copied as a bit set
 * and passed to AnswerBitSetPoll with the form that describes them.
 */
#include "hallisto/web/callnotificationstateapiresource.h"

#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/web/changetokenpoll.h"

ApiResultCode CCallNotificationStateApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response,
                                                                  int16_t session)
{
    if (!request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    const int16_t client = GetSessionClientIndex(session);
    if (client == -1)
        return API_RESULT_INVALID_AUTHENTICATION;
    CClientPort* port = GetClientPort(client);
    // A client without a port is answered with a fresh set of the same size, not with an error.
    const CBitSet calls = port ? port->GetPendingCallNotifications().Copy() : CBitSet(kLabelSetBits);
    const BitSetPollForm form{CHANGE_BUFFER_CALL_NOTIFICATION, kLabelSetBits, "CALL_NOTIFICATION", "CALL_NOTIFICATION", "ON",
                              "OFF"};
    // Bit 0 stands for kFirstLabelId, bit 5 for kFirstLabelId + 5.
    return AnswerBitSetPoll(request, response, session, form, calls, [](int bit) { return kFirstLabelId + bit; });
}
