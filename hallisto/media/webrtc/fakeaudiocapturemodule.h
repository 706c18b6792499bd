#pragma once
// The audio device of a browser client's WebRTC peer. In place of a sound card it joins the
// media pipeline to the client's slot: every 10 ms it pulls the browser's decoded audio from the
// transport into the client's receive path (and its voice activity), and pushes the mixer's
// output for the client from its send ring to the transport, which encodes it for the browser.
// Both sides are 16-bit mono PCM at the process-wide rate R in frames of N = R / 100 samples.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

/** The media side of the module: the peer connection's playout and recording streams. */
class IWebrtcAudioTransport {
public:
    virtual ~IWebrtcAudioTransport() = default;
    /** Fills `audio` with `samples` samples of the browser's audio; samplesOut: how many it gave. */
    virtual int32_t NeedMorePlayData(size_t samples, size_t bytesPerSample, size_t channels, uint32_t samplesPerSec,
                                     void* audio, size_t& samplesOut, int64_t& elapsedTimeMs, int64_t& ntpTimeMs) = 0;
    /** One recorded frame for the browser. */
    virtual int32_t RecordedDataIsAvailable(const void* audio, size_t samples, size_t bytesPerSample, size_t channels,
                                            uint32_t samplesPerSec, uint32_t totalDelayMs, int32_t clockDrift,
                                            uint32_t currentMicLevel, bool keyPressed, uint32_t& newMicLevel) = 0;
};

class CWebrtcAudioSchedule;

class FakeAudioCaptureModule {
public:
    static constexpr uint32_t kDefaultMicrophoneLevel = 14392;
    static constexpr uint32_t kMaxSamplesPerSecond = 48000;
    static constexpr int kFrameMs = 10;

    /**
     * Sets R and N for modules created later, from the mix rate as the mixer takes it (its 5 ms
     * frame is 1 to 240 samples); called before the service threads start.
     */
    static void SetFrameFormat(uint32_t mixSampleRate);
    static uint32_t SamplesPerSecond();
    static size_t SamplesPerFrame();

    /**
     * A module for the client with the current frame format. processThread false: the ticks are
     * run by the caller through ProcessFrameP (tests with a clock of their own).
     */
    static std::shared_ptr<FakeAudioCaptureModule> Create(int16_t client, bool processThread = true);
    ~FakeAudioCaptureModule();
    FakeAudioCaptureModule(const FakeAudioCaptureModule&) = delete;
    FakeAudioCaptureModule& operator=(const FakeAudioCaptureModule&) = delete;

    int16_t GetClientIndex() const { return m_client; }
    size_t FrameSamples() const { return m_frameSamples; }
    uint32_t FrameRate() const { return m_rate; }

    int32_t ActiveAudioLayer(int* audioLayer) const;
    int32_t RegisterAudioCallback(IWebrtcAudioTransport* transport);
    int32_t Init() { return 0; }
    int32_t Terminate() { return 0; }
    bool Initialized() const { return false; }
    int16_t PlayoutDevices() { return 0; }
    int16_t RecordingDevices() { return 0; }
    int32_t SetPlayoutDevice(uint16_t) { return 0; }
    int32_t SetRecordingDevice(uint16_t) { return 0; }
    /** The device-kind forms: refused once the side is initialised. */
    int32_t SetPlayoutDeviceKind(int kind);
    int32_t SetRecordingDeviceKind(int kind);
    int32_t PlayoutIsAvailable(bool*) { return 0; }
    int32_t InitPlayout();
    bool PlayoutIsInitialized() const;
    int32_t RecordingIsAvailable(bool*) { return 0; }
    int32_t InitRecording();
    bool RecordingIsInitialized() const;
    int32_t StartPlayout();
    int32_t StopPlayout();
    bool Playing() const;
    int32_t StartRecording();
    int32_t StopRecording();
    bool Recording() const;
    int32_t InitSpeaker() { return 0; }
    bool SpeakerIsInitialized() const { return false; }
    int32_t InitMicrophone() { return 0; }
    bool MicrophoneIsInitialized() const { return false; }
    int32_t SetMicrophoneVolume(uint32_t level);
    int32_t MicrophoneVolume(uint32_t* level) const;
    int32_t MaxMicrophoneVolume(uint32_t* level) const;
    int32_t MinMicrophoneVolume(uint32_t*) const { return 0; }
    int32_t StereoPlayoutIsAvailable(bool* available) const;
    int32_t SetStereoPlayout(bool) { return 0; }
    int32_t StereoRecordingIsAvailable(bool* available) const;
    int32_t SetStereoRecording(bool enable) { return enable ? -1 : 0; }
    int32_t PlayoutDelay(uint16_t* delayMs) const;
    bool BuiltInAECIsAvailable() const { return false; }
    bool BuiltInAGCIsAvailable() const { return false; }
    bool BuiltInNSIsAvailable() const { return false; }
    int32_t EnableBuiltInAEC(bool) { return -1; }
    int32_t EnableBuiltInAGC(bool) { return -1; }
    int32_t EnableBuiltInNS(bool) { return -1; }

    /**
     * One tick of the 10 ms schedule: a playout frame when playing, then a recorded frame when
     * recording. Returns the wait until the next tick in ms (0 while catching up).
     */
    int64_t ProcessFrameP();
    /** The module's ticks are running (on a process thread that it shares with other modules). */
    bool HasProcessThread() const;

private:
    friend class CWebrtcAudioSchedule;
    FakeAudioCaptureModule(int16_t client, bool processThread);
    void UpdateProcessing(bool start);
    void PullPlayoutFrame();
    void PushRecordedFrame();

    const int16_t m_client;
    const bool m_ownThread;
    const uint32_t m_rate;
    const size_t m_frameSamples;

    // State lock: the flags and the microphone level. A tick holds it while it reads the level.
    mutable std::recursive_mutex m_stateLock;
    bool m_recording = false;
    bool m_playing = false;
    bool m_playoutInitialized = false;
    bool m_recordingInitialized = false;
    uint32_t m_microphoneLevel = kDefaultMicrophoneLevel;
    bool m_started = false;
    int64_t m_nextFrameTimeMs = 0;

    // Callback lock: the transport and the frame buffers (N samples each, made once).
    std::mutex m_callbackLock;
    IWebrtcAudioTransport* m_transport = nullptr;
    std::vector<int16_t> m_receiveBuffer;
    std::vector<int16_t> m_sendBuffer;
    std::vector<int16_t> m_ringFrame;

    // The process thread that runs this module's ticks, null while none does; only start and stop take this lock.
    mutable std::mutex m_threadLock;
    CWebrtcAudioSchedule* m_schedule = nullptr;
};
