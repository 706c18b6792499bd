/*
 * Reports who talks to and who listens to the party lines, from a snapshot of the routing state
 * joined with the label configuration. HandleGetRequest first copies the port sets under the data
 * processing mutex, then takes the configuration's exchange lock to turn ports and clients into
 * label ids. The two locks are not held together, because the first ends with CopyPartyLinePorts.
 */
#include "hallisto/web/partylineactivityapiresource.h"

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/routing/controlmutex.h"
#include "hallisto/web/jsonfields.h"
#include "hallisto/web/routingactivity.h"

#include <mutex>
#include <vector>

namespace {

constexpr int kPartyLinePorts = kDestinationCount - kFirstPartyLineDestination;

/** Talkers and listeners of the party-line ports, copied while data processing cannot write them. */
struct PartyLinePorts {
    std::vector<CBitSet> talkers;
    std::vector<CBitSet> listeners;
};

// Returns false, with the ports untouched, when the mutex was not obtained; the request then fails
// with a resource access error.
bool CopyPartyLinePorts(PartyLinePorts& ports)
{
    CControlMutexLock lock(GetDataProcessingControlMutex());
    if (!lock.IsHeld())
        return false;
    const std::vector<CBitSet>& talkers = GetTalkersOf();
    const std::vector<CBitSet>& listeners = GetListenersOf();
    // The copies start at the first party-line destination, so destination
    // kFirstPartyLineDestination + 2 becomes index 2, the same number that a party-line label
    // carries in labelIndex.
    ports.talkers.assign(talkers.begin() + kFirstPartyLineDestination, talkers.end());
    ports.listeners.assign(listeners.begin() + kFirstPartyLineDestination, listeners.end());
    return true;
}

// The range check is what permits labelIndex as an index into the copied vectors; write relies on
// it and checks nothing itself.
bool IsLocalPartyLine(const LabelInfo& label)
{
    return IsLocalAddress(label.systemType, label.systemIndex) && label.labelCategory == CATEGORY_PARTY_LINE &&
           label.labelIndex >= 0 && label.labelIndex < kPartyLinePorts;
}

} // namespace

ApiResultCode CPartylineActivityApiResource::HandleGetRequest(const ApiRequest& request, ApiResponse& response, int16_t)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return API_RESULT_UNDEFINED;
    PartyLinePorts ports;
    if (!CopyPartyLinePorts(ports))
        return API_RESULT_RESOURCE_ACCESS_ERROR;
    std::vector<std::string> elements;
    std::lock_guard lock(configuration->GetExchangeLock());
    const auto clientLabel = [&](int client) {
        return configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client);
    };
    const auto write = [&](const LabelInfo& label) {
        const int port = label.labelIndex;
        elements.push_back(ActivityObject(label.labelId, ports.talkers[port], ports.listeners[port], clientLabel).serialize());
    };
    if (request.pathInfo.empty()) {
        // NextLabelId moves labelId forward itself, starting from -1, and a negative result ends
        // the loop. Party lines with neither talker nor listener are left out here, whereas a
        // label listed in the URL is written even when idle.
        for (int labelId = -1; configuration->NextLabelId(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_PARTY_LINE, false) >= 0;) {
            const LabelInfo* label = configuration->GetLabelInfo(labelId);
            if (label && IsLocalPartyLine(*label) &&
                (ports.talkers[label->labelIndex].IsAnySet() || ports.listeners[label->labelIndex].IsAnySet()))
                write(*label);
        }
    } else {
        // A party line of another system has no port here.
        const auto accept = [](const LabelInfo& label) {
            return IsLocalPartyLine(label) ? API_RESULT_UNDEFINED : API_RESULT_LABEL_CATEGORY_MISMATCH;
        };
        // A failure returns before anything is written, so elements already collected for earlier
        // labels are dropped.
        if (const ApiResultCode failure = ForEachListedLabel(*configuration, request.pathInfo, accept, write);
            failure != API_RESULT_UNDEFINED)
            return failure;
    }
    response.Write(StreamedList(elements));
    return API_RESULT_OK_JSON;
}
