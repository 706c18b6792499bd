#pragma once
// "/api/v1/status/system": the overview of a status screen, each item a display text with a
// severity ("NORMAL", "WARNING", "ERROR", "INFORMATION"): version, up time, processor load,
// failover state, connected clients, active audio inputs and outputs, trunk-master link and, while
// that link is up, the trunks in use. Every session may read it; values are read once each,
// without locks, through the administration services.

#include "hallisto/web/baseapiresource.h"

#include <string>

class CSystemStatusApiResource : public CBaseApiResource {
protected:
    uint8_t GetRequiredAccessLevel(ApiMethod) const override { return 2; }
    bool NeverWaits(ApiMethod method, const ApiRequest&) const override { return method == API_METHOD_GET; }
    ApiResultCode HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session) override;
};

/** One status item in compact JSON: {"TEXT":...,"STATUS":...}. */
std::string StatusItemJson(const std::string& text, const char* status);
/** SYSTEM_UP_TIME's text "%3dd, %2dh, %2dm" and severity for an up time in seconds. */
std::string UpTimeText(int64_t seconds, const char*& status);
/** PROCESSOR_UTILIZATION's severity for a system load in percent. */
const char* ProcessorStatus(int systemPercent);
/** ACTIVE_CONNECTIONS' severity for connected of configured clients. */
const char* ConnectionsStatus(int connected, int configured);
