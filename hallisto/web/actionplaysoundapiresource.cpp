#include "hallisto/web/actionplaysoundapiresource.h"

#include "common/datafiles.h"
#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/lograte.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/administration/administrationservices.h"
#include "hallisto/core/audio/audiomixerthread.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/mainwindow.h"
#include "hallisto/core/audio/prerecordedaudiosourcelist.h"
#include "hallisto/web/actionlabels.h"
#include "platform/format.h"
#include "platform/text.h"

#include <charconv>
#include <filesystem>
#include <memory>
#include <mutex>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;

constexpr size_t kMaxResourceChars = 255;

/** The label ID at the front of a token; 0 when the token does not begin with a number. */
int LeadingNumber(std::string_view token)
{
    int number = 0;
    std::from_chars(token.data(), token.data() + token.size(), number);
    return number;
}

/**
 * Adds every listed client of this server that is connected and that the session may act on, with
 * an activity-log line each.
 */
void AddListeners(const std::string& clients, CPreRecordedAudioSource& source, int16_t session)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return;
    std::string_view rest = clients;
    while (true) {
        const size_t comma = rest.find(',');
        const int labelId = LeadingNumber(rest.substr(0, comma));
        const int client = LocalClientOfLabel(labelId);
        const CClientPort* port = client < 0 || !SessionMayActOn(session, client) ? nullptr : GetClientPort(client);
        if (port && port->IsConnected()) {
            std::string name;
            {
                std::lock_guard lock(configuration->GetExchangeLock());
                name = Utf16ToUtf8(configuration->LabelDisplayName(labelId, 1, true));
            }
            // Held back beyond the rate of the session's credential: a request may name every panel.
            WriteSessionLine(session, CredentialLineKind::Action,
                             FormatText("[%s]: Playing pre-recorded annoucement to %s.", GetSessionDisplayName(session), name));
            source.AddListener(uint16_t(client));
        }
        if (comma == std::string_view::npos)
            break;
        rest.remove_prefix(comma + 1);
    }
}

} // namespace

ApiResultCode CActionPlaySoundApiResource::HandlePutRequest(const ApiRequest& request, ApiResponse&, int16_t session)
{
    if (request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    const std::string* resource = request.GetParameter("resource");
    const std::string* clients = request.GetParameter("clients");
    if (request.query.empty() || !resource || !clients)
        return API_RESULT_BAD_URL_PARAMETERS;
    // The resource is a file of the sound folder, never a path elsewhere.
    if (!IsPlainFileName(*resource) || resource->size() > kMaxResourceChars)
        return API_RESULT_BAD_URL_PARAMETERS;
    const std::string folder = GetAdministrationServices().GetSoundFolder();
    std::error_code error;
    if (!std::filesystem::is_regular_file(std::filesystem::path(folder) / *resource, error)) {
        // A session may ask for a missing file at will: a line now and then, with the count held back.
        static CLogRate rate;
        if (uint32_t heldBack = 0; rate.Allow(heldBack))
            Log::Error("***ERROR***: Unable to access the requested resource (%u such lines held back)", heldBack);
        return API_RESULT_RESOURCE_ACCESS_ERROR;
    }
    if (clients->empty())
        return API_RESULT_BAD_URL_PARAMETERS;
    auto source = std::make_unique<CPreRecordedAudioSource>();
    if (!source->LoadWaveFile(*resource, folder)) {
        static CLogRate rate;
        if (uint32_t heldBack = 0; rate.Allow(heldBack))
            Log::Error("***ERROR***: Unable to load the requested resource (%u such lines held back)", heldBack);
        return API_RESULT_RESOURCE_ACCESS_ERROR;
    }
    AddListeners(*clients, *source, session);
    CAudioMixerThread& mixer = GetAudioMixerThread();
    if (mixer.AcquireControlMutex()) {
        if (source->HasListeners())
            GetMixerSourceList().AddSource(source.release(), true);
        mixer.ReleaseControlMutex();
    }
    return API_RESULT_NO_CONTENT;
}
