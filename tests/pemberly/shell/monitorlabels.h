/*
 * Builds label records as a server would send them and passes them to the mirror through its
 * functions for received data. A client needs both its label and its credentials stored, while a
 * party line needs only the label.
 */
#pragma once
// Labels of this server's clients and party lines for the console's mirror, as the server sends them.

#include "common/configurationrecords.h"
#include "common/labellist.h"
#include "pemberly/shell/consoleconfiguration.h"

#include <string>

// The record starts zeroed, and the narrow fields are cast, so the caller must pass values that
// fit them.
inline LabelInfo MonitorLabel(int labelId, int category, int index, int deviceType, const std::u16string& name)
{
    LabelInfo label{};
    label.labelId = uint16_t(labelId);
    label.systemType = SYSTEM_TYPE_TOLVANIC;
    label.labelCategory = uint8_t(category);
    label.labelIndex = int16_t(index);
    label.labelType = uint8_t(deviceType);
    label.selectorName.Set(name);
    // -1 means that the label refers to no template.
    label.selectorAssignmentsTemplate = label.audioSettingsTemplate = label.clientOptionsTemplate = -1;
    label.associatedFourWire = -1;
    return label;
}

/** A client of the mirror with its login name. */
inline void AddMirrorClient(ConsoleConfiguration& mirror, int index, int deviceType, const std::u16string& name)
{
    // Client IDs run from 10000, so client 1 gets 10001.
    const LabelInfo label = MonitorLabel(10000 + index, CATEGORY_CLIENT, index, deviceType, name);
    mirror.StoreReceivedLabelInfo(label.labelId, &label, sizeof label);
    LoginCredentials credentials{};
    credentials.clientIndex = int16_t(index);
    credentials.loginName.Set(name);
    mirror.StoreCredentials(index, &credentials, sizeof credentials);
}

inline void AddMirrorPartyLine(ConsoleConfiguration& mirror, int index, const std::u16string& name)
{
    // Party line IDs start at 11000, so they stay apart from client IDs for indexes below 1000.
    const LabelInfo label = MonitorLabel(11000 + index, CATEGORY_PARTY_LINE, index, 0, name);
    mirror.StoreReceivedLabelInfo(label.labelId, &label, sizeof label);
}
