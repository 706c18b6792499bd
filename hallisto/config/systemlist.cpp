/*
 * Keeps system names in a fixed array of records, found through a map from type and index to
 * record number. Setting a name takes a record when the map has none, and removing a system
 * empties both the record and its map element. Both then flag the change and arm the save, whereas
 * StoreSystemList and ClearSystemList do neither, leaving that to their caller.
 */
#include "hallisto/config/systemlist.h"

#include "common/debuglog.h"
#include "common/changetypes.h"

#include <algorithm>
#include <cstring>

namespace {

// Lies outside the valid types and indexes, so MapSlot rejects a free record.
constexpr uint8_t kFreeSystem = 0xFF;

void FreeRecord(SystemInfo& system)
{
    std::memset(&system, 0, sizeof system);
    system.systemType = system.systemIndex = kFreeSystem;
}

}  // namespace

CSystemList::CSystemList()
{
    ClearSystemList();
}

void CSystemList::ClearSystemList()
{
    for (auto& row : m_systemMap)
        std::fill(std::begin(row), std::end(row), int16_t(-1));
    // The `::` picks the helper above; the member of the same name searches for a record instead.
    for (auto& system : m_systems)
        ::FreeRecord(system);
    m_systemCount = 0;
}

int16_t* CSystemList::MapSlot(int systemType, int systemIndex)
{
    if (systemType < 0 || systemType >= kSystemTypeCount || systemIndex < 0 || systemIndex >= kSystemIndexCount)
        return nullptr;
    return &m_systemMap[systemType][systemIndex];
}

// Gaps come before growth: with three records and record 1 freed it returns 1, with none freed it
// returns 3.
int CSystemList::FreeRecord() const
{
    for (int record = 0; record < m_systemCount; ++record)
        if (m_systems[record].systemType == kFreeSystem)
            return record;
    return m_systemCount < kSystemInfoCount ? m_systemCount : -1;
}

// `records` must hold the clamped count of whole SystemInfo structures, as their bytes are copied
// directly.
void CSystemList::StoreSystemList(int count, const void* records)
{
    ClearSystemList();
    count = std::clamp(count, 0, kSystemInfoCount);
    std::memcpy(m_systems, records, count * sizeof(SystemInfo));
    m_systemCount = static_cast<int16_t>(count);
    for (int record = 0; record < count; ++record) {
        SystemInfo& system = m_systems[record];
        system.systemName.Sanitize();
        // When a system appears twice, the first record keeps the map element; the later one stays
        // in the array but is not found by lookup.
        int16_t* slot = MapSlot(system.systemType, system.systemIndex);
        if (slot && *slot < 0)
            *slot = static_cast<int16_t>(record);
    }
}

bool CSystemList::SetSystemName(int systemType, int systemIndex, std::u16string_view name)
{
    int16_t* slot = MapSlot(systemType, systemIndex);
    if (!slot)
        return false;
    if (*slot < 0) {
        int record = FreeRecord();
        if (record < 0) {
            DebugPrint("***ERROR***: No free system record for system type %d, index %d. Table capacity has been reached!",
                       systemType, systemIndex);
            return false;
        }
        SystemInfo& system = m_systems[record];
        ::FreeRecord(system);
        system.systemType = static_cast<uint8_t>(systemType);
        system.systemIndex = static_cast<uint8_t>(systemIndex);
        *slot = static_cast<int16_t>(record);
        // Refilling a gap must not shrink the count: with five records and gap 2, the larger of 5
        // and 3 stays 5.
        m_systemCount = std::max<int16_t>(m_systemCount, static_cast<int16_t>(record + 1));
    }
    m_systems[*slot].systemName.Set(name);
    MarkConfigurationChanged(CHANGE_SYSTEM_LIST, 0);
    ScheduleSave(kSystemNameSaveDelayMs);
    return true;
}

// The count stays as it is, so the other records keep the numbers that the map holds for them.
bool CSystemList::RemoveSystem(int systemType, int systemIndex)
{
    int16_t* slot = MapSlot(systemType, systemIndex);
    if (!slot || *slot < 0)
        return false;
    ::FreeRecord(m_systems[*slot]);
    *slot = -1;
    MarkConfigurationChanged(CHANGE_SYSTEM_LIST, 0);
    ScheduleSave(kSystemNameSaveDelayMs);
    return true;
}

// The pointer leads into the array itself, so a later removal or reload changes what it shows.
const SystemInfo* CSystemList::GetSystemInfo(int systemType, int systemIndex) const
{
    int16_t* slot = const_cast<CSystemList*>(this)->MapSlot(systemType, systemIndex);
    return slot && *slot >= 0 ? &m_systems[*slot] : nullptr;
}
