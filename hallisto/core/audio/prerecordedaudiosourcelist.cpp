/*
 * Holds the sounds in slots in the order they were added and mixes, for a listener, the first one
 * that lists it. Removal leaves gaps below m_nextIndex, which are closed only when the slots run
 * out. A slot's owned flag decides whether the list deletes the source when it clears up or finds
 * it without listeners.
 */
#include "hallisto/core/audio/prerecordedaudiosourcelist.h"

#include "common/debuglog.h"
#include "hallisto/core/audio/audiomixerthread.h"
#include "platform/wakeword.h"

#include <cstdint>

namespace {

uintptr_t Address(const CPreRecordedAudioSource* source)
{
    return reinterpret_cast<uintptr_t>(source);
}

} // namespace

CPreRecordedAudioSourceList::~CPreRecordedAudioSourceList()
{
    for (const Slot& slot : m_slots) {
        if (slot.owned)
            delete slot.source;
    }
}

bool CPreRecordedAudioSourceList::AddSource(CPreRecordedAudioSource* source, bool owned)
{
    if (!source)
        return false;
    // A source listed already only changes its ownership. A second slot for it could lead to
    // deleting it twice.
    if (const int listed = FindSlot(source); listed >= 0) {
        m_slots[listed].owned = owned;
        return true;
    }
    // The end is reached but some slots are empty: moving the sources together makes room without
    // dropping one.
    if (m_nextIndex >= kMaxSources && m_count < kMaxSources)
        Compact();
    if (m_nextIndex >= kMaxSources) {
        // A hundred sounds at once means sources are leaking: the list starts over.
        DebugPrint("***ERROR*** Failed to add Pre-Recorded Audio Source to Source List");
        for (int index = 0; index < m_nextIndex; ++index) {
            const Slot slot = m_slots[index];
            if (!slot.source)
                continue;
            m_slots[index] = {};
            DebugPrint("Removed Pre-Recorded Audio Source ... Address: 0x%08x, Index: %d, # Sources: %d", Address(slot.source),
                       index, --m_count);
            if (slot.owned) {
                DebugPrint("De-allocated Pre-Recorded Audio Source ... Address: 0x%08x", Address(slot.source));
                delete slot.source;
            }
        }
        m_count = 0;
        m_nextIndex = 0;
        // The source offered is not added; one given to the list is freed.
        if (owned) {
            DebugPrint("De-allocated Pre-Recorded Audio Source ... Address: 0x%08x", Address(source));
            delete source;
        }
        return false;
    }
    const int index = m_nextIndex++;
    m_slots[index] = {source, owned};
    ++m_count;
    DebugPrint("Added Pre-Recorded Audio Source ... Address: 0x%x, Index: %d, # of Sources: %d", Address(source), index, m_count);
    if (m_addedWake)
        m_addedWake->Wake();
    return true;
}

// Takes the source out without deleting it, even when the list owned it, so freeing it is then up
// to the caller. A source not listed is ignored.
void CPreRecordedAudioSourceList::RemoveSource(const CPreRecordedAudioSource* source)
{
    const int index = FindSlot(source);
    if (index < 0)
        return;
    ClearSlot(index);
    DebugPrint("Removing Pre-recorded Audio Source: 0x%x, Index: %d, # Sources: %d", Address(source), index, m_count);
}

bool CPreRecordedAudioSourceList::Contains(const CPreRecordedAudioSource* source) const
{
    return FindSlot(source) >= 0;
}

int CPreRecordedAudioSourceList::FindSlot(const CPreRecordedAudioSource* source) const
{
    for (int index = 0; index < m_nextIndex; ++index) {
        // Empty slots hold null, so a null source must not be compared or it would match a gap.
        if (source && m_slots[index].source == source)
            return index;
    }
    return -1;
}

void CPreRecordedAudioSourceList::RemoveListener(uint16_t clientIndex)
{
    for (int index = 0; index < m_nextIndex; ++index) {
        if (m_slots[index].source)
            m_slots[index].source->RemoveListener(clientIndex);
    }
}

// The search ends at the first source with this listener, even if that one adds nothing. A
// repeating sound waiting for its period therefore holds back later ones, while a sound played
// once drops the listener at its end and lets the next be found in the following call.
bool CPreRecordedAudioSourceList::MixFirstSourceFor(uint16_t listener, int32_t* accumulator, int frameSamples)
{
    for (int index = 0; index < m_nextIndex; ++index) {
        CPreRecordedAudioSource* source = m_slots[index].source;
        if (source && source->HasListener(listener))
            return source->MixFrame(listener, accumulator, frameSamples);
    }
    return false;
}

void CPreRecordedAudioSourceList::RemoveFinishedSources()
{
    for (int index = 0; index < m_nextIndex; ++index) {
        // Copied because ClearSlot empties the slot while the pointer and the owned flag are still
        // needed.
        const Slot slot = m_slots[index];
        if (!slot.source || slot.source->HasListeners())
            continue;
        ClearSlot(index);
        DebugPrint("Removed Pre-Recorded Audio Source after playback ... Address: 0x%08x, Index: %d, # Sources: %d",
                   Address(slot.source), index, m_count);
        if (slot.owned) {
            DebugPrint("De-allocated Pre-Recorded Audio Source ... Address: 0x%08x", Address(slot.source));
            delete slot.source;
        }
    }
}

// The slot must be occupied, as the count falls regardless. When the last source goes, m_nextIndex
// returns to 0, which also ends the loop in RemoveFinishedSources.
void CPreRecordedAudioSourceList::ClearSlot(int index)
{
    m_slots[index] = {};
    if (--m_count == 0)
        m_nextIndex = 0;
}

// Keeps the order, and so which source a listener hears first. Slots A, empty, B, C become A, B,
// C, and m_nextIndex goes from 4 to 3; m_count stays as it is.
void CPreRecordedAudioSourceList::Compact()
{
    int to = 0;
    for (int from = 0; from < m_nextIndex; ++from) {
        if (m_slots[from].source)
            m_slots[to++] = m_slots[from];
    }
    for (int index = to; index < m_nextIndex; ++index)
        m_slots[index] = {};
    m_nextIndex = to;
}

CPreRecordedAudioSourceList& GetMixerSourceList()
{
    // Built on the first call with the mixer's wake word, so that adding a new source wakes the
    // mixer.
    static CPreRecordedAudioSourceList list(&GetAudioMixerWake());
    return list;
}
