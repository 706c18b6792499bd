#include "hallisto/config/configurationdataselectorvolume.h"

#include <cstring>

CConfigurationDataSelectorVolume::CConfigurationDataSelectorVolume()
{
    std::memset(m_selectorVolumeGains, 0, sizeof m_selectorVolumeGains);
}

const SelectorVolumeGains* CConfigurationDataSelectorVolume::GetSelectorVolumeGains(int client) const
{
    return IsClientIndex(client) ? &m_selectorVolumeGains[client] : nullptr;
}

bool CConfigurationDataSelectorVolume::StoreSelectorVolumeGains(int client, const void* record, size_t length)
{
    if (!IsClientIndex(client) || !IsSelectorVolumeGainsAcceptable(record, length))
        return false;
    std::memcpy(&m_selectorVolumeGains[client], record, length);
    MarkSelectorVolumeChanged(client);
    return true;
}
