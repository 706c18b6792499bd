#pragma once
// The label directory: the 20,000 label entries, the map from label ID to entry and the maps from
// a label's address (system type, system index, category, object index) to its label ID. First
// base of the configuration object, which implements its two notifications.

#include "hallisto/config/configurationrecords.h"

#include <cstdint>

constexpr int kLocalSystemCount = 32;
constexpr int kMatrixSystemCount = 255;
constexpr int kMatrixCategoryCount = 9;
constexpr int kMatrixObjectCount = 1024;
constexpr int kDelecSystemCount = 6;
constexpr int kDelecCategoryCount = 64;
constexpr int kDelecObjectCount = 200;
constexpr int kLocalClientCount = kClientCount;
constexpr int kLocalPartyLineCount = 200;
constexpr int kLocalFixedGroupCount = kFixedGroupCount;

class CLabelList {
public:
    CLabelList();
    virtual ~CLabelList() = default;
    CLabelList(const CLabelList&) = delete;
    CLabelList& operator=(const CLabelList&) = delete;

    /** Arms the deferred save of the configuration file. */
    virtual void ScheduleSave(uint32_t delayMs) = 0;
    /** Flags one label as changed for every active change subscriber and arms the save. */
    virtual void MarkLabelChanged(int labelId) = 0;

    /** Frees every entry and clears every map and count. */
    void ResetLabelList();

    /** Entry index of a label, -1 when unknown; 0-9999 is taken as a client index of this server. */
    int LabelIndexFromId(int labelId) const;
    /** Label ID stored at an address, -1 when none or out of range. */
    int LabelIdFromAddress(int systemType, int systemIndex, int category, int objectIndex) const;
    /** Records a label ID (-1 removes it) in the map of an address. */
    void StoreLabelAddress(int systemType, int systemIndex, int category, int objectIndex, int labelId);

    /** The entry of a label in use, null when unknown. */
    const LabelInfo* GetLabelInfo(int labelId) const;
    /** The LABEL_TYPE byte; false when the label is unknown. */
    bool GetLabelDeviceType(int labelId, uint8_t& deviceType) const;

protected:
    LabelInfo* FindLabel(int labelId);

    struct LocalSystemMap {
        uint8_t used;
        int16_t clients[kLocalClientCount];
        int16_t highestClient;
        int16_t partyLines[kLocalPartyLineCount];
        int16_t highestPartyLine;
        int16_t fixedGroups[kLocalFixedGroupCount];
        int16_t highestFixedGroup;
    };
    struct MatrixCategoryMap {
        int16_t highest;
        int16_t labels[kMatrixObjectCount];
    };
    struct MatrixSystemMap {
        uint8_t used;
        MatrixCategoryMap categories[kMatrixCategoryCount];
    };
    struct DelecCategoryMap {
        int16_t highest;
        int16_t labels[kDelecObjectCount];
    };
    struct DelecSystemMap {
        uint8_t used;
        DelecCategoryMap categories[kDelecCategoryCount];
    };

    /** The map element of an address, null when the address has no map. */
    int16_t* AddressSlot(int systemType, int systemIndex, int category, int objectIndex, int16_t** highest, uint8_t** used);
    const int16_t* AddressSlot(int systemType, int systemIndex, int category, int objectIndex) const;

    LabelInfo m_labels[kLabelCount];
    int16_t m_localClientCount;
    int16_t m_localPartyLineCount;
    int16_t m_localFixedGroupCount;
    int16_t m_nextLabelId;
    int16_t m_labelIdMap[kLabelCount];
    LocalSystemMap m_localSystems[kLocalSystemCount];
    MatrixSystemMap m_matrixSystems[kMatrixSystemCount];
    DelecSystemMap m_delecSystems[kDelecSystemCount];
};
