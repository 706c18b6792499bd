/*
 * Holds what one trunk port carries: local and remote labels in numbered slots, the talk and
 * listen state of the local slots, and the call notifications and activation requests still on.
 * SetAssignment takes a list slot by slot, and a call with a negative local slot closes it and
 * removes what lies beyond its end. SwitchCrosspoints sends the port's client the differences from
 * the kept flags, and ReapplyCrosspoints sends the kept ones again. The free functions give names
 * for log lines and pass call notifications to local clients.
 */
#include "hallisto/trunking/kelvotrunkinfo.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/clients/voiceactivity.h"
#include "hallisto/trunking/kelvofunctionaddress.h"
#include "hallisto/trunking/kelvotrunkmastermessages.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <mutex>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_TRUNKING>;

constexpr size_t kListBlock = 10;

template <typename List>
bool RemoveItem(List& list, const typename List::value_type& item)
{
    const auto found = std::find(list.begin(), list.end(), item);
    if (found == list.end())
        return false;
    // Takes out the first match alone; a pair added twice needs two removals.
    list.erase(found);
    return true;
}

template <typename List>
void AddItem(List& list, const typename List::value_type& item)
{
    // Makes room for ten more entries at a time: at size and capacity 10, the next item first
    // reserves 20.
    if (list.size() == list.capacity())
        list.reserve(list.size() + kListBlock);
    list.push_back(item);
}

} // namespace

// The trunk links' handlers hold the link library's and the trunking lock, which come after the
// exchange lock, and never wait for it: a name they cannot read at once is logged as its ID. The
// trunking thread and the client sessions hold the exchange lock already.

std::string TrunkLabelName(int labelId)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return "NO LABEL";
    // Calling threads may hold this lock already, and TrunkFunctionName does when it calls here,
    // so it must be a lock that its owner can take again.
    const std::unique_lock exchange(configuration->GetExchangeLock(), std::try_to_lock);
    if (!exchange.owns_lock())
        return FormatText("Label ID %d", labelId);
    return Utf16ToUtf8(configuration->LabelDisplayName(labelId, 0, true));
}

std::string TrunkFunctionName(int functionType, int functionIndex)
{
    CConfigurationData* configuration = GetConfigurationData();
    if (!configuration)
        return TrunkLabelName(-1);
    const std::unique_lock exchange(configuration->GetExchangeLock(), std::try_to_lock);
    if (!exchange.owns_lock())
        return FormatText("Function %d of type %d", functionIndex, functionType);
    return TrunkLabelName(FunctionLabelId(*configuration, functionType, kLocalFunctionMatrix, functionIndex));
}

std::string TrunkClientName(int client)
{
    return TrunkFunctionName(ALPHA_PORT, client);
}

void SendTrunkCallNotification(int localLabelId, int remoteLabelId, bool on)
{
    Log::Info("[Kelvo Trunking]: Send Call Notification from %s to %s ... State: %s", TrunkLabelName(remoteLabelId),
              TrunkLabelName(localLabelId), on ? "On" : "Off");
    const CConfigurationData* configuration = GetConfigurationData();
    const LabelInfo* local = configuration ? configuration->GetLabelInfo(localLabelId) : nullptr;
    if (local == nullptr || !IsLocalClientLabel(*local))
        return;
    if (CClientPort* port = GetClientPort(local->labelIndex))
        port->SendCallNotification(remoteLabelId, on);
}

CKelvoTrunkInfo::CKelvoTrunkInfo(uint16_t trunkPortIndex, uint16_t trunkNumber)
    : m_trunkNumber(trunkNumber), m_trunkPortIndex(trunkPortIndex)
{
    m_remote.fill(-1);
}

// Looks at the slots of the last closed list; one that SetAssignment fills beyond m_localCount is
// not seen until the new list is closed.
bool CKelvoTrunkInfo::HasLocalLabel(int labelId) const
{
    for (int slot = 0; slot < m_localCount; ++slot)
        if (m_local[slot].labelId == labelId)
            return true;
    return false;
}

bool CKelvoTrunkInfo::HasRemoteLabel(int labelId) const
{
    for (int slot = 0; slot < m_remoteCount; ++slot)
        if (m_remote[slot] == labelId)
            return true;
    return false;
}

// Gives a label when exactly one slot is filled: slots 41 and -1 give 41, while 41, -1 and 57, or
// no filled slot, give -1.
int CKelvoTrunkInfo::GetSingleRemoteLabel() const
{
    int single = -1;
    for (int slot = 0; slot < m_remoteCount; ++slot) {
        if (m_remote[slot] < 0)
            continue;
        if (single >= 0)
            return -1;
        single = m_remote[slot];
    }
    return single;
}

// Types 0 and 1 switch talk on and off, 2 and 3 do the same for listen. While the port's client is
// logged out, or for a negative label, the change is dropped, though SwitchCrosspoints still keeps
// its flags.
void CKelvoTrunkInfo::SetPortCrosspoint(int type, int labelId) const
{
    CClientPort* port = GetClientPort(m_trunkPortIndex);
    if (port != nullptr && port->IsLoggedIn() && labelId >= 0)
        port->SetCrosspoint(type, labelId);
}

void CKelvoTrunkInfo::RemoveLocal(int slot, const char* format)
{
    LocalAssignment& local = m_local[slot];
    if (local.labelId < 0)
        return;
    if (format != nullptr)
        Log::Detail(format, int(m_trunkPortIndex), TrunkLabelName(local.labelId));
    // The crosspoints are switched off while the slot still holds its label; the reset afterwards
    // clears label and flags together.
    if (local.talk)
        SetPortCrosspoint(1, local.labelId);
    if (local.listen)
        SetPortCrosspoint(3, local.labelId);
    local = LocalAssignment{};
}

void CKelvoTrunkInfo::RemoveRemote(int slot)
{
    const int labelId = m_remote[slot];
    if (labelId < 0)
        return;
    Log::Detail("[Trunk Port %d]: Removing Remote Assignment '%s'", int(m_trunkPortIndex), TrunkLabelName(labelId));
    if (GetLabelVoiceActivity().Test(LabelSetBit(labelId)))
        SetLabelVoiceActivity(labelId, false);
    m_remote[slot] = -1;
}

void CKelvoTrunkInfo::ReleaseAll()
{
    for (int slot = 0; slot < m_localCount; ++slot)
        RemoveLocal(slot, nullptr);
    m_localCount = 0;
    // Each notification still recorded is ended at its local client before the records go, since
    // afterwards nothing here would know whom to tell.
    for (const tagCallNotificationListItem& item : m_callNotifications)
        SendTrunkCallNotification(item.localLabelId, item.remoteLabelId, false);
    m_callNotifications.clear();
    const CConfigurationData* configuration = GetConfigurationData();
    for (const tagInterfaceActivationRequestListItem& item : m_activationRequests) {
        const LabelInfo* local = configuration ? configuration->GetLabelInfo(item.localLabelId) : nullptr;
        if (local != nullptr && IsLocalClientLabel(*local))
            if (CClientPort* port = GetClientPort(local->labelIndex))
                port->SetInterfaceActivationRequest(item.remoteLabelId, false);
    }
    m_activationRequests.clear();
}

void CKelvoTrunkInfo::SetAssignment(int localSlot, int localFunctionType, int localFunctionIndex, int remoteSlot, int remoteLabelId)
{
    if (localSlot >= kSlots || remoteSlot >= kSlots) {
        Log::Error("[Trunk Port %d]: ***ERROR*** Assignment slot beyond %d dropped ... Local Slot: %d, Remote Slot: %d",
                   int(m_trunkPortIndex), kSlots, localSlot, remoteSlot);
        return;
    }
    // Closes the list. If five slots of a kind were in use and the new list ended at slot 2, slots
    // 3 and 4 are removed and the count becomes 3. With no slot given since the last close, all of
    // them are removed.
    if (localSlot < 0) {
        for (int slot = m_lastLocalSlot + 1; slot < m_localCount; ++slot)
            RemoveLocal(slot, "[Trunk Port %d]: Removing Local Assignment for %s");
        for (int slot = m_lastRemoteSlot + 1; slot < m_remoteCount; ++slot)
            RemoveRemote(slot);
        m_localCount = m_lastLocalSlot + 1;
        m_remoteCount = m_lastRemoteSlot + 1;
        m_lastLocalSlot = -1;
        m_lastRemoteSlot = -1;
        return;
    }
    if (localFunctionIndex < 0) {
        RemoveLocal(localSlot, "[Trunk Port %d]: Removing Local Assignment for %s");
    } else {
        const CConfigurationData* configuration = GetConfigurationData();
        const int localLabel =
            configuration ? FunctionLabelId(*configuration, localFunctionType, kLocalFunctionMatrix, localFunctionIndex) : -1;
        LocalAssignment& local = m_local[localSlot];
        // An unchanged label keeps its slot and crosspoints, so a repeated list does not interrupt
        // them; a different one first has the old label's crosspoints switched off.
        if (local.labelId != localLabel) {
            RemoveLocal(localSlot, "[Trunk Port %d]: Removing Local Assignment '%s'");
            Log::Detail("[Trunk Port %d]: Adding Local Assignment '%s'", int(m_trunkPortIndex), TrunkLabelName(localLabel));
            local.labelId = int16_t(localLabel);
        }
        if (remoteLabelId >= 0 && remoteSlot >= 0 && m_remote[remoteSlot] != remoteLabelId) {
            RemoveRemote(remoteSlot);
            Log::Detail("[Trunk Port %d]: Adding Remote Assignment '%s'", int(m_trunkPortIndex), TrunkLabelName(remoteLabelId));
            m_remote[remoteSlot] = int16_t(remoteLabelId);
        }
    }
    // The last slot given counts, not the highest, so a list must come in rising order: after 0,
    // 3, 1 the close would remove slot 3. A slot that was just cleared counts too.
    if (remoteSlot >= 0)
        m_lastRemoteSlot = remoteSlot;
    m_lastLocalSlot = localSlot;
}

void CKelvoTrunkInfo::SwitchCrosspoints(const uint8_t* talk, const uint8_t* listen, int count)
{
    for (int slot = 0; slot < count && slot < kSlots; ++slot) {
        LocalAssignment& local = m_local[slot];
        // Each byte carries four slots in its low bits: slot 5 is bit 1 of byte 1. Both arrays
        // need a byte for every four slots begun, as count is not checked against their size.
        const int bit = 1 << (slot % 4);
        const uint8_t wantTalk = (talk[slot / 4] & bit) ? 1 : 0;
        const uint8_t wantListen = (listen[slot / 4] & bit) ? 1 : 0;
        if (wantTalk != local.talk) {
            SetPortCrosspoint(wantTalk ? 0 : 1, local.labelId);
            local.talk = wantTalk;
        }
        if (wantListen != local.listen) {
            SetPortCrosspoint(wantListen ? 2 : 3, local.labelId);
            local.listen = wantListen;
        }
    }
}

// Sends the on states without comparing, because SetPortCrosspoint drops changes while the port's
// client is logged out.
void CKelvoTrunkInfo::ReapplyCrosspoints()
{
    for (int slot = 0; slot < m_localCount; ++slot) {
        if (m_local[slot].talk)
            SetPortCrosspoint(0, m_local[slot].labelId);
        if (m_local[slot].listen)
            SetPortCrosspoint(2, m_local[slot].labelId);
    }
}

void CKelvoTrunkInfo::AddCallNotification(int remoteLabelId, int localLabelId)
{
    // The remote label comes first, the reverse of SendTrunkCallNotification. Both IDs are
    // narrowed to 16 bits just as in the removal, so the pairs match.
    AddItem(m_callNotifications, {int16_t(remoteLabelId), int16_t(localLabelId)});
}

bool CKelvoTrunkInfo::RemoveCallNotification(int remoteLabelId, int localLabelId)
{
    return RemoveItem(m_callNotifications, {int16_t(remoteLabelId), int16_t(localLabelId)});
}

void CKelvoTrunkInfo::AddActivationRequest(int remoteLabelId, int localLabelId)
{
    AddItem(m_activationRequests, {int16_t(remoteLabelId), int16_t(localLabelId)});
}

bool CKelvoTrunkInfo::RemoveActivationRequest(int remoteLabelId, int localLabelId)
{
    // False means that no such pair was recorded.
    return RemoveItem(m_activationRequests, {int16_t(remoteLabelId), int16_t(localLabelId)});
}
