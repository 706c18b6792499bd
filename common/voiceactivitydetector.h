#pragma once
// The WebRTC voice-activity detector (aggressiveness 1) over the codecs' frames. The detector
// takes only 10, 20 and 30 ms at 8, 16, 32 or 48 kHz, so 5 ms frames are judged in pairs: the
// first of a pair repeats the previous decision, the second decides for both.

#include <array>
#include <cstdint>

struct WebRtcVadInst;

class CVoiceActivityDetector {
public:
    /** Creates and initialises the detector; failures are logged with the owner's texts. */
    CVoiceActivityDetector();
    ~CVoiceActivityDetector();

    CVoiceActivityDetector(const CVoiceActivityDetector&) = delete;
    CVoiceActivityDetector& operator=(const CVoiceActivityDetector&) = delete;

    bool IsAvailable() const { return m_vad != nullptr; }
    /** 1 voice, 0 no voice, -1 the detector refused the rate or frame length. */
    int Process(int sampleRate, const int16_t* frame, int samples);
    /** Drops a held half pair (the stream's format changed). */
    void Restart() { m_heldSamples = 0; }

private:
    int Decide(int result);

    WebRtcVadInst* m_vad = nullptr;
    // Room for 10 ms at 48 kHz, the longest pair of 5 ms frames the detector accepts.
    std::array<int16_t, 480> m_pair{};
    int m_heldSamples = 0;
    int m_lastDecision = 1;
};
