// Call-progress tones of a client slot: who hears the ring and connect tones.

#include "hallisto/config/configurationdata.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/clientsets.h"
#include "hallisto/core/routing/controlmutex.h"
#include "platform/text.h"

#include <cstring>

// Works out who should hear this client's ring and connect tones and hands the result to
// m_players, which does the playing. Ringing reads the SIP options for a file name, then gathers
// listeners from a snapshot of the online clients. The connect tone takes its extra listeners from
// the party line routing instead. The other tones pass straight through. When a ring lacks
// options, label or file, the method returns early and leaves the ring player as it was.
void CClientPort::PlayRingTone(bool on)
{
    if (!on) {
        m_players.StopTone(CClientSoundPlayers::PLAYER_RING);
        return;
    }
    CConfigurationData* configuration = GetConfigurationData();
    size_t length = 0;
    const ClientOptions* options = configuration ? configuration->GetClientOptionsBlock(m_clientIndex, &length) : nullptr;
    const int labelId = GetLabelId();
    if (!options || length < sizeof(SipClientOptions) || labelId < 0)
        return;
    SipClientOptions sip;
    // The block is copied into a local record only after the length check, so a shorter block is
    // never read past its end.
    std::memcpy(&sip, options, sizeof sip);
    const std::string fileName = Utf16ToUtf8(sip.ringToneFileName.Get());
    if (fileName.empty())
        return;
    // Online panels and device interfaces that listen to this client's label, unless they silenced rings.
    CBitSet listeners(kClientSetBits);
    // Iterating over a copy keeps the set's lock free while configuration and listen labels are
    // looked up.
    const CBitSet online = GetOnlineClients().Copy();
    for (int16_t client = -1; online.NextSet(client) >= 0;) {
        uint8_t type = 0;
        if (!configuration->GetLabelDeviceType(client, type) || !(IsControlPanelType(type) || IsDeviceInterfaceType(type)))
            continue;
        if (!GetActiveListenLabels().Test(client, LabelSetBit(labelId)))
            continue;
        const ClientOptions* listenerOptions = configuration->GetClientOptionsBlock(client);
        // A listener without an options block counts as not silenced and still gets the ring.
        if (listenerOptions && (listenerOptions->panel.displayFlags & PANEL_DISPLAY_RING_TONE_DISABLE))
            continue;
        listeners.Set(static_cast<uint16_t>(client));
    }
    m_players.StartRingTone(fileName, listeners);
}

void CClientPort::PlayDialTone(bool on)
{
    m_players.PlayDialTone(on);
}

void CClientPort::PlayRingbackTone(bool on)
{
    m_players.PlayRingbackTone(on);
}

void CClientPort::PlayDtmfTone(int digit)
{
    m_players.PlayDtmfTone(digit);
}

void CClientPort::PlayConnectTone(bool connected)
{
    // The listeners of the party line on the client's first selector hear it too.
    CBitSet others(kClientSetBits);
    const CConfigurationData* configuration = GetConfigurationData();
    LabelAddress address{};
    if (configuration && configuration->GetSelectorCount(m_clientIndex) > 0 &&
        configuration->GetLabelAddress(configuration->GetSelectorLabel(m_clientIndex, 0), address) &&
        IsLocalAddress(address.systemType, address.systemIndex) && address.category == CATEGORY_PARTY_LINE && address.objectIndex >= 0 &&
        kFirstPartyLineDestination + address.objectIndex < int(GetListenersOf().size())) {
        CControlMutexLock lock(GetDataProcessingControlMutex());
        // If the mutex is not obtained, others stays empty and only this client can hear the tone.
        if (lock.IsHeld())
            others = GetListenersOf()[kFirstPartyLineDestination + address.objectIndex];
    }
    others.Clear(m_clientIndex);
    m_players.PlayConnectTone(connected, others);
}
