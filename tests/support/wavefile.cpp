/*
 * Builds little-endian RIFF/WAVE bytes in memory and reads samples back from a file. The builder
 * writes each number byte by byte, so its output does not depend on the host's byte order. The
 * reader copies raw bytes from fixed offsets, so it relies on a little-endian host and a 44-byte
 * header.
 */
#include "support/wavefile.h"

#include <cstring>
#include <fstream>
#include <iterator>

namespace {

void Append16(std::string& out, uint16_t value)
{
    out += char(value & 0xFF);
    out += char(value >> 8);
}

void Append32(std::string& out, uint32_t value)
{
    Append16(out, uint16_t(value & 0xFFFF));
    Append16(out, uint16_t(value >> 16));
}

} // namespace

std::string MakeChunk(std::string_view id, std::string_view body)
{
    std::string chunk(id);
    Append32(chunk, uint32_t(body.size()));
    chunk += body;
    return chunk;
}

std::string MakeWaveFile(uint32_t sampleRate, const std::vector<int16_t>& samples, const WaveFileLayout& layout)
{
    std::string format;
    Append16(format, 1); // PCM
    Append16(format, 1); // mono
    Append32(format, sampleRate);
    Append32(format, sampleRate * 2);
    Append16(format, 2);
    Append16(format, 16);
    format.append(layout.formatExtraBytes, '\0');

    std::string data;
    for (int16_t sample : samples)
        Append16(data, uint16_t(sample));
    std::string dataChunk = "data";
    // The override changes only the declared size: four samples with an override of 100 still
    // write 8 bytes, and the outer RIFF size counts what is really there.
    Append32(dataChunk, layout.dataSizeOverride >= 0 ? uint32_t(layout.dataSizeOverride) : uint32_t(data.size()));
    dataChunk += data;

    const std::string body = "WAVE" + layout.chunkAfterWave + MakeChunk("fmt ", format) + layout.chunkAfterFormat + dataChunk;
    std::string file = "RIFF";
    Append32(file, uint32_t(body.size()));
    return file + body;
}

std::vector<int16_t> ReadWaveFile(const std::string& path, uint32_t& sampleRate)
{
    std::ifstream file(path, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    sampleRate = 0;
    if (bytes.size() < 44)
        return {};
    std::memcpy(&sampleRate, bytes.data() + 24, 4);
    // An odd trailing byte is dropped: 47 bytes give one sample.
    std::vector<int16_t> samples((bytes.size() - 44) / 2);
    std::memcpy(samples.data(), bytes.data() + 44, samples.size() * 2);
    return samples;
}
