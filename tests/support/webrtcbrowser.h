#pragma once
// A browser's WebRTC side in-process: its own webrtcbin pipeline that sends a tone as Opus, makes
// the offer, takes the server's answer and candidates as the signalling texts a page exchanges,
// and keeps the audio it receives for the test to measure.

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

class WebrtcTestBrowser {
public:
    static constexpr int kReceiveRate = 48000;

    /** A browser whose microphone plays a square wave of the frequency (rich enough to count as voice). */
    explicit WebrtcTestBrowser(double toneHz = 440.0);
    ~WebrtcTestBrowser();
    WebrtcTestBrowser(const WebrtcTestBrowser&) = delete;
    WebrtcTestBrowser& operator=(const WebrtcTestBrowser&) = delete;

    /** Before Start: the receive jitter buffer's latency (webrtcbin's own default, 200 ms, otherwise). */
    void SetReceiveLatencyMs(int ms) { m_receiveLatencyMs = ms; }
    /** Starts the pipeline and makes the offer; every text the page would send goes to `send`. */
    bool Start(std::function<void(const std::string&)> send);
    /** The microphone's level from now on: 0 silent, 0.3 at the start. */
    void SetToneVolume(double volume);
    /** One text from the server: the answer or a candidate. */
    void Receive(const std::string& text);
    bool IsConnected() const { return m_connected.load(); }
    /** Waits until ICE is connected; false after the bound. */
    bool WaitConnected(int boundMs) const;
    /** The last `ms` of the audio received (48 kHz mono), fewer when less arrived. */
    std::vector<int16_t> ReceivedAudio(int ms) const;
    /** Samples received so far. */
    size_t ReceivedSamples() const;
    /** The ICE user fragment of its offer. */
    std::string Ufrag() const;

private:
    struct Pipeline;
    friend struct WebrtcTestBrowserCallbacks;

    double m_toneHz;
    int m_receiveLatencyMs = -1;
    Pipeline* m_pipeline = nullptr;
    std::function<void(const std::string&)> m_send;
    std::atomic<bool> m_connected{false};
    mutable std::mutex m_lock;
    std::vector<int16_t> m_received;
    std::string m_ufrag;
    std::vector<std::string> m_mids;
};
