/*
 * Keeps one gain list per client as a packed table in which the count alone says how many pairs
 * are in use. A change arrives either as a whole received record, checked before it is copied, or
 * label by label. Both ways, like clearing, end in MarkSelectorVolumeChanged, which the derived
 * class supplies. Readers get a pointer into the same table, so later edits show through it.
 */
#include "hallisto/config/configurationdataselectorvolume.h"

#include <algorithm>
#include <cstring>

CConfigurationDataSelectorVolume::CConfigurationDataSelectorVolume()
{
    // All-zero records are valid empty lists, since their count is 0.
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
    // Pairs beyond the received bytes keep their old values, but they lie past the new count.
    std::memcpy(&m_selectorVolumeGains[client], record, length);
    MarkSelectorVolumeChanged(client);
    return true;
}

void CConfigurationDataSelectorVolume::SetSelectorVolumeGain(int client, int label, int gain)
{
    if (!IsClientIndex(client))
        return;
    SelectorVolumeGains& list = m_selectorVolumeGains[client];
    const int count = std::clamp<int>(list.count, 0, kMaxSelectorVolumeGains);
    for (int i = 0; i < count; ++i) {
        if (list.gains[i].label != label)
            continue;
        if (gain != 0) {
            list.gains[i].gain = static_cast<int16_t>(gain);
        } else {
            // The pair left at the end keeps its old values: only the count says what is in use.
            list.count = static_cast<int16_t>(count - 1);
            // With 3 pairs, removing the one at 0 moves the pair at 2 there and leaves a count of
            // 2. Order is not kept.
            if (i != count - 1)
                list.gains[i] = list.gains[count - 1];
        }
        MarkSelectorVolumeChanged(client);
        return;
    }
    if (gain == 0)
        return;
    if (count < kMaxSelectorVolumeGains) {
        list.gains[count] = {static_cast<int16_t>(label), static_cast<int16_t>(gain)};
        list.count = static_cast<int16_t>(count + 1);
    }
    MarkSelectorVolumeChanged(client);
}

void CConfigurationDataSelectorVolume::ClearSelectorVolumeGains(int client)
{
    if (!IsClientIndex(client))
        return;
    SelectorVolumeGains& list = m_selectorVolumeGains[client];
    const int count = std::clamp<int>(list.count, 0, kMaxSelectorVolumeGains);
    if (count == 0)
        return;
    for (int i = 0; i < count; ++i)
        list.gains[i] = {-1, 0};
    list.count = 0;
    MarkSelectorVolumeChanged(client);
}
