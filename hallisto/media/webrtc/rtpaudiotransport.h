#pragma once
// The joint between a browser peer's webrtcbin and its audio device module, in RTP. The module's
// recorded frames are encoded with Opus on its tick and pushed as RTP packets into a send pad of
// the webrtcbin; the browser's RTP packets are taken where they would enter the webrtcbin's jitter
// buffer, put back in order, and decoded on the tick that pulls them. The webrtcbin does ICE, DTLS
// and SRTP; no pipeline thread of its own carries the audio.

#include "hallisto/media/webrtc/fakeaudiocapturemodule.h"
#include "hallisto/media/webrtc/rtpreorderbuffer.h"
#include "hallisto/media/webrtc/webrtcopus.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

typedef struct _GstElement GstElement;
typedef struct _GstPad GstPad;
typedef struct _GstBuffer GstBuffer;
class CSampleRateConverter;

class CRtpAudioTransport : public IWebrtcAudioTransport {
public:
    /** Audio at the module's rate R (any multiple of 200 up to 48 kHz; Opus's own rates need no converter). */
    CRtpAudioTransport(int16_t client, uint32_t rate);
    ~CRtpAudioTransport() override;
    CRtpAudioTransport(const CRtpAudioTransport&) = delete;
    CRtpAudioTransport& operator=(const CRtpAudioTransport&) = delete;

    /** From now on the browser's RTP is taken at the input of every jitter buffer the webrtcbin makes. */
    static void TakeReceivedRtp(const std::shared_ptr<CRtpAudioTransport>& transport, GstElement* webrtc);
    /**
     * Links a send pad of its own to a new sink pad of the webrtcbin for Opus with the payload type
     * (also the one taken from the browser); packets go out once the connection is up. False when
     * the pad cannot be linked.
     */
    bool StartSending(GstElement* webrtc, int payloadType);
    /** One RTP packet of the browser, on a pipeline thread; false when it is not of the Opus stream. */
    bool OnReceivedRtp(GstBuffer* buffer);
    /** The webrtcbin's connection (ICE and DTLS) is up: packets may be pushed without waiting. */
    void SetConnected(bool connected) { m_connected.store(connected, std::memory_order_release); }

    int32_t NeedMorePlayData(size_t samples, size_t bytesPerSample, size_t channels, uint32_t samplesPerSec,
                             void* audio, size_t& samplesOut, int64_t& elapsedTimeMs, int64_t& ntpTimeMs) override;
    int32_t RecordedDataIsAvailable(const void* audio, size_t samples, size_t bytesPerSample, size_t channels,
                                    uint32_t samplesPerSec, uint32_t totalDelayMs, int32_t clockDrift,
                                    uint32_t currentMicLevel, bool keyPressed, uint32_t& newMicLevel) override;

private:
    /** Decodes (or conceals) the next packet into the decoded samples; false when none is due. */
    bool DecodeNext();
    /** Encodes the pending 20 ms and pushes it as one RTP packet. */
    void SendPending();
    void NoteShortFrame();

    const int16_t m_client;
    const uint32_t m_rate;
    const uint32_t m_codecRate; // R, or 48 kHz beside a converter
    std::atomic<int> m_payloadType{-1};
    std::atomic<bool> m_connected{false};

    // Receive: the reorder buffer between the network thread and the tick.
    std::mutex m_receiveLock;
    CRtpReorderBuffer m_reorder;
    std::atomic<bool> m_flowing{false};
    // Tick only.
    CWebrtcOpusDecoder m_decoder;
    std::unique_ptr<CSampleRateConverter> m_fromCodecRate;
    std::vector<uint8_t> m_packet;
    std::vector<int16_t> m_decodeBuffer;
    std::vector<int16_t> m_decoded;
    size_t m_decodedRead = 0;
    size_t m_decodedFill = 0;
    int m_lastPacketSamples;
    uint32_t m_shortFrames = 0;
    uint64_t m_lastNoticeMs = 0;

    // Send: the pad and its stream, between the peer thread that links it and the tick.
    std::mutex m_sendLock;
    GstPad* m_pad = nullptr;
    GstElement* m_webrtc = nullptr;
    CWebrtcOpusEncoder m_encoder;
    std::unique_ptr<CSampleRateConverter> m_toCodecRate;
    std::vector<int16_t> m_pending;
    std::vector<int16_t> m_encodeInput;
    uint32_t m_ssrc;
    uint16_t m_sequence;
    uint32_t m_timestamp;
    bool m_marker = true;
    uint64_t m_sentFrames = 0;
    uint64_t m_baseNs = UINT64_MAX;
};
