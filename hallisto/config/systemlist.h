#pragma once
// The names of the remote systems: up to 96 records taken in order of first use, and a map from
// (system type, system index) to the record. Second base of the configuration object.

#include "hallisto/config/configurationrecords.h"

#include <cstdint>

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

    int GetSystemCount() const { return m_systemCount; }
    const SystemInfo* GetSystemRecords() const { return m_systems; }

protected:
    int16_t m_systemMap[kSystemTypeCount][kSystemIndexCount];
    SystemInfo m_systems[kSystemInfoCount];
    int16_t m_systemCount;
};
