/*
 * Lists the clients with their coordinates, connection state and address, in full or, for a
 * matching token, only where something differs from what the session was last told. Each poll
 * walks the client labels, builds the present entry of each, filters it and compares it with the
 * one in the session's buffer. An entry is stored there only when it is also sent, apart from its
 * `configured` mark, so a filtered change remains pending for later polls.
 */
#include "hallisto/web/clientpositioningapiresource.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientstatistics.h"
#include "hallisto/web/changetokenpoll.h"
#include "platform/networkaddresses.h"

#include <cpprest/json.h>

#include <cstring>
#include <ctime>
#include <mutex>
#include <vector>

using web::json::value;

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEB_SERVER>;
using LastSentPosition = CClientPositioningApiResource::LastSentPosition;

/** Where the client is now and how it is reached, as its entry would record it. */
LastSentPosition CurrentPosition(CConfigurationData& configuration, int client, int64_t& stateTime, bool& disabled)
{
    LastSentPosition now{};
    const ClientOptions* options = configuration.GetClientOptionsBlock(client);
    const PanelClientOptions& panel = options->panel;
    disabled = (panel.geoMappingFlags & GEO_MAPPING_FLAG_DISABLE) != 0;
    const double latitude = panel.geoMappingLatitude;
    const double longitude = panel.geoMappingLongitude;
    // One non-zero coordinate is enough for the configured position to win over the reported one.
    // Altitude, heading and speed then stay 0 from the initialisation above.
    if (latitude != 0 || longitude != 0) {
        now.configured = 1;
        now.latitude = latitude;
        now.longitude = longitude;
    } else {
        const ClientPosition reported = GetClientStatistics().GetPosition(client);
        now.latitude = reported.latitude;
        now.longitude = reported.longitude;
        now.altitude = reported.values[0];
        now.heading = reported.values[1];
        now.speed = reported.values[2];
    }
    const ClientStatisticsRecord record = GetClientStatistics().GetRecord(client);
    now.online = record.flags & kClientStatisticsConnected;
    std::memcpy(&now.address, record.clientAddress, sizeof now.address);
    stateTime = record.stateTime;
    return now;
}

// `configured` is not compared: switching between a configured and a reported position with equal
// values is no change by itself.
bool SamePosition(const LastSentPosition& a, const LastSentPosition& b)
{
    return a.latitude == b.latitude && a.longitude == b.longitude && a.altitude == b.altitude && a.heading == b.heading &&
           a.speed == b.speed && a.address == b.address && a.online == b.online;
}

value PositionEntry(int labelId, const LastSentPosition& entry)
{
    value element = value::object(true);
    element["ID"] = value::number(labelId);
    element["CONNECTION_STATE"] = value::string(entry.online == 1 ? "ONLINE" : "OFFLINE");
    if (entry.address != 0)
        element["IP_ADDRESS"] = value::string(IpAddressToText(entry.address));
    element["GPS_LATITUDE"] = value::number(entry.latitude);
    element["GPS_LONGITUDE"] = value::number(entry.longitude);
    // A configured position has no altitude, heading or speed, so those keys are written for
    // reported positions only.
    if (!entry.configured) {
        element["GPS_ALTITUDE_IN_METERS"] = value::number(entry.altitude);
        element["GPS_HEADING_IN_DEGREES"] = value::number(entry.heading);
        element["GPS_METERS_PER_SECOND"] = value::number(entry.speed);
    }
    return element;
}

} // namespace

ApiResultCode CClientPositioningApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t session)
{
    if (!request.pathInfo.empty())
        return API_RESULT_BAD_URL;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return API_RESULT_UNDEFINED;
    ApiChangeBufferAccess access(session, CHANGE_BUFFER_CLIENT_POSITIONING, sizeof(PositioningChangeBuffer));
    auto* buffer = static_cast<PositioningChangeBuffer*>(access.Get());
    if (!buffer)
        return access.SessionEnded() ? API_RESULT_INVALID_AUTHENTICATION : API_RESULT_RESOURCE_ACCESS_ERROR;
    std::optional<int32_t> token;
    std::optional<int32_t> maximumOfflineHours;
    if (!request.query.empty()) {
        // A missing parameter leaves its optional empty. An unreadable token becomes -1, while an
        // unreadable offline limit becomes 0, the strictest limit, not an absent one.
        token = ReadQueryNumber(request, "token", -1);
        maximumOfflineHours = ReadQueryNumber(request, "maximumofflinetime", 0);
    }
    const bool changePoll = buffer->started && token && uint32_t(*token) == buffer->changeToken;
    const int64_t now = maximumOfflineHours ? int64_t(std::time(nullptr)) : 0;

    value answer = value::object(true);
    // Moves on only after the comparison above, which needs the token of the previous answer.
    buffer->changeToken += 1;
    buffer->started = 1;
    answer["TOKEN"] = value::number(int32_t(buffer->changeToken));
    value entries = value::array();
    size_t count = 0;
    {
        // Covers the label walk and the client options read in it; the block ends before the
        // answer is serialized.
        std::lock_guard lock(configuration->GetExchangeLock());
        for (int labelId = -1; configuration->NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) >= 0;) {
            const LabelInfo* label = configuration->GetLabelInfo(labelId);
            if (!label || !IsClientIndex(label->labelIndex))
                continue;
            const int client = label->labelIndex;
            int64_t stateTime = 0;
            bool disabled = false;
            const LastSentPosition current = CurrentPosition(*configuration, client, stateTime, disabled);
            if (disabled)
                continue;
            LastSentPosition& sent = buffer->positions[client];
            sent.configured = current.configured;
            // Without an address, a client needs both coordinates non-zero to be listed. With an
            // address it is listed even when its position is unknown.
            if ((current.latitude == 0 || current.longitude == 0) && current.address == 0)
                continue;
            if (changePoll && SamePosition(current, sent))
                continue;
            if (maximumOfflineHours && !current.online) {
                // Counts started hours: 3599 seconds offline give 1, 7200 give 3. A limit of 2
                // therefore keeps a client that has been offline for 7199 seconds and drops it at
                // 7200. With a limit of 0, a client that went offline this second already counts
                // as 1 and is dropped.
                const int32_t hours = (int32_t(uint32_t(now)) - int32_t(uint32_t(stateTime))) / 3600 + 1;
                if (hours > *maximumOfflineHours)
                    continue;
            }
            // Reached only by entries that go into the answer, so a client skipped above is
            // compared next time with what the session really received.
            sent = current;
            entries[count++] = PositionEntry(labelId, sent);
        }
    }
    if (count > 0)
        answer[changePoll ? "POSITION_CHANGES" : "POSITION"] = std::move(entries);
    response.Write(answer.serialize());
    Log::Info("[%s]: Client Positioning API GET", GetSessionDisplayName(session));
    return API_RESULT_OK_JSON;
}
