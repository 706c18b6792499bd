#include "hallisto/web/systemstatusapiresource.h"

#include "common/cpuusage.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/administration/administrationservices.h"
#include "platform/format.h"

#include <cpprest/json.h>

#include <ctime>
#include <mutex>
#include <utility>
#include <vector>

namespace {

constexpr const char* kNormal = "NORMAL";
constexpr const char* kWarning = "WARNING";
constexpr const char* kError = "ERROR";
constexpr const char* kInformation = "INFORMATION";

struct StateText {
    const char* text;
    const char* status;
};

StateText FailoverText(uint8_t status)
{
    switch (status) {
    case 2:
        return {"PRIMARY ACTIVE, Secondary Off-line", kWarning};
    case 3:
        return {"PRIMARY ACTIVE, Secondary Standby", kNormal};
    case 4:
        return {"Primary off-line, SECONDARY ACTIVE", kError};
    case 5:
        return {"Primary Standby, SECONDARY ACTIVE", kWarning};
    default:
        return {"Not Configured", kInformation};
    }
}

StateText TrunkingText(uint8_t status)
{
    switch (status) {
    case 2:
        return {"Trunk Master Off-Line", kError};
    case 3:
        return {"Trunk Master On-Line", kNormal};
    default:
        return {"Not Configured", kWarning};
    }
}

int ConfiguredClientCount()
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return 0;
    std::lock_guard lock(configuration->GetExchangeLock());
    return configuration->GetLocalLabelCount(CATEGORY_CLIENT);
}

} // namespace

std::string StatusItemJson(const std::string& text, const char* status)
{
    web::json::value item = web::json::value::object(true);
    item["TEXT"] = web::json::value::string(text);
    item["STATUS"] = web::json::value::string(status);
    return item.serialize();
}

std::string UpTimeText(int64_t seconds, const char*& status)
{
    const int64_t days = seconds / 86400;
    const int64_t hours = seconds / 3600 - 24 * days;
    const int64_t minutes = seconds / 60 - 60 * (seconds / 3600);
    if (days != 0 || hours != 0)
        status = kNormal;
    else
        status = minutes < 2 ? kError : minutes < 10 ? kWarning : kNormal;
    return FormatText("%3dd, %2dh, %2dm", int(days), int(hours), int(minutes));
}

const char* ProcessorStatus(int systemPercent)
{
    return systemPercent < 60 ? kNormal : systemPercent < 80 ? kWarning : kError;
}

const char* ConnectionsStatus(int connected, int configured)
{
    if (connected == 0)
        return kError;
    return connected < configured / 4 ? kWarning : kNormal;
}

ApiResultCode CSystemStatusApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    if (!request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    IAdministrationServices& services = GetAdministrationServices();
    std::vector<std::pair<const char*, std::string>> items;
    items.emplace_back("VERSION", StatusItemJson(ServerSoftwareVersion().Format(), kInformation));

    const char* upStatus = kNormal;
    const std::string upTime = UpTimeText(int64_t(std::time(nullptr)) - services.GetServerStartTime(), upStatus);
    items.emplace_back("SYSTEM_UP_TIME", StatusItemJson(upTime, upStatus));

    int systemPercent = 0, processPercent = 0;
    GetCpuUsage(systemPercent, processPercent);
    items.emplace_back("PROCESSOR_UTILIZATION",
                       StatusItemJson(FormatText("%d (%d)", systemPercent, processPercent), ProcessorStatus(systemPercent)));

    const StateText failover = FailoverText(services.GetFailoverStatus());
    items.emplace_back("FAILOVER_STATUS", StatusItemJson(failover.text, failover.status));

    const int connected = services.GetConnectedClientCount();
    const int configured = ConfiguredClientCount();
    items.emplace_back("ACTIVE_CONNECTIONS", StatusItemJson(FormatText("%d of %d", connected, configured),
                                                            ConnectionsStatus(connected, configured)));

    uint16_t inputs = 0, outputs = 0;
    services.CountClientsWithAudio(inputs, outputs);
    items.emplace_back("ACTIVE_AUDIO_INPUTS", StatusItemJson(std::to_string(inputs), kInformation));
    items.emplace_back("ACTIVE_AUDIO_OUTPUTS", StatusItemJson(std::to_string(outputs), kInformation));

    const TrunkingStatusValues trunking = services.GetTrunkingStatus();
    const StateText link = TrunkingText(trunking.trunkingStatus);
    items.emplace_back("TRUNKING_STATUS", StatusItemJson(link.text, link.status));
    if (trunking.trunkingStatus == 3)
        items.emplace_back("ACTIVE_TRUNKS", StatusItemJson(FormatText("%d of %d", int(trunking.trunksInUse),
                                                                      int(trunking.trunksDefined)),
                                                           kInformation));

    std::string body = "[\n{\n";
    for (size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            body += ",\n";
        body += '"';
        body += items[i].first;
        body += "\":\n";
        body += items[i].second;
    }
    body += "\n}\n]\n";
    response.Write(body);
    return API_RESULT_OK_JSON;
}
