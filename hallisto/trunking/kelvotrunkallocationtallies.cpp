// Around the trunks: call tallies and activation requests from remote callers, the fixed
// forced-listen pairing, remote party lines joined locally, and the activity of local functions
// that the trunk master monitors. Part of CKelvoTrunkAllocation, under the trunking lock.

#include "hallisto/trunking/kelvotrunkallocation.h"

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/routing/controlmutex.h"
#include "hallisto/trunking/forcedlistenpairing.h"
#include "hallisto/trunking/kelvofunctionaddress.h"
#include "hallisto/trunking/kelvotrunklog.h"
#include "hallisto/trunking/kelvotrunkmastermessages.h"

namespace {

using namespace kelvotrunklog;
using Item = tagTrunkAllocationRequestListItem;

constexpr int kPortCategory = 0;
constexpr int kPartyLineCategory = 1;
constexpr int kSpecialListCategory = 3;

CConfigurationData* Configuration()
{
    return GetConfigurationData();
}

/** A local client's index from its label; -1 for any other label. */
int LocalClientOf(int labelId)
{
    const CConfigurationData* configuration = Configuration();
    const LabelInfo* label = configuration ? configuration->GetLabelInfo(labelId) : nullptr;
    // The index is range-checked as well as the label's kind, so a result of 0 or above can serve
    // as a client index. A missing configuration gives -1 too.
    return label != nullptr && IsLocalClientLabel(*label) && IsClientIndex(label->labelIndex) ? label->labelIndex : -1;
}

} // namespace

// Takes the start or end of a call that a remote caller makes to a local function over a trunk
// port. Both ends become label IDs, the callee's device type chooses between a call notification
// and an interface activation request, and a record stays on the port so that
// CKelvoTrunkInfo::ReleaseAll can end what is still on. A message that fails a check is dropped
// before any client or record is touched.
void CKelvoTrunkAllocation::ProcessIncomingCallTally(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size)
{
    if (size < 11) {
        LogPeerLine(PeerLogRatesOf(link), kLinkError, "[Link #%u]: ***ERROR*** TM2MC_INCOMING_CALL_TALLY_MESSAGE too short (Size: %d)", link.GetLinkNumber(), int(size));
        return;
    }
    // Numbers arrive high byte first and count from 1, while indices here count from 0: bytes 0x01
    // 0x2C make 300, so p is 299.
    const auto u16 = [payload](size_t at) { return uint16_t(payload[at] << 8 | payload[at + 1]); };
    const int portNumber = u16(0);
    const int p = portNumber - 1;
    const int matrix = payload[2] == 0 ? -1 : payload[2] - 1;
    const uint8_t callerType = payload[3];
    const int callerIndex = u16(4) - 1;
    const uint8_t localType = payload[6];
    const int localIndex = u16(7) - 1;
    const uint8_t status = payload[10];
    const uint32_t n = link.GetLinkNumber();
    Detail(6, "[Link #%u]: Processing TM2MC_INCOMING_CALL_TALLY_MESSAGE (Size: %d) ... Trunk Port Index: %d, Status: %d", n, int(size), p,
           int(status));
    Detail(6, "[Link #%u]: Caller's Remote Assignment ... Matrix Index: %d, Function Type: %d, Function Index: %d", n, matrix,
           int(callerType), callerIndex);
    Detail(6, "[Link #%u]: Local Target Assignment ... Function Type: %d, Function Index: %d", n, int(localType), localIndex);
    if (status > 1) {
        LogPeerLine(PeerLogRatesOf(link), kLinkError, "[Link #%u]: ***ERROR***: Unknown incoming call tally %d", n, int(status));
        return;
    }
    // Port number 0 gives p = -1 and 1001 gives p = 1000; both fall outside the table and yield
    // null, as an empty entry does. Such a tally is dropped without an error line.
    CKelvoTrunkInfo* port = p >= 0 && p < kTrunkPorts ? m_ports[p].get() : nullptr;
    const CConfigurationData* configuration = Configuration();
    if (port == nullptr || configuration == nullptr)
        return;
    if (callerType != ALPHA_PORT) {
        LogPeerLine(PeerLogRatesOf(link), kLinkError, "***ERROR***: Unsupported Remote Function Type ... Matrix Index: %d, Function Type: %d, Function Index: %d", matrix,
                       int(callerType), callerIndex);
        return;
    }
    const int caller = matrix < 0 ? -1 : FunctionLabelId(*configuration, ALPHA_PORT, matrix, callerIndex);
    if (caller < 0)
        return;
    if (localType != ALPHA_PORT) {
        LogPeerLine(PeerLogRatesOf(link), kLinkWarning, "***ERROR***: Incoming Call Tally not supported ... Function Type: %d, Function Index: %d", int(localType), localIndex);
        return;
    }
    const int callee = FunctionLabelId(*configuration, ALPHA_PORT, kLocalFunctionMatrix, localIndex);
    uint8_t deviceType = 0;
    if (callee < 0 || !configuration->GetLabelDeviceType(callee, deviceType))
        return;
    const bool on = status == 1;
    if (IsControlPanelType(deviceType)) {
        // Sent before the record is looked up, so the end of a call reaches the panel even when no
        // matching record is found and the error is logged.
        SendTrunkCallNotification(callee, caller, on);
        if (on)
            port->AddCallNotification(caller, callee);
        else if (!port->RemoveCallNotification(caller, callee))
            ThreadLog::Error("ERROR: Failed to Find Call Notfication Record ... Remote Label ID: %d, Local Label ID: %d", caller, callee);
        ForcedListenOnCall(p, caller, callee, on);
    } else if (deviceType == kSipTelephoneInterfaceType || deviceType == kSipDirectIpTrunkType || deviceType == kSipRegisteredTrunkType ||
               deviceType == kTwoWayRadioInterfaceType) {
        // Without a client port the request goes nowhere, but the record below is still added or
        // removed, which keeps starts and ends paired.
        if (CClientPort* client = GetClientPort(localIndex))
            client->SetInterfaceActivationRequest(caller, on);
        if (on)
            port->AddActivationRequest(caller, callee);
        else if (!port->RemoveActivationRequest(caller, callee))
            ThreadLog::Error("ERROR: Failed to Find Interface Activation Request Record ... Remote Label ID: %d, Local Label ID: %d", caller,
                             callee);
    }
}

// A call from a paired remote port makes the local callee listen to the local client that
// ClientOfPort gives for that port. Nothing is queued unless the trunk port, the caller's matrix
// and the callee all belong to the pairing.
void CKelvoTrunkAllocation::ForcedListenOnCall(int p, int callerLabelId, int calleeLabelId, bool on)
{
    const ForcedListenPairing& pairing = GetForcedListenPairing();
    if (!pairing.IsTrunkPort(p))
        return;
    ThreadLog::Detail("[Trunk Port %d]: Checking to activate local Forced Listen ... Caller: %s, Callee: %s", p, TrunkLabelName(callerLabelId),
                      TrunkLabelName(calleeLabelId));
    const CConfigurationData* configuration = Configuration();
    const LabelInfo* caller = configuration ? configuration->GetLabelInfo(callerLabelId) : nullptr;
    const int callee = LocalClientOf(calleeLabelId);
    if (caller == nullptr || caller->systemType != SYSTEM_TYPE_KELVO || caller->systemIndex != pairing.matrixIndex ||
        caller->labelCategory != kPortCategory || callee < 0 || !pairing.IsClient(callee))
        return;
    const int mapped = pairing.ClientOfPort(caller->labelIndex);
    if (mapped < 0)
        return;
    // The callee is the listener and the mapped client the source: if the caller's port maps to
    // client 40 and the callee is client 12, then 12 hears 40.
    QueueForcedListen(callee, mapped, on);
    ThreadLog::Info("[Trunk Port %d]: Set Forced Listen state ... Caller: %s, Callee: %s, State: %d", p, TrunkClientName(mapped),
                    TrunkClientName(callee), int(on));
}

// Here the local client is the source, and the listeners follow from the remote label: the client
// mapped to a port, or the listener set of the paired party line or special list. Any other label
// leaves the set empty and queues nothing.
void CKelvoTrunkAllocation::ForcedListenOnCrosspoint(int localIndex, int remoteLabelId, bool on)
{
    const ForcedListenPairing& pairing = GetForcedListenPairing();
    if (!pairing.IsClient(localIndex))
        return;
    ThreadLog::Detail("[Trunk Port %d]: Checking to activate local Forced Listen ... Caller: %s, Callee: %s", localIndex,
                      TrunkClientName(localIndex), TrunkLabelName(remoteLabelId));
    const CConfigurationData* configuration = Configuration();
    const LabelInfo* remote = configuration ? configuration->GetLabelInfo(remoteLabelId) : nullptr;
    if (remote == nullptr || remote->systemType != SYSTEM_TYPE_KELVO || remote->systemIndex != pairing.matrixIndex)
        return;
    if (remote->labelCategory == kPortCategory) {
        const int mapped = pairing.ClientOfPort(remote->labelIndex);
        if (mapped >= 0) {
            QueueForcedListen(mapped, localIndex, on);
            ThreadLog::Info("Set Forced Listen state ... Caller: %s, Callee: %s, State: %d", TrunkClientName(localIndex),
                            TrunkClientName(mapped), int(on));
        }
        return;
    }
    std::span<const uint16_t> listeners;
    if (remote->labelCategory == kPartyLineCategory && remote->labelIndex == pairing.partyLineIndex)
        listeners = pairing.partyLineListeners;
    else if (remote->labelCategory == kSpecialListCategory && remote->labelIndex == pairing.specialListIndex)
        listeners = pairing.specialListListeners;
    for (const uint16_t listener : listeners) {
        // The source may itself be among the listeners of the line or list, and must not be made
        // to hear itself.
        if (listener == localIndex)
            continue;
        QueueForcedListen(listener, localIndex, on);
        ThreadLog::Info("Set Forced Listen state ... Caller: %s, Callee: %s, State: %d", TrunkClientName(localIndex),
                        TrunkClientName(listener), int(on));
    }
}

// Merges by pair, so the last state before the next turn is the one applied: on and then off for
// listener 12 and source 40 leaves a single entry, off.
void CKelvoTrunkAllocation::QueueForcedListen(int listener, int source, bool on)
{
    for (ForcedListenChange& change : m_forcedListenChanges) {
        if (change.listener == listener && change.source == source) {
            change.on = on;
            return;
        }
    }
    m_forcedListenChanges.push_back({uint16_t(listener), uint16_t(source), on});
}

void CKelvoTrunkAllocation::ApplyForcedListens()
{
    // Under the exchange lock (the trunking thread's turn).
    CConfigurationData* configuration = Configuration();
    if (configuration != nullptr)
        for (const ForcedListenChange& change : m_forcedListenChanges)
            configuration->SetForcedListen(change.listener, change.source, change.on);
    // Cleared even without a configuration: the changes are then dropped, not kept for a later
    // turn.
    m_forcedListenChanges.clear();
}

// Remote party lines.

void CKelvoTrunkAllocation::RoutePartyLine(int listener, int source, bool on)
{
    CClientPort* port = GetClientPort(listener);
    if (port == nullptr || !IsClientIndex(source))
        return;
    // The listener's sources are marked dirty only when Assign returns true, so a call that alters
    // nothing leaves them alone.
    if (port->GetTrunkedPartyLineSources().Assign(uint16_t(source), on))
        port->MarkSourcesDirty();
}

bool CKelvoTrunkAllocation::HeardElsewhere(int localIndex, int otherIndex, int remoteLabelId, bool listening) const
{
    // L listening and N talking to another label X (or, for talk, L talking and N listening).
    bool heard = false;
    m_requests.ForEach([&](const Item& c) {
        // ForEach is not broken off at a match, so the test on heard skips the remaining requests;
        // without it a later label could overwrite true with false.
        if (heard || c.localIndex != localIndex || c.remoteLabelId == remoteLabelId || !(listening ? c.listen : c.talk))
            return;
        // Example: clients 5 and 9 share remote labels 700 and 701. When 5 stops listening on 700
        // while it still listens and 9 still talks on 701, the result is true and the route stays.
        const Item* d = m_requests.Find(otherIndex, c.remoteLabelId);
        heard = d != nullptr && (listening ? d->talk : d->listen);
    });
    return heard;
}

// Joins or parts one client and its partners on a remote party line. The client's own directions
// come from mode, the partners' from the flags in their requests. The client's request supplies
// the trunk number, so it must still be in the list when a stop is made: without it the call
// returns and the routes stay.
void CKelvoTrunkAllocation::Check_Rem_PL(int localIndex, int remoteLabelId, int mode, bool start)
{
    // Two negative arguments select the sweep over all requests, which ignores mode; with start
    // set there is nothing to do.
    if (localIndex < 0 && remoteLabelId < 0) {
        if (start)
            return;
        m_requests.ForEachRemote([](const std::vector<const Item*>& items) {
            for (const Item* a : items) {
                for (const Item* b : items) {
                    if (a->localIndex == b->localIndex || a->TrunkNumber() != b->TrunkNumber())
                        continue;
                    // The loops meet each pair in both orders, so a route is ended twice, and the
                    // second time changes nothing. HeardElsewhere is not asked, because the routes
                    // of the other labels end in the same sweep.
                    if (a->listen && b->talk) {
                        RoutePartyLine(a->localIndex, b->localIndex, false);
                        ThreadLog::Detail("CTrunkAllocationRequestList::Check_Rem_PL: Listen: stop %s listening to %s",
                                          TrunkClientName(a->localIndex), TrunkClientName(b->localIndex));
                    }
                    if (a->talk && b->listen) {
                        RoutePartyLine(b->localIndex, a->localIndex, false);
                        ThreadLog::Detail("CTrunkAllocationRequestList::Check_Rem_PL: Talk: stop %s listening to %s",
                                          TrunkClientName(b->localIndex), TrunkClientName(a->localIndex));
                    }
                }
            }
        });
        return;
    }
    const CConfigurationData* configuration = Configuration();
    const LabelInfo* remote = configuration ? configuration->GetLabelInfo(remoteLabelId) : nullptr;
    const Item* a = m_requests.Find(localIndex, remoteLabelId);
    if (remote == nullptr || remote->systemType != SYSTEM_TYPE_KELVO || remote->labelCategory != kPartyLineCategory || a == nullptr)
        return;
    const uint16_t trunk = a->TrunkNumber();
    // Every partner on the line, whichever keyed first: a listener that came later hears a talker too.
    const bool listening = mode == 2 || mode == 3;
    const bool talking = mode == 1 || mode == 3;
    // The two directions are decided separately. With mode 3 and start for client 5, and a partner
    // 9 on the same trunk that talks but does not listen, 5 is made to hear 9 while 9 is not made
    // to hear 5.
    m_requests.ForEachOfRemote(remoteLabelId, [&](const Item& b) {
        const int other = b.localIndex;
        if (other == localIndex || b.TrunkNumber() != trunk)
            return;
        if (listening && b.talk) {
            if (start) {
                RoutePartyLine(localIndex, other, true);
                ThreadLog::Detail("CKelvoTrunkingThread::Check_Rem_PL: listening: start %s listening to %s", TrunkClientName(localIndex),
                                  TrunkClientName(other));
            } else if (!HeardElsewhere(localIndex, other, remoteLabelId, true)) {
                // A route is one entry per listener and source, with no count of the labels that
                // need it, so it may end only when no other shared label still calls for it.
                RoutePartyLine(localIndex, other, false);
                ThreadLog::Detail("CKelvoTrunkingThread::Check_Rem_PL: listen: stop %s listening to %s", TrunkClientName(localIndex),
                                  TrunkClientName(other));
            }
        }
        if (talking && b.listen) {
            if (start) {
                // The partner is the listener here and this client the source, hence the swapped
                // arguments. HeardElsewhere keeps its argument order and takes false for listening
                // instead.
                RoutePartyLine(other, localIndex, true);
                ThreadLog::Detail("CTrunkAllocationRequestList::Check_Rem_PL: talking: start %s listening to %s", TrunkClientName(other),
                                  TrunkClientName(localIndex));
            } else if (!HeardElsewhere(localIndex, other, remoteLabelId, false)) {
                RoutePartyLine(other, localIndex, false);
                ThreadLog::Detail("CTrunkAllocationRequestList::Check_Rem_PL: talk: stop %s listening to %s", TrunkClientName(other),
                                  TrunkClientName(localIndex));
            }
        }
    });
}

// Function activity.

void CKelvoTrunkAllocation::ProcessMonitorFunction(ITrunkMasterLinkPort& link, const uint8_t* payload, size_t size)
{
    if (size < 4) {
        LogPeerLine(PeerLogRatesOf(link), kLinkError, "[Link #%u]: ***ERROR*** TM2MC_MONITOR_FUNCTION_FOR_ACTIVITY_MESSAGE too short (Size: %d)", link.GetLinkNumber(),
                       int(size));
        return;
    }
    const uint8_t type = payload[0];
    const int index = (payload[1] << 8 | payload[2]) - 1;
    const uint8_t flag = payload[3];
    Detail(15, "[Link #%u]: Processing TM2MC_MONITOR_FUNCTION_FOR_ACTIVITY_MESSAGE (Size: %d) ... Function Type: %d, Function Index: %d, Monitor Flag: %d",
           link.GetLinkNumber(), int(size), int(type), index, int(flag));
    const CConfigurationData* configuration = Configuration();
    const int label = configuration ? FunctionLabelId(*configuration, type, kLocalFunctionMatrix, index) : -1;
    // Must come before LabelSetBit: an unknown function or a missing configuration leaves no label
    // to turn into a bit.
    if (!IsLabelId(label))
        return;
    const uint16_t bit = LabelSetBit(label);
    if (flag == 1) {
        // An active function is reported by this call, which also sets its reported bit. An idle
        // one would go unreported, because a clear bit already equals inactive and no change is
        // seen; the message below covers that case.
        UpdateFunctionActivity(label);
        ITrunkMasterLinkPort* active = m_outlet->GetActiveLink();
        // The trunk master always learns a first state.
        if (!m_activityReported.Test(bit) && active != nullptr) {
            active->Send(MC2TM_FUNCTION_ACTIVE_MESSAGE, BuildFunctionActive(type, uint16_t(index + 1), false));
            Detail(41, "[Link #%u]: Sending MC2TM_FUNCTION_ACTIVE_MESSAGE ... Function Type: %d, Function Index: %d, Active: %d",
                   active->GetLinkNumber(), int(type), index, 0);
        }
    } else {
        // A flag other than 1 ends the monitoring. Forgetting the reported state makes a later
        // start send an active function anew.
        m_activityReported.Assign(bit, false);
    }
    m_monitored.Assign(bit, flag == 1);
}

// Works out whether a local function is active and sends the state when it differs from the one
// noted in m_activityReported. A client is active by its audio input, a party line when it has a
// talker, and a label of another category counts as active.
void CKelvoTrunkAllocation::UpdateFunctionActivity(int labelId)
{
    const CConfigurationData* configuration = Configuration();
    const LabelInfo* label = configuration ? configuration->GetLabelInfo(labelId) : nullptr;
    if (label == nullptr)
        return;
    bool active = true;
    if (label->labelCategory == CATEGORY_CLIENT) {
        const CClientPort* port = GetClientPort(label->labelIndex);
        active = port != nullptr && port->IsAudioInputActive();
    } else if (label->labelCategory == CATEGORY_PARTY_LINE) {
        // The party line's index is an offset into the destinations. One out of range would read
        // outside the talker table, so it returns with nothing reported.
        const int destination = kFirstPartyLineDestination + label->labelIndex;
        if (label->labelIndex < 0 || destination >= kDestinationCount)
            return;
        // Data processing writes the talkers under its lock; a missed turn is caught up next turn.
        CControlMutex& mutex = GetDataProcessingControlMutex();
        if (!mutex.Acquire())
            return;
        // Only the result is taken under the lock, which is released before the message is sent,
        // so data processing does not wait for the link.
        active = GetTalkersOf()[destination].IsAnySet();
        mutex.Release();
    }
    const uint16_t bit = LabelSetBit(labelId);
    // Equal states send nothing: from a clear bit, the turns active, active, inactive make two
    // messages.
    if (m_activityReported.Test(bit) == active)
        return;
    m_activityReported.Assign(bit, active);
    ITrunkMasterLinkPort* link = m_outlet->GetActiveLink();
    if (link == nullptr)
        return;
    const uint8_t type = LocalFunctionType(label->labelCategory);
    link->Send(MC2TM_FUNCTION_ACTIVE_MESSAGE, BuildFunctionActive(type, uint16_t(label->labelIndex + 1), active));
    Detail(41, "[Link #%u]: Sending MC2TM_FUNCTION_ACTIVE_MESSAGE ... Function Type: %d, Function Index: %d, Active: %d", link->GetLinkNumber(),
           int(type), int(label->labelIndex), int(active));
}

void CKelvoTrunkAllocation::ReportMonitoredFunctionActivity()
{
    if (!m_monitored.IsAnySet())
        return;
    // The walk starts before bit 0 and ends when NextSet returns a negative value.
    // UpdateFunctionActivity does not alter m_monitored, so the set stays the same meanwhile;
    // adding kFirstLabelId turns a bit back into a label ID.
    for (int16_t bit = -1; m_monitored.NextSet(bit) >= 0;)
        UpdateFunctionActivity(kFirstLabelId + bit);
}
