#pragma once
// Whether the label entries and the address maps agree after a file was read: every label with an
// address sits in that address's map slot, and the walk over all labels ends and meets each of
// them once. Shared by the reader's tests and its fuzz target.

#include "common/labellist.h"

#include <set>
#include <string>

/** Whether the directory keeps a map slot for the address: mapped categories, indexes in range. */
inline bool HasAddressSlot(const LabelInfo& label)
{
    const int index = label.labelIndex;
    switch (label.systemType) {
    case SYSTEM_TYPE_TOLVANIC: {
        const int sizes[] = {kLocalClientCount, kLocalPartyLineCount, kLocalFixedGroupCount};
        return label.systemIndex < kLocalSystemCount && label.labelCategory < 3 && index >= 0 && index < sizes[label.labelCategory];
    }
    case SYSTEM_TYPE_KELVO:
        return label.systemIndex < kMatrixSystemCount && label.labelCategory < kMatrixCategoryCount && index >= 0
               && index < kMatrixObjectCount;
    case SYSTEM_TYPE_DELEC:
        return label.systemIndex < kDelecSystemCount && label.labelCategory < kDelecCategoryCount && index >= 0
               && index < kDelecObjectCount;
    default: return false;
    }
}

/** Empty when entries and maps agree; otherwise what is wrong first. */
inline std::string LabelAddressFault(const CLabelList& labels)
{
    std::set<int> placed;
    for (int labelId = kFirstLabelId; labelId <= kLastLabelId; ++labelId) {
        const LabelInfo* label = labels.GetLabelInfo(labelId);
        if (!label)
            continue;
        // An address outside every map (no category yet, an index out of range) has no slot.
        if (!HasAddressSlot(*label))
            continue;
        const int holder = labels.LabelIdFromAddress(label->systemType, label->systemIndex, label->labelCategory, label->labelIndex);
        if (holder != labelId)
            return "label " + std::to_string(labelId) + " is not in its address's slot (" + std::to_string(holder) + ")";
        placed.insert(labelId);
    }
    std::set<int> walked;
    int labelId = -1;
    for (int steps = 0; labels.NextLabelId(labelId, 0, 0, 0, true) >= 0; ++steps) {
        if (steps > kLabelCount)
            return "the walk over all labels does not end";
        if (!walked.insert(labelId).second)
            return "the walk meets label " + std::to_string(labelId) + " twice";
    }
    if (walked != placed)
        return "the walk meets " + std::to_string(walked.size()) + " labels of " + std::to_string(placed.size());
    return {};
}
