/*
 * Answers a GET with one JSON object for each listed system. The handler walks the configuration's
 * system records under the exchange lock and serializes every record it keeps into its own string.
 * StreamedList then joins those strings into the response once the lock is released. Without a
 * configuration the list is empty and the answer still succeeds.
 */
#include "hallisto/web/systemlistapiresource.h"

#include "hallisto/config/configurationdata.h"
#include "hallisto/config/configurationkeywords.h"
#include "hallisto/web/jsonfields.h"

#include <cpprest/json.h>

#include <mutex>
#include <string>
#include <vector>

using web::json::value;

ApiResultCode CSystemListApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    if (!request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    CConfigurationData* configuration = GetConfigurationData();
    std::vector<std::string> entries;
    if (configuration) {
        std::lock_guard lock(configuration->GetExchangeLock());
        const SystemInfo* records = configuration->GetSystemRecords();
        // A removed system leaves a free record among the used ones: the walk goes past it.
        for (int n = 0; n < configuration->GetSystemCount(); ++n) {
            const SystemInfo& record = records[n];
            // Type 0xFF marks a free record; local addresses are dropped too.
            if (record.systemType == 0xFF || IsLocalAddress(record.systemType, record.systemIndex))
                continue;
            const SystemInfo* named = configuration->GetSystemInfo(record.systemType, record.systemIndex);
            const char* type = kSystemTypeWords.Word(record.systemType);
            value entry = value::object(true);
            entry["SYSTEM_INDEX"] = value::number(record.systemIndex);
            entry["SYSTEM_TYPE"] = value::string(type ? type : "");
            // The lookup by type and index may give null, which becomes an empty name.
            entry["SYSTEM_NAME"] = value::string(named ? named->systemName.ToUtf8() : std::string());
            entries.push_back(entry.serialize());
        }
    }
    response.Write(StreamedList(entries));
    return API_RESULT_OK_JSON;
}
