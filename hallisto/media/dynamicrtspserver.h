#pragma once
// The relay's RTSP server: viewers ask for a stream by a name built from the source's client
// index ("client_7.sdp", or "_client3_client_7.sdp" naming the requesting client too); the first
// request for a name makes its session, which gives every viewer media of its own fed from the
// source's streams. It serves on the RTSP port and, sharing the sessions, on the RTSP-over-HTTP
// tunnelling port.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

/** How a requested stream name reads. */
struct StreamName {
    enum Kind {
        OTHER,        // not a client stream name: only looked up
        INVALID,      // a client stream name that cannot be read
        OUT_OF_RANGE, // a client index of 1000 or more
        SOURCE,       // a source client, and maybe the requesting client
    };
    Kind kind = OTHER;
    int sourceClient = -1;
    int requestingClient = -1;
};

/** Reads a stream name (without the leading '/'). */
StreamName ReadStreamName(std::string_view name);

class DynamicRTSPServer {
public:
    static constexpr uint32_t kSessionTimeoutSeconds = 65;
    static constexpr uint16_t kFirstServerRtpPort = 6970;
    static constexpr uint16_t kLastServerRtpPort = 7969;
    /** Threads that serve viewers' connections, so that a viewer waiting for its media never holds up the relay's own loop. */
    static constexpr int kServerThreads = 16;

    DynamicRTSPServer();
    ~DynamicRTSPServer();
    DynamicRTSPServer(const DynamicRTSPServer&) = delete;
    DynamicRTSPServer& operator=(const DynamicRTSPServer&) = delete;

    /** Listens on the port, served from the main context (a GMainContext); false when the port cannot be had. */
    bool Start(void* mainContext, uint16_t port);
    /** Also serves RTSP over HTTP on a second port; false when the port cannot be had. */
    bool AddTunnelPort(uint16_t port);
    /** Closes every viewer's connection and stops listening. */
    void Stop();

    /** True when the name has a session, making it when the name reads as a source's stream. */
    bool LookupServerMediaSession(const std::string& path);

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
