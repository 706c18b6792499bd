#pragma once
// One sound file played through the mixer: its samples at the mix rate, the clients that are
// to hear it, how far each of them has heard it, and an optional repeat period. Call-progress
// tones, selector and battery sounds, the party-line alert and REST announcements are sources.

#include "common/bitset.h"
#include "common/intervaltimer.h"

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

class CPreRecordedAudioSource {
public:
    static constexpr int kMaxClients = 1000;
    /** Longest file name, in UTF-16 units, that a source takes. */
    static constexpr size_t kMaxFileNameChars = 50;
    /**
     * Lines about sound files' problems (a file that is no wave file, a chunk missing), which a peer
     * provokes as often as it asks for such a file: a few in each interval, then held back and counted.
     */
    static constexpr uint32_t kFileProblemLinesPerInterval = 5;

    /** Empty: no file, no samples, no listeners, playing once. */
    CPreRecordedAudioSource();

    CPreRecordedAudioSource(const CPreRecordedAudioSource&) = delete;
    CPreRecordedAudioSource& operator=(const CPreRecordedAudioSource&) = delete;

    /** Rate that loaded files are converted to; the mixer sets it when its body starts. */
    static void SetTargetSampleRate(int sampleRate);
    static int GetTargetSampleRate();

    /**
     * Loads a 16-bit mono WAV file from the folder, converted to the target rate, and rewinds
     * every listener. The file already held (same name and RIFF size) is only rewound. True when
     * samples are held. A failure leaves the source empty.
     */
    bool LoadWaveFile(std::string_view fileName, const std::string& folder);
    /** Frees the samples and forgets the file. */
    void Unload();

    void AddListener(uint16_t clientIndex) { m_listeners.Set(clientIndex); }
    void AddListeners(const CBitSet& clients) { m_listeners.OrWith(clients); }
    void RemoveListener(uint16_t clientIndex) { m_listeners.Clear(clientIndex); }
    void ClearListeners() { m_listeners.SetAll(false); }
    bool HasListener(uint16_t clientIndex) const { return m_listeners.Test(clientIndex); }
    bool HasListeners() const { return m_listeners.IsAnySet(); }
    const CBitSet& GetListeners() const { return m_listeners; }

    /** After playing to its end, a listener hears the sound again each period; 0 plays once. */
    void SetRepeatPeriod(uint32_t periodMs);
    uint32_t GetRepeatPeriod() const { return m_repeatPeriod; }

    /**
     * One mixer cycle for one listener: adds the next frameSamples samples (fewer at the end)
     * into the accumulator and returns true. At the end a repeating source waits until its
     * period has passed and then starts again for every listener at the end; any other source
     * drops the listener and adds nothing.
     */
    bool MixFrame(uint16_t listener, int32_t* accumulator, int frameSamples);

    const std::string& GetFileName() const { return m_fileName; }
    const std::vector<int16_t>& GetSamples() const { return m_samples; }
    int32_t GetSampleCount() const { return static_cast<int32_t>(m_samples.size()); }
    int32_t GetPlayPosition(uint16_t clientIndex) const;

private:
    /** Reads the RIFF size at the start of the file; false when it is not a RIFF file. */
    static bool ReadRiffSize(const std::string& path, uint32_t& riffSize);
    /** Parses the file's "fmt " and "data" chunks and converts the samples; closes the file. */
    static bool ReadWaveFile(std::FILE* file, const std::string& path, std::vector<int16_t>& samples);
    static bool ConvertToTargetRate(uint32_t fileRate, std::vector<int16_t>& samples);
    void RewindAll();
    void RewindListenersAtEnd();

    std::string m_fileName;
    uint32_t m_riffSize = 0;
    std::vector<int16_t> m_samples;
    // Made by the first load: 1000 client slots each hold ten players, most of which never play.
    std::unique_ptr<int32_t[]> m_positions;
    CBitSet m_listeners{kMaxClients};
    uint32_t m_repeatPeriod = 0;
    CIntervalTimer m_repeatTimer;
};
