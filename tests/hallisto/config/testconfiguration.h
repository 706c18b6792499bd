#pragma once
// A configuration object with a way to give clients of this server a label of a device type,
// without going through the label directory's own creation paths.

#include "hallisto/config/configurationdata.h"

#include <memory>
#include <string>

class TestConfiguration : public CConfigurationData {
public:
    explicit TestConfiguration(std::string soundFolder = {}) : CConfigurationData(std::move(soundFolder)) {}

    /** Gives the client a label of this server with the device type; returns the label ID. */
    int AddClientLabel(int client, uint8_t deviceType)
    {
        int entry = 0;
        while (m_labels[entry].labelId != kFreeLabelId)
            ++entry;
        int labelId = kFirstLabelId + 100 + client;
        LabelInfo& label = m_labels[entry];
        label = LabelInfo{};
        label.labelId = static_cast<uint16_t>(labelId);
        label.labelType = deviceType;
        label.labelIndex = static_cast<int16_t>(client);
        m_labelIdMap[labelId - kFirstLabelId] = static_cast<int16_t>(entry);
        StoreLabelAddress(SYSTEM_TYPE_TOLVANIC, 0, 0, client, labelId);
        return labelId;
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
