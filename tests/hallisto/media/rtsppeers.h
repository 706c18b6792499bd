#pragma once
// The RTSP peers of the relay's tests, on GStreamer in the test process: a source that serves a
// 700 Hz PCMU tone and an H.264 picture, and viewers that play a relayed stream and measure what
// they received.

#include <cstdint>
#include <memory>
#include <string>

/** An RTSP source at rtsp://<address>:<port>/test, its own loop on a thread of its own. */
class RtspTestSource {
public:
    static constexpr double kToneHz = 700.0;

    /** seconds 0: endless; else each session ends after that much media (the source sends RTCP BYE). */
    RtspTestSource(const std::string& address, uint16_t port, int seconds = 0);
    ~RtspTestSource();

    /** Listens; false when the port cannot be had. */
    bool Start();
    /** Dies: every connection is closed and nothing listens any more. */
    void Stop();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

/** A viewer playing a relayed stream (both its audio and its video) from the moment it is made. */
class RtspTestViewer {
public:
    /** url: "rtsp://..." or "rtsph://..." (through the tunnelling port). */
    explicit RtspTestViewer(const std::string& url);
    ~RtspTestViewer();

    /** Frames the H.264 decoder gave out. */
    int DecodedVideoFrames() const;
    /** Decoded audio samples, and the tone's frequency measured over them (0 before any). */
    int AudioSamples() const;
    double AudioFrequency() const;
    /** The stream ended (end of stream) or failed. */
    bool Ended() const;
    bool Failed() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

/** One RTSP request on a fresh TCP connection; the status line of the answer, empty when none came. */
std::string RtspStatusLine(uint16_t port, const std::string& request);
