#include "hallisto/core/audio/prerecordedaudiosource.h"

#include "common/debuglog.h"
#include "common/lograte.h"
#include "common/samplerateconverter.h"
#include "platform/files.h"
#include "platform/format.h"
#include "platform/text.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <memory>
#include <cstring>
#include <new>
#include <stdexcept>

namespace {

// The configuration's default mix rate, until the mixer announces the real one.
std::atomic<int> g_targetSampleRate{32000};

constexpr size_t kFormatFieldBytes = 16;

struct FileCloser {
    void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, FileCloser>;

bool ReadBytes(std::FILE* file, void* buffer, size_t size)
{
    return std::fread(buffer, 1, size, file) == size;
}

uint32_t LittleEndian32(const uint8_t* bytes)
{
    return uint32_t(bytes[0]) | uint32_t(bytes[1]) << 8 | uint32_t(bytes[2]) << 16 | uint32_t(bytes[3]) << 24;
}

/** Reads a chunk header; true when its ID is the expected one. */
bool ReadChunkHeader(std::FILE* file, const char* id, uint32_t& size)
{
    uint8_t header[8];
    if (!ReadBytes(file, header, sizeof header) || std::memcmp(header, id, 4) != 0)
        return false;
    size = LittleEndian32(header + 4);
    return true;
}

/** Bytes from the current position to the end of the file. */
long RemainingBytes(std::FILE* file)
{
    const long position = std::ftell(file);
    if (position < 0 || std::fseek(file, 0, SEEK_END) != 0)
        return -1;
    const long end = std::ftell(file);
    if (end < position || std::fseek(file, position, SEEK_SET) != 0)
        return -1;
    return end - position;
}

/**
 * Whether a line about a file's problem is written now; heldBack counts those that were not. One
 * rate for every file and kind: whoever asks for a broken file again brings no more lines.
 */
bool AllowFileProblemLine(uint32_t& heldBack)
{
    static CLogRate rate(CLogRate::kDefaultIntervalMs, CPreRecordedAudioSource::kFileProblemLinesPerInterval);
    return rate.Allow(heldBack);
}

/** The count of the lines held back before this one, when there are any. */
std::string HeldBackText(uint32_t heldBack)
{
    return heldBack == 0 ? std::string() : FormatText(" (%u such lines held back)", heldBack);
}

template <typename... Args>
void ReportFileProblem(const char* format, const Args&... args)
{
    if (uint32_t heldBack = 0; AllowFileProblemLine(heldBack))
        DebugPrint("%s%s", FormatText(format, args...), HeldBackText(heldBack));
}

// The file's problems go to standard output, where operators have always looked for them, and
// to the debug log with the file that has them.
void ReportFileError(const char* text, const std::string& path)
{
    uint32_t heldBack = 0;
    if (!AllowFileProblemLine(heldBack))
        return;
    const std::string counted = HeldBackText(heldBack);
    std::fputs((text + counted).c_str(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
    DebugPrint("%s: %s%s", text, path, counted);
}

/** A name inside the folder: a path that would lead elsewhere is no sound file name. */
bool IsPlainFileName(std::string_view name)
{
    return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string_view::npos
        && name.find('\0') == std::string_view::npos && Utf8ToUtf16(name).size() <= CPreRecordedAudioSource::kMaxFileNameChars;
}

} // namespace

CPreRecordedAudioSource::CPreRecordedAudioSource() = default;

void CPreRecordedAudioSource::SetTargetSampleRate(int sampleRate)
{
    g_targetSampleRate.store(sampleRate, std::memory_order_release);
}

int CPreRecordedAudioSource::GetTargetSampleRate()
{
    return g_targetSampleRate.load(std::memory_order_acquire);
}

bool CPreRecordedAudioSource::LoadWaveFile(std::string_view fileName, const std::string& folder)
{
    if (!IsPlainFileName(fileName)) {
        ReportFileProblem("Error: sound file name refused: %s", std::string(fileName));
        Unload();
        return false;
    }
    const std::string path = JoinPath(folder, fileName);
    uint32_t riffSize = 0;
    const bool isRiff = ReadRiffSize(path, riffSize);

    if (!m_fileName.empty()) {
        if (m_fileName == fileName && m_riffSize != 0 && m_riffSize == riffSize) {
            RewindAll();
            return !m_samples.empty();
        }
        Unload();
    }
    if (!isRiff)
        return false;

    m_riffSize = riffSize;
    FileHandle file(std::fopen(path.c_str(), "rb"));
    std::vector<int16_t> samples;
    if (!file || !ReadWaveFile(file.release(), path, samples))
        return false;
    m_samples = std::move(samples);
    m_fileName = fileName;
    RewindAll();
    return !m_samples.empty();
}

void CPreRecordedAudioSource::Unload()
{
    std::vector<int16_t>().swap(m_samples);
    m_fileName.clear();
    m_riffSize = 0;
}

bool CPreRecordedAudioSource::ReadRiffSize(const std::string& path, uint32_t& riffSize)
{
    FileHandle file(std::fopen(path.c_str(), "rb"));
    if (!file)
        return false;
    uint8_t header[8];
    if (!ReadBytes(file.get(), header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0) {
        ReportFileError("Error: not a RIFF file", path);
        return false;
    }
    riffSize = LittleEndian32(header + 4);
    return true;
}

bool CPreRecordedAudioSource::ReadWaveFile(std::FILE* openFile, const std::string& path, std::vector<int16_t>& samples)
{
    FileHandle file(openFile);
    uint8_t header[12];
    if (!ReadBytes(file.get(), header, sizeof header) || std::memcmp(header, "RIFF", 4) != 0) {
        ReportFileError("Error: not a RIFF file", path);
        return false;
    }
    if (std::memcmp(header + 8, "WAVE", 4) != 0) {
        ReportFileError("Error: RIFF file but not a wave file", path);
        return false;
    }

    // Only a "fmt " chunk right after "WAVE" and a "data" chunk right after it are understood.
    uint32_t formatSize = 0;
    uint8_t format[kFormatFieldBytes];
    if (!ReadChunkHeader(file.get(), "fmt ", formatSize) || formatSize < kFormatFieldBytes
        || !ReadBytes(file.get(), format, sizeof format)
        || std::fseek(file.get(), long(formatSize - kFormatFieldBytes), SEEK_CUR) != 0) {
        ReportFileProblem("Error: no \"fmt \" chunk after \"WAVE\": %s", path);
        return false;
    }
    uint32_t dataSize = 0;
    if (!ReadChunkHeader(file.get(), "data", dataSize)) {
        ReportFileProblem("Error: no \"data\" chunk after \"fmt \": %s", path);
        return false;
    }

    // A size beyond the end of the file (or a placeholder of a streamed file) takes what is there.
    const long remaining = RemainingBytes(file.get());
    if (remaining < 0)
        return false;
    const size_t count = std::min<size_t>(dataSize, size_t(remaining)) / 2;
    try {
        samples.assign(count, 0);
    } catch (const std::bad_alloc&) {
        ReportFileProblem("Error: no memory for %u bytes of sound data: %s", dataSize, path);
        samples.clear();
        return false;
    }
    if (count > 0 && !ReadBytes(file.get(), samples.data(), count * 2)) {
        samples.clear();
        return false;
    }
    // The format fields are: tag, channels (u16 each), then the sample rate.
    return ConvertToTargetRate(LittleEndian32(format + 4), samples);
}

bool CPreRecordedAudioSource::ConvertToTargetRate(uint32_t fileRate, std::vector<int16_t>& samples)
{
    if (fileRate == 0) {
        ReportFileProblem("Error: sound file without a sample rate");
        samples.clear();
        return false;
    }
    const double ratio = double(GetTargetSampleRate()) / fileRate;
    if (ratio == 1.0 || samples.empty())
        return true;
    // The converter counts in int, and its output in bytes.
    if (double(samples.size()) * std::max(ratio, 1.0) * 2 + 4 > double(INT_MAX)) {
        ReportFileProblem("Error: sound file too long to convert: %zu samples", samples.size());
        samples.clear();
        return false;
    }
    try {
        const int count = int(samples.size());
        CSampleRateConverter converter(CSampleRateConverter::MODE_16BIT, ratio, count);
        std::vector<int16_t> converted(size_t(count * ratio) + 2);
        int outBytes = 0;
        converter.Process(samples.data(), count, converted.data(), outBytes);
        converted.resize(size_t(outBytes / 2));
        samples.swap(converted);
    } catch (const std::bad_alloc&) {
        ReportFileProblem("Error: no memory to convert %zu sound samples", samples.size());
        samples.clear();
    }
    return !samples.empty();
}

void CPreRecordedAudioSource::SetRepeatPeriod(uint32_t periodMs)
{
    m_repeatPeriod = periodMs;
    m_repeatTimer.Start(periodMs);
}

bool CPreRecordedAudioSource::MixFrame(uint16_t listener, int32_t* accumulator, int frameSamples)
{
    if (listener >= kMaxClients)
        return false;
    if (!m_positions) {
        // Never loaded: nothing to play.
        if (!m_repeatTimer.IsActive())
            m_listeners.Clear(listener);
        return false;
    }
    int32_t& position = m_positions[listener];
    const int32_t count = GetSampleCount();
    if (position >= count) {
        if (!m_repeatTimer.IsActive()) {
            m_listeners.Clear(listener);
            return false;
        }
        if (!m_repeatTimer.IsExpired() || count == 0)
            return false;
        RewindListenersAtEnd();
        m_repeatTimer.Start(m_repeatPeriod);
    }
    const int32_t n = std::min(frameSamples, count - position);
    const int16_t* from = m_samples.data() + position;
    for (int32_t i = 0; i < n; ++i)
        accumulator[i] += from[i];
    position += frameSamples;
    return true;
}

int32_t CPreRecordedAudioSource::GetPlayPosition(uint16_t clientIndex) const
{
    if (clientIndex >= kMaxClients)
        throw std::out_of_range("CPreRecordedAudioSource::GetPlayPosition");
    return m_positions ? m_positions[clientIndex] : 0;
}

// Sources are loaded while the mixer does not read them.
void CPreRecordedAudioSource::RewindAll()
{
    if (!m_positions)
        m_positions = std::make_unique<int32_t[]>(kMaxClients);
    else
        std::fill_n(m_positions.get(), kMaxClients, 0);
}

// One timer serves every listener: rewinding only the listener that found it expired would
// restart the timer under the others, and they would never hear the repeat. Rewound together,
// they all hear it from this cycle.
void CPreRecordedAudioSource::RewindListenersAtEnd()
{
    const int32_t count = GetSampleCount();
    int16_t position = -1;
    while (m_listeners.NextSet(position) >= 0) {
        if (m_positions[position] >= count)
            m_positions[position] = 0;
    }
}
