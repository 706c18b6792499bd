/*
 * Holds the recorded sounds that are playing in a fixed array of slots and mixes them into the
 * listeners' frames. m_nextIndex is the slot after the last one used and m_count the number of
 * filled slots, so the range below m_nextIndex may have holes. Sources are appended in order, and
 * the holes are closed only when the end of the array is reached. The list takes no lock itself:
 * callers hold the audio-mix control mutex around changes.
 */
#include "hallisto/core/prerecordedaudiosourcelist.h"

#include "common/debuglog.h"

#include <cstdint>

namespace {

uintptr_t Address(const CPreRecordedAudioSource* source)
{
    return reinterpret_cast<uintptr_t>(source);
}

} // namespace

CPreRecordedAudioSourceList::~CPreRecordedAudioSourceList()
{
    for (CPreRecordedAudioSource* source : m_slots) {
        if (source && source->IsOwned())
            delete source;
    }
}

// Takes over an owned source even when it fails: a refused one is deleted here, so the caller must
// not touch it after false.
bool CPreRecordedAudioSourceList::AddSource(CPreRecordedAudioSource* source, bool owned)
{
    if (!source)
        return false;
    // A source listed twice would be deleted twice, so a repeated add only updates its ownership.
    if (Contains(source)) {
        source->SetOwned(owned);
        return true;
    }
    // The end is reached but holes exist below it; closing them frees room at the end.
    if (m_nextIndex >= kMaxSources && m_count < kMaxSources)
        Compact();
    if (m_nextIndex >= kMaxSources) {
        // One sound too many must not silence the tones already playing.
        DebugPrint("***ERROR*** Failed to add Pre-Recorded Audio Source to Source List");
        if (owned) {
            DebugPrint("De-allocated Pre-Recorded Audio Source ... Address: 0x%08x", Address(source));
            delete source;
        }
        return false;
    }
    const int index = m_nextIndex++;
    m_slots[index] = source;
    ++m_count;
    source->SetOwned(owned);
    DebugPrint("Added Pre-Recorded Audio Source ... Address: 0x%x, Index: %d, # of Sources: %d", Address(source), index, m_count);
    return true;
}

void CPreRecordedAudioSourceList::RemoveSource(const CPreRecordedAudioSource* source)
{
    for (int index = 0; index < kMaxSources; ++index) {
        if (source && m_slots[index] == source) {
            // Only the slot is emptied. The source is not deleted here, even when the list owns
            // it.
            ClearSlot(index);
            DebugPrint("Removing Pre-recorded Audio Source: 0x%x, Index: %d, # Sources: %d", Address(source), index, m_count);
            return;
        }
    }
}

bool CPreRecordedAudioSourceList::Contains(const CPreRecordedAudioSource* source) const
{
    for (const CPreRecordedAudioSource* listed : m_slots) {
        if (listed && listed == source)
            return true;
    }
    return false;
}

void CPreRecordedAudioSourceList::RemoveListener(uint16_t clientIndex)
{
    for (CPreRecordedAudioSource* source : m_slots) {
        if (source)
            source->RemoveListener(clientIndex);
    }
}

bool CPreRecordedAudioSourceList::MixFirstSourceFor(uint16_t listener, int32_t* accumulator, int frameSamples)
{
    for (int index = 0; index < m_nextIndex; ++index) {
        CPreRecordedAudioSource* source = m_slots[index];
        // The earliest added source with this listener wins and its result is final, so a listener
        // hears one sound at a time and later ones wait.
        if (source && source->HasListener(listener))
            return source->MixFrame(listener, accumulator, frameSamples);
    }
    return false;
}

void CPreRecordedAudioSourceList::RemoveFinishedSources()
{
    for (int index = 0; index < m_nextIndex; ++index) {
        CPreRecordedAudioSource* source = m_slots[index];
        // Having no listeners counts as finished, so listeners must be added before the source
        // enters the list.
        if (!source || source->HasListeners())
            continue;
        ClearSlot(index);
        DebugPrint("Removed Pre-Recorded Audio Source after playback ... Address: 0x%08x, Index: %d, # Sources: %d",
                   Address(source), index, m_count);
        if (source->IsOwned()) {
            DebugPrint("De-allocated Pre-Recorded Audio Source ... Address: 0x%08x", Address(source));
            delete source;
        }
    }
}

void CPreRecordedAudioSourceList::ClearSlot(int index)
{
    // An empty list starts again at slot 0; this also ends the loop of RemoveFinishedSources,
    // which tests m_nextIndex on each pass.
    m_slots[index] = nullptr;
    if (--m_count == 0)
        m_nextIndex = 0;
}

void CPreRecordedAudioSourceList::Compact()
{
    // Moves the sources down in their order, which MixFirstSourceFor relies on: slots A, empty, B
    // become A, B, empty, and m_nextIndex goes from 3 to 2.
    int to = 0;
    for (int from = 0; from < m_nextIndex; ++from) {
        if (m_slots[from])
            m_slots[to++] = m_slots[from];
    }
    for (int index = to; index < m_nextIndex; ++index)
        m_slots[index] = nullptr;
    m_nextIndex = to;
}
