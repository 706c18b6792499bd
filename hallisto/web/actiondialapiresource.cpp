#include "hallisto/web/actiondialapiresource.h"

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/web/actionlabels.h"
#include "platform/text.h"

#include <mutex>

namespace {

constexpr size_t kMaxSequenceChars = 50;

/**
 * Hangs up a SIP line of this server that is logged in, or whose line runs (a line that answers
 * on talk rings before it logs in); any other destination is left alone.
 */
void DisconnectSipLine(int destination)
{
    CConfigurationData* configuration = GetConfigurationData();
    const int client = LocalClientOfLabel(destination);
    if (!configuration || client < 0)
        return;
    {
        std::lock_guard lock(configuration->GetExchangeLock());
        if (!configuration->IsSipDeviceLabel(client))
            return;
    }
    CClientPort* port = GetClientPort(client);
    if (port && (port->IsLoggedIn() || port->m_pSipClient.load(std::memory_order_acquire) != nullptr))
        port->RequestDisconnect();
}

} // namespace

ApiResultCode CActionDialApiResource::HandlePutRequest(const ApiRequest& request, ApiResponse&, int16_t session)
{
    uint16_t labelId = 0;
    if (const ApiResultCode refused = ReadPathLabel(*this, request, labelId); refused != API_RESULT_UNDEFINED)
        return refused;
    const std::string* destinationText = request.GetParameter("destination");
    int destination = 0;
    if (!destinationText || !ReadDecimal(*destinationText, destination))
        return API_RESULT_BAD_URL_PARAMETERS;
    const std::string* sequence = request.GetParameter("sequence");
    if (sequence && sequence->empty())
        return API_RESULT_BAD_URL_PARAMETERS;
    if (!sequence && !request.GetParameter("disconnect"))
        return API_RESULT_BAD_URL_PARAMETERS;
    // Only this server's clients dial; other labels' object indexes name no client.
    const int client = LocalClientOfLabel(labelId);
    if (client < 0)
        return API_RESULT_LABEL_CATEGORY_MISMATCH;
    if (!SessionMayActOn(session, client))
        return API_RESULT_INSUFFICIENT_PRIVILEGES;
    if (sequence) {
        std::u16string digits = Utf8ToUtf16(*sequence);
        if (digits.size() > kMaxSequenceChars)
            digits.resize(kMaxSequenceChars);
        if (CClientPort* port = GetClientPort(client))
            port->ProcessDialSequence(destination, digits);
    } else {
        DisconnectSipLine(destination);
    }
    return API_RESULT_NO_CONTENT;
}
