// The configuration object: fixed-group memberships, party-line memberships (kept as the
// members' selector entries) and the forced, blocked and nearby listen sets.

#include "hallisto/config/configurationdata.h"

#include <algorithm>
#include <cstring>

namespace {

// Client and mode must both match, so a member whose mode differs counts as absent. The caller
// supplies the number of entries to look at and has already bounded it.
bool HoldsMember(const PartyLineMembers& list, int count, int client, uint8_t mode)
{
    for (int i = 0; i < count; ++i)
        if (list.members[i].client == client && list.members[i].mode == mode)
            return true;
    return false;
}

}  // namespace

// Accepts a client index or a label ID and gives the client index, or -1 when the label is
// missing, is not a local client's or carries an index out of range. Callers test for a negative
// result before using it to pick a set or a bit.
int CConfigurationData::ClientIndexOfLabel(int label) const
{
    if (IsClientIndex(label))
        return label;
    // GetLabelInfo is also called with plain client indices in this class, so IsLabelId keeps
    // other numbers from reaching the lookup.
    const LabelInfo* info = IsLabelId(label) ? GetLabelInfo(label) : nullptr;
    if (!info || !IsLocalClientLabel(*info) || !IsClientIndex(info->labelIndex))
        return -1;
    return info->labelIndex;
}

bool CConfigurationData::IsLocalPartyLine(int labelId) const
{
    const LabelInfo* label = IsLabelId(labelId) ? GetLabelInfo(labelId) : nullptr;
    return label && IsLocalAddress(label->systemType, label->systemIndex) && label->labelCategory == CATEGORY_PARTY_LINE;
}

// Fixed groups.

bool CConfigurationData::StoreFixedGroupMembership(int group, const void* bytes, size_t length)
{
    if (group < 0 || group >= kFixedGroupCount || (!bytes && length != 0))
        return false;
    CBitSet& members = m_fixedGroupMembers[group];
    // A shorter record is accepted and overwrites just the leading bytes; members held in the
    // remaining bytes stay as they were.
    if (length > members.GetByteCount())
        return false;
    // A length of 0 may come with a null pointer, which memcpy must not be given even for no
    // bytes. Such a call still schedules the save and marks the group.
    if (length != 0)
        std::memcpy(members.GetBytes(), bytes, length);
    ScheduleSave(kConfigurationSaveDelayMs);
    MarkConfigurationChanged(CHANGE_FIXED_GROUP, group);
    MarkConfigurationChanged(CHANGE_ANY_FIXED_GROUP, 0);
    return true;
}

const CBitSet* CConfigurationData::GetFixedGroupMembership(int group) const
{
    return group >= 0 && group < kFixedGroupCount ? &m_fixedGroupMembers[group] : nullptr;
}

void CConfigurationData::SetFixedGroupMember(int group, int client, bool on)
{
    const int member = ClientIndexOfLabel(client);
    if (group >= 0 && group < kFixedGroupCount && member >= 0)
        m_fixedGroupMembers[group].Assign(static_cast<uint16_t>(member), on);
}

// Listen sets. Callers name clients by index or, from the REST API and the console, by label ID:
// both reach the bit of the client index.

void CConfigurationData::SetListen(std::vector<CBitSet>& sets, int changeType, int client, int source, bool on)
{
    // Both ends are resolved before anything is written, so one bad client or source leaves the
    // sets, flags and change marks untouched.
    const int listener = ClientIndexOfLabel(client);
    const int heard = ClientIndexOfLabel(source);
    if (listener < 0 || heard < 0)
        return;
    sets[listener].Assign(static_cast<uint16_t>(heard), on);
    // The set belongs to the listener and its bits name who is heard, so it is the listener, not
    // the source, whose audio is flagged. This happens even if the bit already had the wanted
    // value.
    SetClientResendFlag(RESEND_RESOLVE_AUDIO, listener);
    MarkConfigurationChanged(CHANGE_AUDIO_RESOLVE, listener);
    MarkConfigurationChanged(changeType, 0);
}

void CConfigurationData::SetForcedListen(int client, int source, bool on)
{
    SetListen(m_forcedListens, CHANGE_FORCED_LISTENS, client, source, on);
}

void CConfigurationData::SetBlockedListen(int client, int source, bool on)
{
    SetListen(m_blockedListens, CHANGE_BLOCKED_LISTENS, client, source, on);
}

void CConfigurationData::SetNearbyListen(int client, int source, bool on)
{
    SetListen(m_nearbyListens, CHANGE_NEARBY_LISTENS, client, source, on);
}

const CBitSet* CConfigurationData::GetForcedListens(int client) const
{
    return IsClientIndex(client) ? &m_forcedListens[client] : nullptr;
}

const CBitSet* CConfigurationData::GetBlockedListens(int client) const
{
    return IsClientIndex(client) ? &m_blockedListens[client] : nullptr;
}

const CBitSet* CConfigurationData::GetNearbyListens(int client) const
{
    return IsClientIndex(client) ? &m_nearbyListens[client] : nullptr;
}

// Flattens the sets into pairs grouped by ascending client: bits 2 and 9 set for client 4 give {4,
// 2} and {4, 9}. The length comes in as the size with a full pair table and leaves reduced by the
// pairs not used.
void CConfigurationData::BuildListenList(const std::vector<CBitSet>& sets, ListenPairList& list, size_t& length) const
{
    int count = 0;
    for (int client = 0; client < kClientCount && count < kMaxListenPairs; ++client) {
        if (sets[client].IsEmpty())
            continue;
        // Starting at -1 lets the search include bit 0; NextSet then moves source on to each bit
        // it finds.
        int16_t source = -1;
        // The bound is tested before each search, so a full table ends the list and further pairs
        // are left out.
        while (count < kMaxListenPairs && sets[client].NextSet(source) >= 0)
            list.pairs[count++] = {static_cast<int16_t>(client), source};
    }
    list.count = static_cast<int16_t>(count);
    const size_t unused = sizeof(ListenPair) * (kMaxListenPairs - count);
    // The length is unsigned: without the test, a value smaller than the unused part would wrap
    // round to a huge size.
    length = length > unused ? length - unused : 0;
}

void CConfigurationData::BuildForcedListenList(ListenPairList& list, size_t& length) const
{
    BuildListenList(m_forcedListens, list, length);
}

void CConfigurationData::BuildBlockedListenList(ListenPairList& list, size_t& length) const
{
    BuildListenList(m_blockedListens, list, length);
}

// Party lines.

void CConfigurationData::GetPartyLineMembers(int partyLineLabel, PartyLineMembers& members) const
{
    const int labelId = NormalizeLabelId(partyLineLabel);
    members.partyLineLabel = static_cast<int16_t>(labelId);
    int count = 0;
    ForEachLocalClient([&](int client, int clientLabel) {
        uint8_t type;
        // A control panel's party-line selectors belong to its own list, not to the membership.
        if (labelId < 0 || count >= kMaxPartyLineMembers || !GetLabelDeviceType(clientLabel, type) || IsControlPanelType(type))
            return;
        // Position -1 starts at the first entry and mode 0 accepts any mode, so a client is listed
        // once, with the mode of its first entry for this line.
        int position = -1;
        uint8_t mode = 0;
        if (FindNextSelector(client, position, labelId, mode) >= 0)
            members.members[count++] = {static_cast<int16_t>(client), mode};
    });
    members.count = static_cast<int16_t>(count);
}

// Applies the difference between the current and the wanted membership: first entries are deleted,
// then missing ones are added. A changed mode passes through both steps: with {5, mode 1} current
// and {5, mode 2} wanted, the first loop deletes the entry and the second inserts a new one.
bool CConfigurationData::SetPartyLineMembers(int partyLineLabel, const PartyLineMembers& members)
{
    const int labelId = NormalizeLabelId(partyLineLabel);
    const int wanted = members.count;
    if (!GetLabelInfo(labelId) || wanted < 0 || wanted > kMaxPartyLineMembers)
        return false;
    // This snapshot is taken before any edit and steers both loops, so deleting selectors does not
    // disturb the comparison.
    PartyLineMembers current;
    GetPartyLineMembers(labelId, current);

    for (int i = 0; i < current.count; ++i) {
        const int client = current.members[i].client;
        if (HoldsMember(members, wanted, client, current.members[i].mode))
            continue;
        int position = -1;
        uint8_t mode = 0;
        if (FindNextSelector(client, position, labelId, mode) >= 0)
            DeleteSelector(client, position);
        uint32_t foreground = 0;
        uint32_t background = 0;
        const int clientLabel = NormalizeLabelId(client);
        // Colours that are already 0 are not written again.
        if (GetSelectorTextColors(clientLabel, foreground, background) && (foreground != 0 || background != 0))
            SetSelectorTextColors(clientLabel, 0, 0);
    }

    uint32_t lineForeground = 0;
    uint32_t lineBackground = 0;
    GetSelectorTextColors(labelId, lineForeground, lineBackground);
    for (int i = 0; i < wanted; ++i) {
        const int client = members.members[i].client;
        const uint8_t mode = members.members[i].mode;
        if (HoldsMember(current, current.count, client, mode))
            continue;
        // Left at -1, the position makes InsertSelector append the new entry at the end of the
        // list.
        int position = -1;
        if (client == kDefaultTemplateIndex) {
            // The default list is never listed as a member: add its entry only once.
            uint8_t found = 0;
            // The mask is cleared after each miss because FindNextSelector overwrites it. With
            // mode 2 wanted and an entry of mode 1 at position 3, the search resumes at 4 with any
            // mode allowed; position is -1 only if no entry has exactly the wanted mode.
            while (FindNextSelector(client, position, labelId, found) >= 0 && found != mode)
                found = 0;
            if (position < 0)
                InsertSelector(client, position, labelId, mode);
            continue;
        }
        const LabelInfo* label = IsClientIndex(client) ? GetLabelInfo(client) : nullptr;
        if (!label || IsControlPanelType(label->labelType))
            continue;   // never a member: adding it would append an entry on every call
        const int clientLabel = label->labelId;
        // Without the option flag a client may hold one party line, so its entries for other local
        // party lines go before the new one is inserted. Deleting afterwards would remove the new
        // entry as well.
        const bool onePartyLineOnly = !(label->optionFlags & LABEL_OPTION_ALLOW_MEMBER_ASSIGNMENT_TO_MULTIPLE_PARTY_LINES);
        if (onePartyLineOnly)
            DeleteSelectorsWhere(client, [this](const SelectorAssignment& entry) { return IsLocalPartyLine(entry.label); });
        InsertSelector(client, position, labelId, mode);
        if (onePartyLineOnly)
            SetSelectorTextColors(clientLabel, lineForeground, lineBackground);
    }
    return true;
}
