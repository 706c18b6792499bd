/*
 * Passes frames the detector accepts straight to it and joins shorter ones in a buffer until two
 * make an accepted length. Both paths end in Decide, which keeps the latest valid answer for the
 * next first half.
 */
#include "common/voiceactivitydetector.h"

#include "common/debuglog.h"

#include <algorithm>
#include <cstddef>

// The audio-processing library exports the detector without installing its header.
extern "C" {
WebRtcVadInst* WebRtcVad_Create();
void WebRtcVad_Free(WebRtcVadInst* handle);
int WebRtcVad_Init(WebRtcVadInst* handle);
int WebRtcVad_set_mode(WebRtcVadInst* handle, int mode);
int WebRtcVad_Process(WebRtcVadInst* handle, int fs, const int16_t* audio_frame, size_t frame_length);
int WebRtcVad_ValidRateAndFrameLength(int rate, size_t frame_length);
}

CVoiceActivityDetector::CVoiceActivityDetector()
{
    m_vad = WebRtcVad_Create();
    if (!m_vad) {
        DebugPrint("ERROR: CAudioCodecBase::CAudioCodecBase: WebRtcVad_Create failed");
        return;
    }
    if (WebRtcVad_Init(m_vad) != 0)
        DebugPrint("ERROR: CAudioCodecBase::CAudioCodecBase: WebRtcVad_Init failed");
    else if (WebRtcVad_set_mode(m_vad, 1) != 0)
        DebugPrint("ERROR: CAudioCodecBase::CAudioCodecBase: WebRtcVad_set_mode failed");
}

CVoiceActivityDetector::~CVoiceActivityDetector()
{
    if (m_vad)
        WebRtcVad_Free(m_vad);
}

int CVoiceActivityDetector::Process(int sampleRate, const int16_t* frame, int samples)
{
    // Without a detector every frame counts as voice.
    if (!m_vad)
        return 1;
    if (samples <= 0)
        return -1;
    if (WebRtcVad_ValidRateAndFrameLength(sampleRate, static_cast<size_t>(samples)) == 0)
        return Decide(WebRtcVad_Process(m_vad, sampleRate, frame, static_cast<size_t>(samples)));
    // At 48 kHz a 5 ms frame has 240 samples and its pair fills the buffer's 480. A 15 ms frame at
    // 32 kHz would double to a valid 960 but does not fit.
    if (WebRtcVad_ValidRateAndFrameLength(sampleRate, static_cast<size_t>(samples) * 2) != 0
        || static_cast<size_t>(samples) * 2 > m_pair.size())
        return -1;
    // Only the sample count is compared; a rate change with equal counts needs Restart.
    if (m_heldSamples != 0 && m_heldSamples != samples)
        m_heldSamples = 0;
    // The held count is also the write offset: 0 for a first half, 240 for the second at 48 kHz.
    std::copy(frame, frame + samples, m_pair.begin() + m_heldSamples);
    if (m_heldSamples == 0) {
        m_heldSamples = samples;
        return m_lastDecision;
    }
    m_heldSamples = 0;
    return Decide(WebRtcVad_Process(m_vad, sampleRate, m_pair.data(), static_cast<size_t>(samples) * 2));
}

int CVoiceActivityDetector::Decide(int result)
{
    // A refusal is returned but not remembered.
    if (result >= 0)
        m_lastDecision = result;
    return result;
}
