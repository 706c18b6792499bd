/*
 * Runs each tone through the same two steps: Load takes the player off the mixer's list, empties
 * its listeners and reads the file, then Start adds listeners and a repeat period and lists it
 * again. The mix mutex is held only while the list is changed, because an unlisted player can be
 * altered without it. A step that cannot get the mutex gives up. StopTone undoes both steps.
 */
#include "hallisto/core/clients/clientsoundplayers.h"

#include "common/bitset.h"
#include "hallisto/config/soundevents.h"

CClientSoundPlayers::CClientSoundPlayers(uint16_t clientIndex, std::string soundFolder, CPreRecordedAudioSourceList& list,
                                         CControlMutex& mixMutex)
    : m_clientIndex(clientIndex)
    , m_soundFolder(std::move(soundFolder))
    , m_list(list)
    , m_mixMutex(mixMutex)
{
}

CClientSoundPlayers::~CClientSoundPlayers()
{
    // The players are freed after the mixer has stopped, so the lock is free by then; the list
    // must lose them in any case, or it would keep pointers to freed sources.
    CControlMutexLock lock(m_mixMutex);
    for (const CPreRecordedAudioSource& player : m_players)
        m_list.RemoveSource(&player);
}

bool CClientSoundPlayers::PlaysTo(Player player, uint16_t clientIndex) const
{
    CControlMutexLock lock(m_mixMutex);
    return m_players.at(player).HasListener(clientIndex);
}

void CClientSoundPlayers::StartRingTone(std::string_view fileName, const CBitSet& listeners)
{
    // This returns before Load, so a ring that is already playing goes on unchanged when there is
    // no file or nobody to hear it.
    if (fileName.empty() || listeners.IsEmpty())
        return;
    if (Load(PLAYER_RING, fileName))
        Start(PLAYER_RING, &listeners, false, kRingRepeatMs);
}

void CClientSoundPlayers::PlayDialTone(bool on)
{
    if (on)
        StartRepeating(PLAYER_DIAL, SOUND_DIAL_TONE, kDialRepeatMs);
    else
        StopTone(PLAYER_DIAL);
}

void CClientSoundPlayers::PlayRingbackTone(bool on)
{
    if (on)
        StartRepeating(PLAYER_RINGBACK, SOUND_RINGING, kRingbackRepeatMs);
    else
        StopTone(PLAYER_RINGBACK);
}

void CClientSoundPlayers::PlayDtmfTone(int digit)
{
    if (digit < 0 || digit >= kDtmfDigitCount)
        return;
    // The digit is added to the first DTMF sound ID, so the twelve IDs must stay consecutive;
    // pound, digit 11, is SOUND_DTMF_0 + 11.
    if (Load(PLAYER_DTMF, SoundFileNameFromId(SOUND_DTMF_0 + digit)))
        Start(PLAYER_DTMF, nullptr, true, 0);
}

void CClientSoundPlayers::PlayConnectTone(bool connected, const CBitSet& otherListeners)
{
    if (!Load(PLAYER_CONNECT, SoundFileNameFromId(connected ? SOUND_CONNECT : SOUND_DISCONNECT)))
        return;
    CPreRecordedAudioSource& player = m_players[PLAYER_CONNECT];
    player.AddListeners(otherListeners);
    // The client is taken out here so that Start alone decides whether it hears the tone: it is
    // added back for a connect and left out for a disconnect.
    player.RemoveListener(m_clientIndex);
    // A disconnect tone with no other listeners is loaded but not listed.
    if (connected || player.HasListeners())
        Start(PLAYER_CONNECT, nullptr, connected, 0);
}

bool CClientSoundPlayers::PlaySoundEvent(int soundEventId)
{
    // An unknown ID yields null, which must be caught before it is turned into a string_view.
    const char* fileName = SoundFileNameFromId(soundEventId);
    return fileName && PlayOnce(PLAYER_SELECTOR, fileName);
}

bool CClientSoundPlayers::PlayReorderTone()
{
    const char* fileName = SoundFileNameFromId(SOUND_REORDER_TONE);
    return fileName && PlayOnce(PLAYER_REORDER, fileName);
}

bool CClientSoundPlayers::PlayOnce(Player player, std::string_view fileName)
{
    return Load(player, fileName) && Start(player, nullptr, true, 0);
}

void CClientSoundPlayers::StopTone(Player player)
{
    CPreRecordedAudioSource& source = m_players.at(player);
    {
        CControlMutexLock lock(m_mixMutex);
        // Without the mutex the player may still be listed, so its listeners and samples have to
        // stay as they are.
        if (!lock.IsHeld())
            return;
        m_list.RemoveSource(&source);
    }
    source.ClearListeners();
    source.Unload();
}

bool CClientSoundPlayers::Load(Player player, std::string_view fileName)
{
    CPreRecordedAudioSource& source = m_players.at(player);
    {
        CControlMutexLock lock(m_mixMutex);
        if (!lock.IsHeld())
            return false;
        // From here the player is silent until Start lists it again, so a file that fails to load
        // also ends whatever the player was playing.
        m_list.RemoveSource(&source);
    }
    source.ClearListeners();
    return source.LoadWaveFile(fileName, m_soundFolder);
}

// Expects a player that Load has just prepared. Listeners and repeat period are set before
// AddSource, so the mixer first sees the source complete. A repeat period of 0 is used for sounds
// that play once.
bool CClientSoundPlayers::Start(Player player, const CBitSet* listeners, bool includeSelf, uint32_t repeatMs)
{
    CPreRecordedAudioSource& source = m_players.at(player);
    if (listeners)
        source.AddListeners(*listeners);
    if (includeSelf)
        source.AddListener(m_clientIndex);
    source.SetRepeatPeriod(repeatMs);
    CControlMutexLock lock(m_mixMutex);
    return lock.IsHeld() && m_list.AddSource(&source, false);
}

bool CClientSoundPlayers::StartRepeating(Player player, int soundEventId, uint32_t repeatMs)
{
    return Load(player, SoundFileNameFromId(soundEventId)) && Start(player, nullptr, true, repeatMs);
}
