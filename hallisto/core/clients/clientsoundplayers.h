#pragma once
// The sound players of one client slot: call-progress tones, selector and battery sounds and
// the sounds a panel or a SIP line asks for. Each player is one source that the mixer's list
// never owns. A player is taken out of the list before its file is loaded, so the mixer never
// reads samples that are being replaced.

#include "hallisto/core/routing/controlmutex.h"
#include "hallisto/core/audio/prerecordedaudiosource.h"
#include "hallisto/core/audio/prerecordedaudiosourcelist.h"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

class CBitSet;

class CClientSoundPlayers {
public:
    enum Player : int {
        PLAYER_RING,
        PLAYER_DIAL,
        PLAYER_RINGBACK,
        PLAYER_DTMF,
        PLAYER_CONNECT,
        PLAYER_SELECTOR,
        PLAYER_BATTERY,
        PLAYER_REQUESTED,
        PLAYER_ANSWER,
        PLAYER_REORDER,
        PLAYER_COUNT
    };

    static constexpr uint32_t kRingRepeatMs = 6000;
    static constexpr uint32_t kDialRepeatMs = 4000;
    static constexpr uint32_t kRingbackRepeatMs = 6000;

    /** The players of one client; they load from the sound folder and play through the list. */
    CClientSoundPlayers(uint16_t clientIndex, std::string soundFolder, CPreRecordedAudioSourceList& list, CControlMutex& mixMutex);
    /** Takes the players still listed out of the list. */
    ~CClientSoundPlayers();

    CClientSoundPlayers(const CClientSoundPlayers&) = delete;
    CClientSoundPlayers& operator=(const CClientSoundPlayers&) = delete;

    /** Rings the listeners with the file, every 6000 ms until stopped; nothing without a file or listeners. */
    void StartRingTone(std::string_view fileName, const CBitSet& listeners);
    /** Dial tone to this client, every 4000 ms until switched off. */
    void PlayDialTone(bool on);
    /** Ringback tone to this client, every 6000 ms until switched off. */
    void PlayRingbackTone(bool on);
    /** DTMF digit 0-9, 10 star, 11 pound, once to this client; replaces a digit still playing. */
    void PlayDtmfTone(int digit);
    /** The reorder tone once to this client (a call that could not be placed). */
    bool PlayReorderTone();
    /**
     * "Connect.wav" to this client and the other listeners, or "Disconnect.wav" to the other
     * listeners only.
     */
    void PlayConnectTone(bool connected, const CBitSet& otherListeners);
    /** A selector sound event once to this client; false for an unknown event or a file that does not load. */
    bool PlaySoundEvent(int soundEventId);
    /** A file once to this client through the given player; false when it does not start. */
    bool PlayOnce(Player player, std::string_view fileName);
    /** Takes the player out of the list, clears its listeners and frees its samples. */
    void StopTone(Player player);

    const CPreRecordedAudioSource& GetPlayer(Player player) const { return m_players.at(player); }
    /** Whether the player plays to the client now, read under the mix mutex (other threads). */
    bool PlaysTo(Player player, uint16_t clientIndex) const;

private:
    /** Loads the file into the player, taken out of the list first. False when it does not load. */
    bool Load(Player player, std::string_view fileName);
    /** Addresses the loaded player and lists it, under the mix mutex. */
    bool Start(Player player, const CBitSet* listeners, bool includeSelf, uint32_t repeatMs);
    bool StartRepeating(Player player, int soundEventId, uint32_t repeatMs);

    uint16_t m_clientIndex;
    std::string m_soundFolder;
    CPreRecordedAudioSourceList& m_list;
    CControlMutex& m_mixMutex;
    std::array<CPreRecordedAudioSource, PLAYER_COUNT> m_players;
};
