/*
 * Resolves a label in two steps: an address (system type, system index, category, object index)
 * gives a label ID, and the ID gives an entry in m_labels. AddressSlot holds the range checks for
 * addresses, so reads and writes of the address maps agree on what exists. LabelIndexFromId does
 * the second step, and GetLabelInfo builds on it. StoreLabelAddress changes the address maps
 * alone; m_labelIdMap and the entries have to be kept in step separately.
 */
#include "hallisto/config/labellist.h"

#include <algorithm>
#include <cstring>

CLabelList::CLabelList()
{
    ResetLabelList();
}

void CLabelList::ResetLabelList()
{
    std::memset(m_labels, 0, sizeof m_labels);
    // Runs after the zeroing, which would otherwise wipe the free marker.
    for (auto& label : m_labels)
        label.labelId = kFreeLabelId;
    m_localClientCount = m_localPartyLineCount = m_localFixedGroupCount = 0;
    m_nextLabelId = kFirstLabelId;
    // Empty is -1 in every map, because 0 is a valid entry index.
    std::fill(std::begin(m_labelIdMap), std::end(m_labelIdMap), int16_t(-1));
    for (auto& system : m_localSystems) {
        system.used = 0;
        std::fill(std::begin(system.clients), std::end(system.clients), int16_t(-1));
        std::fill(std::begin(system.partyLines), std::end(system.partyLines), int16_t(-1));
        std::fill(std::begin(system.fixedGroups), std::end(system.fixedGroups), int16_t(-1));
        // A highest of 0 can mean an empty map or one with object 0 stored.
        system.highestClient = system.highestPartyLine = system.highestFixedGroup = 0;
    }
    for (auto& system : m_matrixSystems) {
        system.used = 0;
        for (auto& category : system.categories) {
            category.highest = 0;
            std::fill(std::begin(category.labels), std::end(category.labels), int16_t(-1));
        }
    }
    for (auto& system : m_delecSystems) {
        system.used = 0;
        for (auto& category : system.categories) {
            category.highest = 0;
            std::fill(std::begin(category.labels), std::end(category.labels), int16_t(-1));
        }
    }
}

// `highest` and `used` may be read only when the result is not null. A local system with category
// 3, for example, sets `used`, leaves `highest` alone and returns null.
int16_t* CLabelList::AddressSlot(int systemType, int systemIndex, int category, int objectIndex, int16_t** highest,
                                 uint8_t** used)
{
    int16_t* slot = nullptr;
    if (systemType == SYSTEM_TYPE_TOLVANIC && systemIndex >= 0 && systemIndex < kLocalSystemCount && objectIndex >= 0) {
        LocalSystemMap& system = m_localSystems[systemIndex];
        *used = &system.used;
        // Each local category has its own limit: category 1 with object 200 fits no branch, since
        // party lines run from 0 to 199, and the slot stays null.
        if (category == 0 && objectIndex < kLocalClientCount) {
            slot = &system.clients[objectIndex];
            *highest = &system.highestClient;
        } else if (category == 1 && objectIndex < kLocalPartyLineCount) {
            slot = &system.partyLines[objectIndex];
            *highest = &system.highestPartyLine;
        } else if (category == 2 && objectIndex < kLocalFixedGroupCount) {
            slot = &system.fixedGroups[objectIndex];
            *highest = &system.highestFixedGroup;
        }
    } else if (systemType == SYSTEM_TYPE_KELVO && systemIndex >= 0 && systemIndex < kMatrixSystemCount && category >= 0
               && category < kMatrixCategoryCount && objectIndex >= 0 && objectIndex < kMatrixObjectCount) {
        MatrixSystemMap& system = m_matrixSystems[systemIndex];
        *used = &system.used;
        *highest = &system.categories[category].highest;
        slot = &system.categories[category].labels[objectIndex];
    } else if (systemType == SYSTEM_TYPE_DELEC && systemIndex >= 0 && systemIndex < kDelecSystemCount && category >= 0
               && category < kDelecCategoryCount && objectIndex >= 0 && objectIndex < kDelecObjectCount) {
        DelecSystemMap& system = m_delecSystems[systemIndex];
        *used = &system.used;
        *highest = &system.categories[category].highest;
        slot = &system.categories[category].labels[objectIndex];
    }
    return slot;
}

// Shares the range checks of the other overload; the cast writes nothing to the object, and the
// two extra results are dropped.
const int16_t* CLabelList::AddressSlot(int systemType, int systemIndex, int category, int objectIndex) const
{
    int16_t* highest;
    uint8_t* used;
    return const_cast<CLabelList*>(this)->AddressSlot(systemType, systemIndex, category, objectIndex, &highest, &used);
}

int CLabelList::LabelIdFromAddress(int systemType, int systemIndex, int category, int objectIndex) const
{
    const int16_t* slot = AddressSlot(systemType, systemIndex, category, objectIndex);
    return slot ? *slot : -1;
}

// An address without a map is ignored. Removal goes the same way with -1 and lowers nothing: after
// storing and then removing object 5, `highest` is still at least 5 and `used` is still 1. So
// `highest` is an upper bound for a scan, not proof that a label is there.
void CLabelList::StoreLabelAddress(int systemType, int systemIndex, int category, int objectIndex, int labelId)
{
    int16_t* highest;
    uint8_t* used;
    int16_t* slot = AddressSlot(systemType, systemIndex, category, objectIndex, &highest, &used);
    if (!slot)
        return;
    *slot = static_cast<int16_t>(labelId);
    *used = 1;
    if (*highest < objectIndex)
        *highest = static_cast<int16_t>(objectIndex);
}

int CLabelList::LabelIndexFromId(int labelId) const
{
    if (labelId < 0 || labelId > kLastLabelId)
        return -1;
    // A number below the first label ID is a client index of local system 0: 7 is replaced by the
    // label ID stored for client object 7, which then takes the ordinary path.
    if (labelId < kFirstLabelId) {
        labelId = LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, 0, labelId);
        // A client without a label gives -1, and subtracting kFirstLabelId from that would index
        // before the start of the map.
        if (!IsLabelId(labelId))
            return -1;
    }
    return m_labelIdMap[labelId - kFirstLabelId];
}

const LabelInfo* CLabelList::GetLabelInfo(int labelId) const
{
    int index = LabelIndexFromId(labelId);
    // The ID map may give -1, or lead to an entry that is marked free; both count as unknown.
    if (index < 0 || index >= kLabelCount || m_labels[index].labelId == kFreeLabelId)
        return nullptr;
    return &m_labels[index];
}

LabelInfo* CLabelList::FindLabel(int labelId)
{
    return const_cast<LabelInfo*>(GetLabelInfo(labelId));
}

// Leaves `deviceType` untouched when the label is unknown.
bool CLabelList::GetLabelDeviceType(int labelId, uint8_t& deviceType) const
{
    const LabelInfo* label = GetLabelInfo(labelId);
    if (!label)
        return false;
    deviceType = label->labelType;
    return true;
}
