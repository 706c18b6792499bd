#pragma once
// Records that tests' consoles send to the running hallisto program.

#include "common/administrationmessages.h"
#include "hallisto/config/testconfiguration.h"

#include <string_view>

/** A Linux desktop panel's label. */
inline LabelInfo ClientLabel(int labelId, int client, std::u16string_view name, uint8_t privileges, uint8_t flags = 0)
{
    LabelInfo label = MakeLabelRecord(labelId, SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client, 19, name);
    label.privileges = privileges;
    label.flags = flags;
    return label;
}

inline LoginCredentials Credentials(int client, std::u16string_view name, std::u16string_view password)
{
    LoginCredentials credentials{};
    credentials.clientIndex = int16_t(client);
    credentials.loginName.Set(name);
    credentials.loginPassword.Set(password);
    return credentials;
}
