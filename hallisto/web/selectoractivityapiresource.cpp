/*
 * Reports the active talk and listen labels of connected local clients as JSON, and turns a DELETE
 * body into release messages on the clients' queues. A GET keeps the configuration's exchange lock
 * from the first label lookup to the finished answer. A DELETE first checks the size of the whole
 * body, then takes the lock per element just to turn a label into a client index, and queues after
 * letting go. Elements it cannot use are skipped without being reported.
 */
#include "hallisto/web/selectoractivityapiresource.h"

#include "common/clientmessages.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/web/actionlabels.h"
#include "hallisto/web/jsonfields.h"
#include "hallisto/web/routingactivity.h"

#include <mutex>

using web::json::value;

namespace {

bool IsConnected(int client)
{
    const CClientPort* port = GetClientPort(client);
    return port && port->IsConnected();
}

// The index check matters because labelIndex goes on to select the client's port and its talk and
// listen sets.
bool IsLocalClient(const LabelInfo& label)
{
    return IsLocalClientLabel(label) && IsClientIndex(label.labelIndex);
}

// The sets hold bits counted from kFirstLabelId, so bit 3 is reported as kFirstLabelId + 3.
value SelectorActivity(int labelId, int client)
{
    return ActivityObject(labelId, GetActiveTalkLabels().Copy(client), GetActiveListenLabels().Copy(client),
                          [](int bit) { return kFirstLabelId + bit; });
}

/** Entries of one DELETE (talks and listens of every element together); more are refused with 422. */
constexpr size_t kMaxReleaseEntries = 1000;

// A missing or non-array list counts as 0, matching QueueReleases, which ignores such a list.
size_t ListSize(const value& element, const char* key)
{
    const value* entries = FindMember(element, key);
    return entries && entries->is_array() ? entries->as_array().size() : 0;
}

/** RELEASE_REMOTE_TALK_REQUEST for each entry {"ID": label} of a list; kind 1 talks, 2 listens. */
void QueueReleases(CClientPort& port, const value& element, const char* key, uint8_t kind)
{
    const value* entries = FindMember(element, key);
    if (!entries || !entries->is_array())
        return;
    for (const value& entry : entries->as_array()) {
        const value* id = FindMember(entry, "ID");
        int64_t labelId = 0;
        // The range is checked before the narrowing to uint16_t below; without it 65541 would turn
        // into label 5.
        if (!id || !ReadJsonInteger(*id, labelId) || labelId < 0 || labelId > kLastLabelId)
            continue;
        if (!IsControlPanelType(port.GetDeviceType()))
            continue;
        const ReleaseRemoteTalkRequest request{int16_t(port.GetClientIndex()), uint16_t(labelId), kind, 0};
        port.GetQueue().PushCopy(RELEASE_REMOTE_TALK_REQUEST, 0, &request, sizeof request);
    }
}

} // namespace

ApiResultCode CSelectorActivityApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return API_RESULT_UNDEFINED;
    value activity = value::array();
    size_t count = 0;
    // The LabelInfo pointers are used up to the write, and ForEachListedLabel expects its caller
    // to hold this lock.
    std::lock_guard lock(configuration->GetExchangeLock());
    const auto write = [&](const LabelInfo& label) { activity[count++] = SelectorActivity(label.labelId, label.labelIndex); };
    if (request.pathInfo.empty()) {
        for (int labelId = -1; configuration->NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, false) >= 0;) {
            const LabelInfo* label = configuration->GetLabelInfo(labelId);
            if (!label || !IsLocalClient(*label) || !IsConnected(label->labelIndex))
                continue;
            // Without a path, idle clients are left out; a client named in the path is written
            // even when idle, with its ID alone.
            if (!GetActiveTalkLabels().IsEmpty(label->labelIndex) || !GetActiveListenLabels().IsEmpty(label->labelIndex))
                write(*label);
        }
    } else {
        // The category comes first: labelIndex is a client index only once IsLocalClient has
        // accepted the label.
        const auto accept = [](const LabelInfo& label) {
            if (!IsLocalClient(label))
                return API_RESULT_LABEL_CATEGORY_MISMATCH;
            return IsConnected(label.labelIndex) ? API_RESULT_UNDEFINED : API_RESULT_CLIENT_NOT_CONNECTED;
        };
        if (const ApiResultCode failure = ForEachListedLabel(*configuration, request.pathInfo, accept, write);
            failure != API_RESULT_UNDEFINED)
            return failure;
    }
    // With nothing to report the body stays unwritten, though the result is still
    // API_RESULT_OK_JSON.
    if (count > 0) {
        value answer = value::object(true);
        answer["SELECTOR_ACTIVITY"] = std::move(activity);
        response.Write(answer.serialize());
    }
    return API_RESULT_OK_JSON;
}

ApiResultCode CSelectorActivityApiResource::HandleDeleteRequest(const ApiRequest& request, ApiResponse&, int16_t session)
{
    value body;
    if (!ParseJsonBody(request.body, body))
        return API_RESULT_MALFORMED_JSON;
    const value* activity = FindMember(body, "SELECTOR_ACTIVITY");
    if (!activity)
        return API_RESULT_NO_CONTENT;
    // The elements are limited too, since 1001 elements without lists would add up to 0 entries.
    if (!activity->is_array() || activity->as_array().size() > kMaxReleaseEntries)
        return API_RESULT_MALFORMED_JSON;
    size_t entries = 0;
    // The sum is complete before anything is queued, so a refused request releases nothing: 600
    // talks and 401 listens make 1001 and are refused.
    for (const value& element : activity->as_array())
        entries += ListSize(element, "ACTIVE_TALKS") + ListSize(element, "ACTIVE_LISTENS");
    if (entries > kMaxReleaseEntries)
        return API_RESULT_MALFORMED_JSON;
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return API_RESULT_NO_CONTENT;
    for (const value& element : activity->as_array()) {
        const value* id = FindMember(element, "ID");
        int64_t number = 0;
        if (!id || !ReadJsonInteger(*id, number) || number < 0 || number > kLastLabelId)
            continue;
        int client = -1;
        {
            // Only the index leaves this block; the label pointer is not used after the lock is
            // released.
            std::lock_guard lock(configuration->GetExchangeLock());
            const LabelInfo* label = configuration->GetLabelInfo(configuration->NormalizeLabelId(int(number)));
            if (label && IsLocalClient(*label))
                client = label->labelIndex;
        }
        CClientPort* port = GetClientPort(client);
        // A client this session may not act on costs only its own element; the following ones are
        // still handled.
        if (!port || !SessionMayActOn(session, client))
            continue;
        QueueReleases(*port, element, "ACTIVE_TALKS", 1);
        QueueReleases(*port, element, "ACTIVE_LISTENS", 2);
    }
    return API_RESULT_NO_CONTENT;
}
