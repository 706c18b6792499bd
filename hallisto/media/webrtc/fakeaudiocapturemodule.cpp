#include "hallisto/media/webrtc/fakeaudiocapturemodule.h"

#include "common/lograte.h"
#include "hallisto/core/clients/clientport.h"
#include "hallisto/core/clients/voiceactivity.h"
#include "hallisto/media/webrtc/webrtclog.h"
#include "platform/clock.h"
#include "platform/osthread.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <limits>
#include <thread>

namespace {

std::atomic<uint32_t> g_samplesPerSecond{48000};
std::atomic<size_t> g_samplesPerFrame{480};

constexpr uint32_t kMixerMaxFrameSamples = 240; // the mixer's 5 ms frame at most

void LogFrameFailure(const char* what)
{
    static CLogRate rate;
    uint32_t heldBack = 0;
    if (rate.Allow(heldBack))
        WebrtcLog::Error("[WebRTC] ***ERROR*** An audio frame failed: %s (%u more held back)", what, heldBack);
}

} // namespace

void FakeAudioCaptureModule::SetFrameFormat(uint32_t mixSampleRate)
{
    // The mixer takes rate / 200 samples every 5 ms, from 1 to 240: the same rates here.
    const uint32_t fiveMs = std::clamp<uint32_t>(mixSampleRate / 200, 1, kMixerMaxFrameSamples);
    g_samplesPerSecond.store(fiveMs * 200, std::memory_order_release);
    g_samplesPerFrame.store(fiveMs * 2, std::memory_order_release);
}

uint32_t FakeAudioCaptureModule::SamplesPerSecond()
{
    return g_samplesPerSecond.load(std::memory_order_acquire);
}

size_t FakeAudioCaptureModule::SamplesPerFrame()
{
    return g_samplesPerFrame.load(std::memory_order_acquire);
}

std::shared_ptr<FakeAudioCaptureModule> FakeAudioCaptureModule::Create(int16_t client, bool processThread)
{
    return std::shared_ptr<FakeAudioCaptureModule>(new FakeAudioCaptureModule(client, processThread));
}

FakeAudioCaptureModule::FakeAudioCaptureModule(int16_t client, bool processThread)
    : m_client(client), m_ownThread(processThread), m_rate(SamplesPerSecond()), m_frameSamples(SamplesPerFrame()),
      m_receiveBuffer(m_frameSamples), m_sendBuffer(m_frameSamples), m_ringFrame(m_frameSamples)
{
}

FakeAudioCaptureModule::~FakeAudioCaptureModule()
{
    UpdateProcessing(false);
}

int32_t FakeAudioCaptureModule::ActiveAudioLayer(int*) const
{
    return 0;
}

int32_t FakeAudioCaptureModule::RegisterAudioCallback(IWebrtcAudioTransport* transport)
{
    std::lock_guard lock(m_callbackLock);
    m_transport = transport;
    return 0;
}

int32_t FakeAudioCaptureModule::SetPlayoutDeviceKind(int)
{
    return PlayoutIsInitialized() ? -1 : 0;
}

int32_t FakeAudioCaptureModule::SetRecordingDeviceKind(int)
{
    return RecordingIsInitialized() ? -1 : 0;
}

int32_t FakeAudioCaptureModule::InitPlayout()
{
    std::lock_guard lock(m_stateLock);
    m_playoutInitialized = true;
    return 0;
}

bool FakeAudioCaptureModule::PlayoutIsInitialized() const
{
    std::lock_guard lock(m_stateLock);
    return m_playoutInitialized;
}

int32_t FakeAudioCaptureModule::InitRecording()
{
    std::lock_guard lock(m_stateLock);
    m_recordingInitialized = true;
    return 0;
}

bool FakeAudioCaptureModule::RecordingIsInitialized() const
{
    std::lock_guard lock(m_stateLock);
    return m_recordingInitialized;
}

int32_t FakeAudioCaptureModule::StartPlayout()
{
    {
        std::lock_guard lock(m_stateLock);
        if (!m_playoutInitialized)
            return -1;
        m_playing = true;
    }
    UpdateProcessing(true);
    return 0;
}

int32_t FakeAudioCaptureModule::StopPlayout()
{
    bool recording = false;
    {
        std::lock_guard lock(m_stateLock);
        m_playing = false;
        recording = m_recording;
    }
    UpdateProcessing(recording);
    return 0;
}

bool FakeAudioCaptureModule::Playing() const
{
    std::lock_guard lock(m_stateLock);
    return m_playing;
}

int32_t FakeAudioCaptureModule::StartRecording()
{
    {
        std::lock_guard lock(m_stateLock);
        if (!m_recordingInitialized)
            return -1;
        m_recording = true;
    }
    UpdateProcessing(true);
    return 0;
}

int32_t FakeAudioCaptureModule::StopRecording()
{
    bool playing = false;
    {
        std::lock_guard lock(m_stateLock);
        m_recording = false;
        playing = m_playing;
    }
    UpdateProcessing(playing);
    return 0;
}

bool FakeAudioCaptureModule::Recording() const
{
    std::lock_guard lock(m_stateLock);
    return m_recording;
}

int32_t FakeAudioCaptureModule::SetMicrophoneVolume(uint32_t level)
{
    std::lock_guard lock(m_stateLock);
    m_microphoneLevel = level;
    return 0;
}

int32_t FakeAudioCaptureModule::MicrophoneVolume(uint32_t* level) const
{
    std::lock_guard lock(m_stateLock);
    if (level)
        *level = m_microphoneLevel;
    return 0;
}

int32_t FakeAudioCaptureModule::MaxMicrophoneVolume(uint32_t* level) const
{
    if (level)
        *level = kDefaultMicrophoneLevel;
    return 0;
}

int32_t FakeAudioCaptureModule::StereoPlayoutIsAvailable(bool* available) const
{
    if (available)
        *available = true;
    return 0;
}

int32_t FakeAudioCaptureModule::StereoRecordingIsAvailable(bool* available) const
{
    if (available)
        *available = false;
    return 0;
}

int32_t FakeAudioCaptureModule::PlayoutDelay(uint16_t* delayMs) const
{
    if (delayMs)
        *delayMs = 0;
    return 0;
}

/**
 * A process thread shared by up to kModulesPerThread modules: it runs each module's ticks on that
 * module's own absolute 10 ms schedule, so that the browser clients of a server wake one thread
 * per 10 ms rather than one each. A tick may run up to kEarlyMs ahead of its time, so that one
 * wake-up serves every module whose tick falls close by, whatever the phases of their schedules.
 * It sleeps without a deadline while it has no module.
 */
class CWebrtcAudioSchedule {
public:
    static constexpr size_t kModulesPerThread = 32;
    static constexpr int64_t kEarlyMs = 5;

    /** Runs the module's ticks from now on a thread with room for it; a new thread when all are full. */
    static CWebrtcAudioSchedule* Join(FakeAudioCaptureModule* module)
    {
        // The threads stay for the life of the process (idle ones wait without a deadline).
        static std::mutex registryLock;
        static auto* schedules = new std::vector<CWebrtcAudioSchedule*>();
        std::lock_guard registry(registryLock);
        for (CWebrtcAudioSchedule* schedule : *schedules)
            if (schedule->TryAdd(module))
                return schedule;
        auto* schedule = new CWebrtcAudioSchedule();
        schedules->push_back(schedule);
        schedule->TryAdd(module);
        return schedule;
    }

    /** Returns when no tick of the module runs or is to come. */
    void Remove(FakeAudioCaptureModule* module)
    {
        std::lock_guard lock(m_lock);
        std::erase_if(m_modules, [module](const Entry& entry) { return entry.module == module; });
    }

private:
    struct Entry {
        FakeAudioCaptureModule* module;
        int64_t dueMs;
    };

    CWebrtcAudioSchedule()
    {
        std::thread([this] {
            // Named apart from the peer thread that started it, whose name it would otherwise carry.
            NameCurrentOsThread("WebRTC Audio");
            Run();
        }).detach();
    }

    bool TryAdd(FakeAudioCaptureModule* module)
    {
        std::lock_guard lock(m_lock);
        if (m_modules.size() >= kModulesPerThread)
            return false;
        // The first tick at once, as a thread of the module's own would run it.
        m_modules.push_back({module, static_cast<int64_t>(MonotonicMs64())});
        m_wake.notify_one();
        return true;
    }

    static int64_t Tick(FakeAudioCaptureModule& module)
    {
        // The last catch of the thread: a frame that raised is lost, the next one comes on time.
        try {
            return module.ProcessFrameP();
        } catch (const std::exception& error) {
            LogFrameFailure(error.what());
        } catch (...) {
            LogFrameFailure("unknown exception");
        }
        return FakeAudioCaptureModule::kFrameMs;
    }

    /** The lock is held through each pass of ticks, so that Remove waits for a tick under way. */
    [[noreturn]] void Run()
    {
        std::unique_lock lock(m_lock);
        for (;;) {
            m_wake.wait(lock, [this] { return !m_modules.empty(); });
            int64_t next = std::numeric_limits<int64_t>::max();
            for (Entry& entry : m_modules) {
                if (entry.dueMs <= static_cast<int64_t>(MonotonicMs64()) + kEarlyMs) {
                    const int64_t wait = Tick(*entry.module);
                    entry.dueMs = static_cast<int64_t>(MonotonicMs64()) + wait;
                }
                next = std::min(next, entry.dueMs);
            }
            // Woken when the first tick is due: the others up to kEarlyMs later run with it.
            const int64_t wait = next - static_cast<int64_t>(MonotonicMs64());
            if (wait > 0)
                m_wake.wait_for(lock, std::chrono::milliseconds(wait));
        }
    }

    std::mutex m_lock;
    std::condition_variable m_wake;
    std::vector<Entry> m_modules;
};

bool FakeAudioCaptureModule::HasProcessThread() const
{
    std::lock_guard lock(m_threadLock);
    return m_schedule != nullptr;
}

void FakeAudioCaptureModule::UpdateProcessing(bool start)
{
    std::unique_lock lock(m_threadLock);
    if (start) {
        if (m_ownThread && !m_schedule)
            m_schedule = CWebrtcAudioSchedule::Join(this);
        return;
    }
    if (m_schedule) {
        m_schedule->Remove(this);
        m_schedule = nullptr;
    }
    lock.unlock();
    std::lock_guard state(m_stateLock);
    m_started = false;
}

int64_t FakeAudioCaptureModule::ProcessFrameP()
{
    std::lock_guard lock(m_stateLock);
    const int64_t now = static_cast<int64_t>(MonotonicMs64());
    if (!m_started) {
        m_nextFrameTimeMs = now;
        m_started = true;
    }
    if (m_playing)
        PullPlayoutFrame();
    if (m_recording)
        PushRecordedFrame();
    // An absolute schedule: a late tick shortens the next wait, a stall is caught up without waits.
    m_nextFrameTimeMs += kFrameMs;
    return std::max<int64_t>(m_nextFrameTimeMs - static_cast<int64_t>(MonotonicMs64()), 0);
}

void FakeAudioCaptureModule::PullPlayoutFrame()
{
    {
        std::lock_guard lock(m_callbackLock);
        if (!m_transport)
            return;
        std::fill(m_receiveBuffer.begin(), m_receiveBuffer.end(), int16_t(0));
        size_t delivered = 0;
        int64_t elapsedMs = 0;
        int64_t ntpMs = 0;
        m_transport->NeedMorePlayData(m_frameSamples, 2, 1, m_rate, m_receiveBuffer.data(), delivered, elapsedMs,
                                      ntpMs);
    }
    CClientPort* port = GetClientPort(m_client);
    if (!port)
        return;
    const bool voice = port->DecodeAudio(reinterpret_cast<const uint8_t*>(m_receiveBuffer.data()),
                                         static_cast<int>(m_frameSamples * 2));
    SetClientVoiceActivity(m_client, voice);
    if (CRingBuffer* ring = port->GetReceiveRing())
        ring->ClearPrefillWait();
}

void FakeAudioCaptureModule::PushRecordedFrame()
{
    std::lock_guard lock(m_callbackLock);
    if (!m_transport)
        return;
    const int frameBytes = static_cast<int>(m_frameSamples * 2);
    int length = 0;
    CClientPort* port = GetClientPort(m_client);
    CAudioCodecHolder* codec = port ? port->GetCodec() : nullptr;
    CRingBuffer* ring = port ? port->GetSendRing() : nullptr;
    if (codec && ring) {
        int32_t read = std::min(codec->GetCodec()->GetDeviceFrameBytes(), frameBytes);
        ring->Read(m_ringFrame.data(), read);
        if (read > 0) {
            // The PCM codec copies (its result is the frame's voice, not a failure); a short read is padded.
            length = frameBytes;
            codec->Encode(m_ringFrame.data(), read / 2, reinterpret_cast<uint8_t*>(m_sendBuffer.data()), length);
            length = std::clamp(length, 0, frameBytes);
        }
    }
    std::memset(reinterpret_cast<uint8_t*>(m_sendBuffer.data()) + length, 0, size_t(frameBytes - length));
    uint32_t level = 0;
    MicrophoneVolume(&level);
    uint32_t newLevel = level;
    m_transport->RecordedDataIsAvailable(m_sendBuffer.data(), m_frameSamples, 2, 1, m_rate, 0, 0, level, false,
                                         newLevel);
    SetMicrophoneVolume(newLevel);
}
