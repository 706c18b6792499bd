/*
 * Keeps the voice activity sets of clients and labels in step and queues the labels' states for a
 * panel. A client's change is passed on to its port and its own label; a label's change also flips
 * its mark in the set of changes.
 */
#include "hallisto/core/clients/voiceactivity.h"

#include "hallisto/config/configurationdata.h"
#include "common/clientmessages.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"

void SetClientVoiceActivity(int client, bool active)
{
    // Assign is false for a state already held, so a repeated report goes no further.
    if (!IsClientIndex(client) || !GetClientVoiceActivity().Assign(static_cast<uint16_t>(client), active))
        return;
    if (CClientPort* port = GetClientPort(client))
        port->NoteVoiceActivityChanged();
    const CConfigurationData* configuration = GetConfigurationData();
    // Without a configuration or a label for the client the ID is -1, and just the client's own
    // state changes.
    const int labelId = configuration ? configuration->LabelIdFromAddress(SYSTEM_TYPE_TOLVANIC, 0, CATEGORY_CLIENT, client) : -1;
    if (labelId >= 0)
        SetLabelVoiceActivity(labelId, active);
}

void SetLabelVoiceActivity(int labelId, bool active)
{
    if (!IsLabelId(labelId))
        return;
    const uint16_t bit = static_cast<uint16_t>(labelId - kFirstLabelId);
    // Toggled, not set: on and then off flips the bit twice and leaves it clear, so nothing is
    // left to tell.
    if (GetLabelVoiceActivity().Assign(bit, active))
        GetLabelVoiceActivityChanges().Toggle(bit);
}

void SendLabelVoiceActivityStates(int client)
{
    // Labels carry voice activity without any client having it (browser peers, the telephone
    // interface), so the labels' set decides whether there is anything to tell.
    CSharedBitSet& labels = GetLabelVoiceActivity();
    CConfigurationData* configuration = GetConfigurationData();
    CClientPort* port = GetClientPort(client);
    if (labels.IsEmpty() || !configuration || !port)
        return;
    const ClientOptions* options = configuration->GetClientOptionsBlock(client);
    if (!options || !(options->panel.displayFlags & PANEL_DISPLAY_SHOW_VOICE_ACTIVITY_INDICATION))
        return;
    // The walk uses a copy, so changes made meanwhile don't disturb it; it starts at -1 so that
    // bit 0 is found too.
    const CBitSet active = labels.Copy();
    for (int16_t bit = -1; active.NextSet(bit) >= 0;) {
        const LabelVoiceActivityMessage message{static_cast<uint16_t>(kFirstLabelId + bit), 1, 0};
        port->GetQueue().PushCopy(LABEL_VOICE_ACTIVITY, 0, &message, sizeof message);
    }
}
