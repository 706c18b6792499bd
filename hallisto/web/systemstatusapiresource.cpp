/*
 * Builds the status answer: an array with a single object, whose members each pair a text with a
 * severity word. The handler gathers figures from the administration services, the CPU reading and
 * the configuration, lets small grading functions choose the severity, and appends each member
 * straight to the response body. The grading functions keep no state, so their thresholds can be
 * changed without touching the handler.
 */
#include "hallisto/web/systemstatusapiresource.h"

#include "common/cpuusage.h"
#include "common/softwareversion.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/administration/administrationservices.h"
#include "platform/format.h"

#include <cpprest/json.h>

#include <ctime>
#include <mutex>
#include <string_view>

namespace {

constexpr const char* kNormal = "NORMAL";
constexpr const char* kWarning = "WARNING";
constexpr const char* kError = "ERROR";
constexpr const char* kInformation = "INFORMATION";

// Both pointers refer to string literals, so a returned copy stays valid for the whole run.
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

// States other than 2 and 3 count as not configured, graded as a warning here but as information
// for failover.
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
    // Held until the return, so the count is read under the lock; no configuration counts as zero
    // clients.
    std::lock_guard lock(configuration->GetExchangeLock());
    return configuration->GetLocalLabelCount(CATEGORY_CLIENT);
}

/** Printable ASCII without a quote or backslash: written as it is, the same bytes as the JSON library's. */
bool NeedsNoEscape(std::string_view text)
{
    // Bytes of multi-byte UTF-8 characters fail one of the two range tests whether char is signed
    // (negative) or unsigned (above 0x7E).
    for (const char c : text)
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\')
            return false;
    return true;
}

/** Appends {"TEXT":...,"STATUS":...} to `out`. */
void AppendStatusItem(std::string& out, std::string_view text, const char* status)
{
    if (!NeedsNoEscape(text) || !NeedsNoEscape(status)) {
        // The true argument keeps insertion order, so TEXT precedes STATUS as on the fast path
        // below.
        web::json::value item = web::json::value::object(true);
        item["TEXT"] = web::json::value::string(std::string(text));
        item["STATUS"] = web::json::value::string(status);
        out += item.serialize();
        return;
    }
    out += "{\"TEXT\":\"";
    out += text;
    out += "\",\"STATUS\":\"";
    out += status;
    out += "\"}";
}

} // namespace

std::string StatusItemJson(const std::string& text, const char* status)
{
    std::string item;
    AppendStatusItem(item, text, status);
    return item;
}

// Each unit is the total minus what the larger units hold: 93784 seconds give 1 day, 26 - 24 = 2
// hours and 1563 - 1560 = 3 minutes. Leftover seconds are dropped.
std::string UpTimeText(int64_t seconds, const char*& status)
{
    const int64_t days = seconds / 86400;
    const int64_t hours = seconds / 3600 - 24 * days;
    const int64_t minutes = seconds / 60 - 60 * (seconds / 3600);
    // Severity flags a recent start: within the first hour, minutes 0 and 1 are an error, 2 to 9 a
    // warning, and from 10 on it is normal.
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
    // Tested first, so zero connections are an error even when no client is configured.
    if (connected == 0)
        return kError;
    // Integer division rounds the quarter down: with 10 configured the limit is 2, so one
    // connection warns and two are normal. Below 4 configured the limit is 0 and a single
    // connection is enough.
    return connected < configured / 4 ? kWarning : kNormal;
}

ApiResultCode CSystemStatusApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    if (!request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    IAdministrationServices& services = GetAdministrationServices();
    // The items are written straight into the answer: this is the most polled resource.
    std::string& body = response.Body();
    body.reserve(body.size() + 640);
    body += "[\n{\n";
    bool first = true;
    // Puts the comma before every member but the first, so optional members can follow without a
    // trailing comma. The name is written unescaped and must stay a plain literal.
    auto item = [&](const char* name, std::string_view text, const char* status) {
        if (!first)
            body += ",\n";
        first = false;
        body += '"';
        body += name;
        body += "\":\n";
        AppendStatusItem(body, text, status);
    };
    // Formatted once, on the first request, then reused by later ones.
    static const std::string version = ServerSoftwareVersion().Format();
    item("VERSION", version, kInformation);

    const char* upStatus = kNormal;
    const std::string upTime = UpTimeText(int64_t(std::time(nullptr)) - services.GetServerStartTime(), upStatus);
    item("SYSTEM_UP_TIME", upTime, upStatus);

    int systemPercent = 0, processPercent = 0;
    GetCpuUsage(systemPercent, processPercent);
    // Only the system-wide figure sets the severity; the process share in parentheses is
    // informative.
    item("PROCESSOR_UTILIZATION", FormatText("%d (%d)", systemPercent, processPercent), ProcessorStatus(systemPercent));

    const StateText failover = FailoverText(services.GetFailoverStatus());
    item("FAILOVER_STATUS", failover.text, failover.status);

    const int connected = services.GetConnectedClientCount();
    const int configured = ConfiguredClientCount();
    item("ACTIVE_CONNECTIONS", FormatText("%d of %d", connected, configured), ConnectionsStatus(connected, configured));

    uint16_t inputs = 0, outputs = 0;
    services.CountClientsWithAudio(inputs, outputs);
    item("ACTIVE_AUDIO_INPUTS", std::to_string(inputs), kInformation);
    item("ACTIVE_AUDIO_OUTPUTS", std::to_string(outputs), kInformation);

    const TrunkingStatusValues trunking = services.GetTrunkingStatus();
    const StateText link = TrunkingText(trunking.trunkingStatus);
    item("TRUNKING_STATUS", link.text, link.status);
    // This member exists only while the trunk master is on-line, so readers must cope with its
    // absence.
    if (trunking.trunkingStatus == 3)
        item("ACTIVE_TRUNKS", FormatText("%d of %d", int(trunking.trunksInUse), int(trunking.trunksDefined)), kInformation);
    body += "\n}\n]\n";
    return API_RESULT_OK_JSON;
}
