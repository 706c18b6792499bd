#pragma once
// The RTSP peers of the relay's tests, on GStreamer in the test process: a source that serves a
// 700 Hz PCMU tone and an H.264 picture, and viewers that play a relayed stream and measure what
// they received.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

/** The H.264 picture of a test source at 25 frames a second: a still test card, or moving noise at a bit rate. */
struct RtspTestPicture {
    int width = 160;  // 0: no picture, a source of the tone alone
    int height = 120;
    int kbps = 0;   // 0: the test card at the encoder's own rate
};

/** An RTSP source at rtsp://<address>:<port>/test, its own loop on a thread of its own. */
class RtspTestSource {
public:
    static constexpr double kToneHz = 700.0;

    /** seconds 0: endless; else each session ends after that much media (the source sends RTCP BYE). */
    RtspTestSource(const std::string& address, uint16_t port, int seconds = 0, RtspTestPicture picture = {});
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
    /** The stream ended (end of stream) or failed (an error, or a stream of no medium it plays). */
    bool Ended() const;
    bool Failed() const;

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};

/**
 * The relay's configuration at the path: client 7 ("Camera 7", label 10007) an RTSP video source
 * of the URI, client 8 ("Camera 8", label 10008) one of the second URI (none when empty); the web
 * server's HTTP port moved to 8081, off the relay's tunnelling port.
 */
void WriteRtspRelayConfiguration(const std::string& path, const std::string& uri = "10.200.0.2:9554/test",
                                 const std::string& secondUri = "");

/** An RTSP connection to 10.200.0.1 that stays open between requests, as a viewer's does. */
class RtspConnection {
public:
    /** From the local address when one is given. */
    explicit RtspConnection(uint16_t port, const char* localAddress = nullptr);
    ~RtspConnection();
    RtspConnection(const RtspConnection&) = delete;
    RtspConnection& operator=(const RtspConnection&) = delete;

    /** Sends the request and reads its whole answer; the status line, empty when none came in 5 s. */
    std::string Request(const std::string& request);
    /** Sends the request only. */
    void Send(const std::string& request);
    /** Reads the whole answer to what was sent; the status line, empty when none came in 5 s. */
    std::string ReadAnswer();
    /** True when something of an answer (or the connection's end) arrived within the time. */
    bool AnswerArrived(int timeoutMs);
    /** How long Request and ReadAnswer wait for each part of an answer (5 s unless set). */
    void SetAnswerTimeout(int timeoutMs);
    /** True when the server closed the connection within the time (what it sent before is dropped). */
    bool WaitClosed(int timeoutMs);
    /** A header field's value in the last answer; empty when it has none. */
    std::string AnswerField(const std::string& name) const;

private:
    int m_fd = -1;
    std::string m_answerHeader;
};

/** One RTSP request on a fresh TCP connection; the status line of the answer, empty when none came. */
std::string RtspStatusLine(uint16_t port, const std::string& request);

/**
 * Strangers keeping connections open to 10.200.0.1 at the port, each reopened as soon as the server
 * ends it (or refuses it), on a thread of its own until stopped.
 */
class RtspChurn {
public:
    /** One connection: its local address, and what it sends once connected (nothing when empty). */
    struct Peer {
        std::string address;
        std::string first;
    };

    RtspChurn(std::vector<Peer> peers, uint16_t port);
    ~RtspChurn() { Stop(); }
    RtspChurn(const RtspChurn&) = delete;
    RtspChurn& operator=(const RtspChurn&) = delete;

    /** Connections the server ended or refused so far. */
    int Ended() const { return m_ended.load(); }
    /** Closes every connection. */
    void Stop();

private:
    int Open(const Peer& peer) const;
    void Run();

    std::vector<Peer> m_peers;
    uint16_t m_port;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_ended{0};
    std::thread m_thread;
};
