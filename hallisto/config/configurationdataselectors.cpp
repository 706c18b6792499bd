// The configuration object: editing, storing and propagating selector lists.

#include "hallisto/config/configurationdata.h"

#include <algorithm>
#include <cstring>

namespace {

constexpr int16_t kSelectorsPerRowDefault = 10;

/** Entry count of a list, held inside the table whatever the record says. */
int UsedEntries(const SelectorAssignments& list)
{
    return std::clamp<int>(list.entryCount, 0, kMaxSelectorAssignments);
}

}  // namespace

// The resend flag exists per client, so the default list gets change marks only. Saving is left to
// the caller.
void CConfigurationData::MarkSelectorListChanged(int index)
{
    if (IsClientIndex(index))
        SetClientResendFlag(RESEND_SELECTOR_ASSIGNMENTS, index);
    MarkConfigurationChanged(CHANGE_SELECTOR_ASSIGNMENTS, index);
    MarkConfigurationChanged(CHANGE_ANY_SELECTOR_ASSIGNMENTS, 0);
}

int CConfigurationData::GetSelectorCount(int index) const
{
    const SelectorAssignments* list = SelectorListRecord(index);
    return list ? UsedEntries(*list) : 0;
}

// Changes the count without touching the entries: raising it brings whatever the table holds there
// into use, so new entries must be written first, as PropagateDefaultSelectorList does.
void CConfigurationData::SetSelectorCount(int index, int count)
{
    SelectorAssignments* list = SelectorListRecord(index);
    if (!list || count < 0 || count > kMaxSelectorAssignments)
        return;
    list->entryCount = static_cast<int16_t>(count);
    if (!IsClientIndex(index))
        return;
    MarkSelectorListChanged(index);
    ScheduleSave(kConfigurationSaveDelayMs);
}

int CConfigurationData::GetSelectorLabel(int index, int position) const
{
    const SelectorAssignments* list = SelectorListRecord(index);
    if (!list || position < 0 || position >= UsedEntries(*list))
        return -1;
    return list->entries[position].label;
}

// Both references carry values in and out. The search starts after position, or at 0 if it is
// negative, and leaves the match there, or -1. A modeMask of 0 accepts any mode; on a match it is
// replaced by the entry's mode, so a caller that loops must set it again before the next call.
int CConfigurationData::FindNextSelector(int index, int& position, int label, uint8_t& modeMask) const
{
    const SelectorAssignments* list = SelectorListRecord(index);
    int start = position < 0 ? 0 : position + 1;
    position = -1;
    if (!list)
        return -1;
    for (int i = start; i < UsedEntries(*list); ++i) {
        const SelectorAssignment& entry = list->entries[i];
        // One shared bit is enough: mask 6 accepts modes 2 and 4 but not 1.
        if (entry.label == label && (modeMask == 0 || (entry.mode & modeMask))) {
            modeMask = entry.mode;
            position = i;
            return i;
        }
    }
    return -1;
}

int CConfigurationData::FindSelector(int index, int label, uint8_t modeMask) const
{
    // FindNextSelector would take 0 as any mode; here an empty mask finds nothing.
    if (modeMask == 0)
        return -1;
    int position = -1;
    return FindNextSelector(index, position, label, modeMask);
}

bool CConfigurationData::DeleteSelector(int index, int position)
{
    SelectorAssignments* list = SelectorListRecord(index);
    if (!list)
        return false;
    int count = UsedEntries(*list);
    if (position < 0 || position >= count)
        return false;
    // Closes the gap while keeping the order of the rest: with 5 entries and position 1, the 3
    // entries from 2 to 4 move down by one. The regions overlap, hence memmove.
    std::memmove(&list->entries[position], &list->entries[position + 1], (count - position - 1) * sizeof(SelectorAssignment));
    list->entryCount = static_cast<int16_t>(count - 1);
    if (IsClientIndex(index)) {
        // Clears the slot that fell out of use, which still holds a copy of the former last entry.
        std::memset(&list->entries[count - 1], 0, sizeof(SelectorAssignment));
        MarkSelectorListChanged(index);
    }
    ScheduleSave(kConfigurationSaveDelayMs);
    return true;
}

// Inserts before the given position, or appends when it is negative or not below the count. The
// position used is written back and returned; -1 means that there is no such list or that it is
// full. No check for duplicates is made here.
int CConfigurationData::InsertSelector(int index, int& position, int label, uint8_t mode)
{
    SelectorAssignments* list = SelectorListRecord(index);
    if (!list) {
        position = -1;
        return -1;
    }
    int count = UsedEntries(*list);
    if (count >= kMaxSelectorAssignments) {
        position = -1;
    } else {
        if (position < 0 || position >= count)
            position = count;
        else
            std::memmove(&list->entries[position + 1], &list->entries[position], (count - position) * sizeof(SelectorAssignment));
        // Value initialisation zeroes the fields of the entry that are not set below.
        SelectorAssignment entry{};
        entry.label = static_cast<int16_t>(label);
        entry.mode = mode;
        list->entries[position] = entry;
        list->entryCount = static_cast<int16_t>(count + 1);
    }
    // A refused insert is flagged too: the client is sent its list as it stands.
    MarkSelectorListChanged(index);
    ScheduleSave(kConfigurationSaveDelayMs);
    return position;
}

int CConfigurationData::DeleteSelectorsWhere(int index, const std::function<bool(const SelectorAssignment&)>& pick)
{
    const SelectorAssignments* list = SelectorListRecord(index);
    if (!list)
        return 0;
    // From the end, so that deleting an entry moves none that is still to be looked at.
    int deleted = 0;
    // With matches at positions 1 and 3, 3 goes first and 1 is still in its place; going upwards,
    // the entry after a deleted one would be skipped.
    for (int position = UsedEntries(*list) - 1; position >= 0; --position)
        if (pick(list->entries[position]) && DeleteSelector(index, position))
            ++deleted;
    return deleted;
}

// Either copies the default list or empties the list. The copy raises no flags and schedules no
// save, so a caller that needs them does it itself, as ResetClientRecordsForDeviceClass does with
// its flags and marks.
void CConfigurationData::ResetSelectorAssignments(int index, bool copyDefault)
{
    SelectorAssignments* list = SelectorListRecord(index);
    if (!list)
        return;
    if (copyDefault) {
        // The default list must not be copied onto itself, since memcpy does not allow overlapping
        // regions. Only the used part is copied; entries past the count keep their old bytes.
        if (list != &m_defaultSelectorAssignments)
            std::memcpy(list, &m_defaultSelectorAssignments, SelectorAssignmentsSize(UsedEntries(m_defaultSelectorAssignments)));
        return;
    }
    list->selectorsPerRow = kSelectorsPerRowDefault;
    SetSelectorCount(index, 0);
    list->selectorActivation = 0;
    list->activationLabel = -1;
}

// Brings a new default to the clients that still hold the old one. It must run before the default
// is overwritten, because the old values decide who follows, and the record must already have been
// accepted, because its count sizes the copy below.
bool CConfigurationData::PropagateDefaultSelectorList(const void* record)
{
    const SelectorAssignments& old = m_defaultSelectorAssignments;
    const int oldCount = UsedEntries(old);
    const auto* bytes = static_cast<const uint8_t*>(record);
    // The record is a plain byte buffer that may not be aligned, so the two numbers are copied out
    // rather than read through a cast pointer.
    int16_t newCount;
    int16_t newPerRow;
    std::memcpy(&newCount, bytes + offsetof(SelectorAssignments, entryCount), sizeof newCount);
    std::memcpy(&newPerRow, bytes + offsetof(SelectorAssignments, selectorsPerRow), sizeof newPerRow);
    const uint8_t* newEntries = bytes + offsetof(SelectorAssignments, entries);
    // A default sent back as it is changes no list that equals it.
    const bool entriesChange = newCount != oldCount ||
                               std::memcmp(old.entries, newEntries, oldCount * sizeof(SelectorAssignment)) != 0;

    bool any = false;
    ForEachLocalClient([&](int client, int) {
        SelectorAssignments& list = m_selectorAssignments[client];
        bool changed = false;
        // A client that edited its entries keeps them: both the count and all the used entries
        // must equal the old default.
        if (entriesChange && list.entryCount == oldCount
            && std::memcmp(list.entries, old.entries, oldCount * sizeof(SelectorAssignment)) == 0) {
            std::memcpy(list.entries, newEntries, newCount * sizeof(SelectorAssignment));
            SetSelectorCount(client, newCount);
            changed = true;
        }
        // The row width is judged apart from the entries, so a client with its own selectors still
        // follows a new width if it had the old default one.
        if (list.selectorsPerRow == old.selectorsPerRow && list.selectorsPerRow != newPerRow) {
            list.selectorsPerRow = newPerRow;
            changed = true;
        }
        if (changed) {
            SetClientResendFlag(RESEND_SELECTOR_ASSIGNMENTS, client);
            MarkConfigurationChanged(CHANGE_SELECTOR_ASSIGNMENTS, client);
            any = true;
        }
    });
    return any;
}

bool CConfigurationData::StoreSelectorAssignments(int index, const void* record, size_t length, bool propagate)
{
    SelectorAssignments* list = SelectorListRecord(index);
    // The count indexes the entry table: a list from a peer must hold what its count says.
    if (!list || !IsSelectorAssignmentsAcceptable(record, length))
        return false;
    // Propagation comes before the copy below, which destroys the old default that it compares
    // with.
    bool changed = index == kDefaultTemplateIndex && propagate && PropagateDefaultSelectorList(record);
    // Only the received bytes are compared and copied, so differences in entries beyond the record
    // do not count as a change.
    if (std::memcmp(list, record, length) != 0) {
        std::memcpy(list, record, length);
        if (IsClientIndex(index))
            SetClientResendFlag(RESEND_SELECTOR_ASSIGNMENTS, index);
        MarkConfigurationChanged(CHANGE_SELECTOR_ASSIGNMENTS, index);
        changed = true;
    }
    // If this client serves as a template, its followers take the list too, even when the client's
    // own copy was already equal: a follower may have drifted from it.
    if (IsClientIndex(index))
        ForEachTemplateFollower(index, TemplateKind::SelectorAssignments, [&](int follower) {
            if (std::memcmp(&m_selectorAssignments[follower], record, length) == 0)
                return;
            std::memcpy(&m_selectorAssignments[follower], record, length);
            SetClientResendFlag(RESEND_SELECTOR_ASSIGNMENTS, follower);
            MarkConfigurationChanged(CHANGE_SELECTOR_ASSIGNMENTS, follower);
            changed = true;
        });
    // A list sent back as it is stored is neither saved nor resent.
    if (changed) {
        MarkConfigurationChanged(CHANGE_ANY_SELECTOR_ASSIGNMENTS, 0);
        ScheduleSave(kConfigurationSaveDelayMs);
    }
    return true;
}
