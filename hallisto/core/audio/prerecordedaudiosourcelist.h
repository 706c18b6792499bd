#pragma once
// The sources the mixer is playing, in the order they were added: a listener hears the first
// listed source that names it, so sounds for one client play one after the other. Every call
// is made while holding the audio-mix control mutex.

#include "hallisto/core/audio/prerecordedaudiosource.h"

#include <array>
#include <cstdint>

class CWakeWord;

class CPreRecordedAudioSourceList {
public:
    static constexpr int kMaxSources = 100;

    /** `addedWake` is woken after each source added: the mixer sleeps while nothing plays. */
    explicit CPreRecordedAudioSourceList(CWakeWord* addedWake = nullptr) : m_addedWake(addedWake) {}
    /** Frees the owned sources still listed. */
    ~CPreRecordedAudioSourceList();

    CPreRecordedAudioSourceList(const CPreRecordedAudioSourceList&) = delete;
    CPreRecordedAudioSourceList& operator=(const CPreRecordedAudioSourceList&) = delete;

    /**
     * Appends the source after every listed one. An owned source is freed by the list once no
     * listener is left. When all slots are in use the source is refused, and freed when it was
     * handed over; the listed sources play on. A source already listed stays listed once.
     */
    bool AddSource(CPreRecordedAudioSource* source, bool owned);
    /** Takes the source out of the list without freeing it. */
    void RemoveSource(const CPreRecordedAudioSource* source);
    bool Contains(const CPreRecordedAudioSource* source) const;
    /** The client hears none of the listed sources any more (it logged out). */
    void RemoveListener(uint16_t clientIndex);

    /**
     * Mixer, once per cycle and listener: adds the next frame of the first source addressed to
     * the listener into the accumulator. True when samples were added.
     */
    bool MixFirstSourceFor(uint16_t listener, int32_t* accumulator, int frameSamples);
    /** Mixer, at the end of each cycle: drops the sources without listeners, freeing owned ones. */
    void RemoveFinishedSources();

    int GetCount() const { return m_count; }

private:
    // Whether the list frees a source is kept here, not in the source, so that no source that
    // the list does not own is ever read after its owner has freed it.
    struct Slot {
        CPreRecordedAudioSource* source = nullptr;
        bool owned = false;
    };

    /** Closes the gaps left by removed sources, keeping their order, so that slots are free at the end. */
    void Compact();
    void ClearSlot(int index);
    int FindSlot(const CPreRecordedAudioSource* source) const;

    int m_count = 0;
    std::array<Slot, kMaxSources> m_slots{};
    int m_nextIndex = 0;
    CWakeWord* m_addedWake = nullptr;
};

/** The mixer's list of sources, for the whole run; every call on it holds the audio-mix control mutex. */
CPreRecordedAudioSourceList& GetMixerSourceList();
