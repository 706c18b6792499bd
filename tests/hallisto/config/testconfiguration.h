#pragma once
// A configuration object with ways to give clients of this server a label of a device type and to
// build label records, and a look into its change blocks.

#include "hallisto/config/configurationdata.h"
#include "support/configurationfixture.h"

#include <memory>
#include <string>
#include <vector>

class TestConfiguration : public CConfigurationData {
public:
    explicit TestConfiguration(std::string soundFolder = {}) : CConfigurationData(std::move(soundFolder)) {}

    /**
     * Gives the client a label of this server with the device type, allocated by the directory
     * but without creating the client's records (as the file reader does); returns the label ID.
     */
    int AddClientLabel(int client, uint8_t deviceType)
    {
        int labelId = AllocateLabelId(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client);
        if (LabelInfo* label = FindLabel(labelId))
            label->labelType = deviceType;
        return labelId;
    }

    /** Marks every label ID in use, each with an entry of its own and no address. */
    void OccupyEveryLabelId()
    {
        for (int entry = 0; entry < kLabelCount; ++entry) {
            m_labels[entry].labelId = static_cast<uint16_t>(kFirstLabelId + entry);
            m_labelIdMap[entry] = static_cast<int16_t>(entry);
        }
    }

    /** True when any flag of the slot's block is set. */
    bool AnyChangeFlag(int slot)
    {
        for (auto& flag : m_changeBlocks[slot])
            if (flag.load())
                return true;
        return false;
    }
};

/** A record field by value: fields of packed records are never bound to references. */
template <typename T>
T Copy(T value)
{
    return value;
}

inline std::unique_ptr<TestConfiguration> MakeConfiguration(std::string soundFolder = {})
{
    return std::make_unique<TestConfiguration>(std::move(soundFolder));
}

/** A label record as a console sends it: the address, a device type and a selector name. */
inline LabelInfo MakeLabelRecord(int labelId, int systemType, int systemIndex, int category, int objectIndex,
                                 uint8_t deviceType = 0, std::u16string_view selectorName = {})
{
    LabelInfo label = MakeFixtureLabel(labelId, systemType, systemIndex, category, objectIndex, deviceType);
    label.selectorName.Set(selectorName);
    return label;
}

/** A client of this server created through StoreLabelInfo, with its fresh records. */
inline void StoreClient(CConfigurationData& config, int labelId, int client, uint8_t deviceType)
{
    LabelInfo label = MakeLabelRecord(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, deviceType);
    config.StoreLabelInfo(labelId, &label, sizeof label);
}

/** Every label ID of a walk over all address maps, in walk order. */
inline std::vector<int> WalkAllLabels(const CConfigurationData& config)
{
    std::vector<int> ids;
    int labelId = -1;
    while (config.NextLabelId(labelId, 0, 0, 0, true) >= 0)
        ids.push_back(labelId);
    return ids;
}
