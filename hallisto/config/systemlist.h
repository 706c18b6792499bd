#pragma once
// The names of the remote systems: up to 96 records, taken in order of first use, and a map from
// (system type, system index) to the record. Second base of the configuration object. A removed
// system leaves a free record (type and index 0xFF) among the used ones, which the next new system
// takes again; whoever walks the records skips free ones.

#include "common/configurationrecords.h"

#include <cstdint>
#include <string_view>

constexpr int kSystemTypeCount = 3;
constexpr int kSystemIndexCount = 255;

class CSystemList {
public:
    CSystemList();
    virtual ~CSystemList() = default;
    CSystemList(const CSystemList&) = delete;
    CSystemList& operator=(const CSystemList&) = delete;

    virtual void MarkConfigurationChanged(int changeType, int index) = 0;
    virtual void ScheduleSave(uint32_t delayMs) = 0;

    /** Frees every record and empties the map. */
    void ClearSystemList();

    /**
     * Stores the name of a remote system (at most 20 characters kept), taking a record on first
     * use; flags the system list and arms the save in 5,000 ms. False, with nothing changed, for a
     * system type outside 0-2, a system index outside 0-254, or a new system when all 96 records
     * are in use.
     */
    bool SetSystemName(int systemType, int systemIndex, std::u16string_view name);
    /** Frees the record of a system; flags the list and arms the save like SetSystemName. False when it has none. */
    bool RemoveSystem(int systemType, int systemIndex);

    /**
     * Replaces the whole list with `count` received records (at most 96) and rebuilds the map from
     * them; records with a type or index out of range stay out of the map.
     */
    void StoreSystemList(int count, const void* records);

    /** The record of a system, null when it has none. */
    const SystemInfo* GetSystemInfo(int systemType, int systemIndex) const;

    /** Records taken so far (free ones included): the records that the system-list message carries. */
    int GetSystemCount() const { return m_systemCount; }
    const SystemInfo* GetSystemRecords() const { return m_systems; }

protected:
    /** The map element of a system, null outside the ranges. */
    int16_t* MapSlot(int systemType, int systemIndex);
    /** A free record to take: the first freed one, else the next never used; -1 when none. */
    int FreeRecord() const;

    int16_t m_systemMap[kSystemTypeCount][kSystemIndexCount];
    SystemInfo m_systems[kSystemInfoCount];
    int16_t m_systemCount;
};
