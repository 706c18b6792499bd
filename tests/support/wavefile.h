#pragma once
// WAV files built in memory for tests: the layout the sound players read, with room for the
// chunks and sizes that real files and broken files bring.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

/** One RIFF chunk: ID, little-endian size, body. */
std::string MakeChunk(std::string_view id, std::string_view body);

struct WaveFileLayout {
    std::string chunkAfterWave;   ///< whole chunks placed between "WAVE" and "fmt "
    std::string chunkAfterFormat; ///< whole chunks placed between "fmt " and "data"
    uint16_t formatExtraBytes = 0; ///< bytes after the 16 format fields, counted in the chunk size
    int64_t dataSizeOverride = -1; ///< a "data" size other than the samples' bytes
};

/** A 16-bit mono PCM WAV file. */
std::string MakeWaveFile(uint32_t sampleRate, const std::vector<int16_t>& samples, const WaveFileLayout& layout = {});

/** The samples of a 16-bit mono WAV file with the plain 44-byte header, and its rate; empty when unreadable. */
std::vector<int16_t> ReadWaveFile(const std::string& path, uint32_t& sampleRate);
