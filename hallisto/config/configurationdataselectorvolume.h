#pragma once
// The selector volume gains of every client: the selector-volume part of the configuration object.
// Each client keeps up to 20 (selector label, gain) pairs; a label stands in its list at most once
// and a gain of 0 is never stored.

#include "common/configurationrecords.h"

#include <cstddef>
#include <cstdint>

class CConfigurationDataSelectorVolume {
public:
    CConfigurationDataSelectorVolume();
    virtual ~CConfigurationDataSelectorVolume() = default;
    CConfigurationDataSelectorVolume(const CConfigurationDataSelectorVolume&) = delete;
    CConfigurationDataSelectorVolume& operator=(const CConfigurationDataSelectorVolume&) = delete;

    virtual void ScheduleSave(uint32_t delayMs) = 0;
    /** Resend flag and change flags of one client's gains, and the save. */
    virtual void MarkSelectorVolumeChanged(int client) = 0;
    virtual void GetSystemOutputGainStep(int8_t& value) const = 0;
    virtual bool GetClientOutputGainStep(int client, int8_t& value) const = 0;

    /**
     * Sets or changes the gain of a selector label, or with gain 0 removes its pair (the last pair
     * moves into the hole). A 21st label is dropped, but the change is still marked.
     */
    void SetSelectorVolumeGain(int client, int label, int gain);
    /** Empties a client's list; marks the change unless it was empty. */
    void ClearSelectorVolumeGains(int client);

    /** A client's gains; null for an index outside 0-999. */
    const SelectorVolumeGains* GetSelectorVolumeGains(int client) const;

    /**
     * Replaces a client's gains with a received list of 2 + 4 × count bytes and marks it changed.
     * A client index outside 0-999 or a list that is not whole (count above 20, pairs beyond the
     * bytes) is refused and changes nothing.
     */
    bool StoreSelectorVolumeGains(int client, const void* record, size_t length);

protected:
    SelectorVolumeGains m_selectorVolumeGains[kClientCount];
};
