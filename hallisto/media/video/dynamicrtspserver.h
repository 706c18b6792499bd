#pragma once
// The relay's RTSP server: viewers ask for a stream by a name built from the source's client
// index ("client_7.sdp", or "_client3_client_7.sdp" naming the requesting client too); the first
// request for a source (and requesting client) makes its session, which every name that reads
// as the same clients shares, and which gives every viewer media of its own fed from the source's
// streams. A session without viewers is removed after the reclamation time, so that names cannot
// pile up sessions. A stream whose source is offline is refused at once; a request for one whose
// pull stopped for want of viewers waits for the pull, and such waits are few and charged to their
// addresses. It serves on the RTSP port and, sharing the sessions, on the RTSP-over-HTTP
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

/**
 * The path a request's path is served under: its first part, when it reads as a source's stream
 * name, becomes the name of its clients ("/client_7", "/_client3_client_7") and the rest stays;
 * other paths stay as they are. Empty when the first part is a client stream name that does not
 * read (or names a client out of range).
 */
std::string SessionPathOf(std::string_view path);

class DynamicRTSPServer {
public:
    /** A stream session without viewers, and a viewer's session without requests or reports, go after this time. */
    static constexpr uint32_t kSessionTimeoutSeconds = 65;
    static constexpr uint16_t kFirstServerRtpPort = 6970;
    static constexpr uint16_t kLastServerRtpPort = 7969;
    /** Threads that serve viewers' connections, so that a viewer waiting for its media never holds up the relay's own loop. */
    static constexpr int kServerThreads = 16;
    /**
     * Viewers' requests waiting at once for their source's pull to start (each holds a server
     * thread while it waits): a newcomer ends the oldest wait of the address holding most (its own
     * oldest at its address's cap), which is answered 503 at once. Half the threads at most, so that
     * a new connection always finds a thread that no waiting request holds.
     */
    static constexpr int kMaxWaitingRequests = 8;
    /** Waiting requests of one address (a site opening a few idle cameras at once). */
    static constexpr int kWaitingRequestsPerAddress = 4;
    static_assert(kMaxWaitingRequests <= kServerThreads / 2);
    /**
     * Viewers' RTSP sessions at once, over every stream (each holds a queue on its streams): when
     * they are all taken, a new session ends the oldest session of the address holding most (its
     * own oldest at its address's cap), played or not.
     */
    static constexpr unsigned kMaxViewerSessions = 1000;
    /** Viewers' RTSP sessions from one address (a site of viewers behind one router shares it). */
    static constexpr unsigned kMaxViewerSessionsPerAddress = 128;
    /**
     * RTSP connections at once, a pool of their own in the connection budget ("pool:rtsp"): no
     * newcomer of another service ends them and they take no more; when the pool is full a newcomer
     * ends the oldest connection of the address holding most (its own oldest at its address's cap).
     */
    static constexpr unsigned kMaxRtspConnections = 1000;
    /** The pool takes at most this share of the connection budget, however small the budget. */
    static constexpr int kRtspBudgetPercent = 25;
    /** RTSP connections from one address (a site of viewers behind one router shares it). */
    static constexpr int kRtspConnectionsPerAddress = 128;
    /**
     * Connections the system holds ready to accept on each relay port: the RTSP library listens
     * with a queue of 5, which strangers reconnecting as fast as they are ended overflow, and a
     * viewer whose connection is dropped from it waits a second or more before it tries again.
     */
    static constexpr int kAcceptBacklog = 1024;
    /**
     * Accepted RTSP connections that have not yet sent a whole request (each holds its socket, what
     * it sent of a request and a place on a server thread's loop), within the pool: a newcomer ends
     * one of the address that had most of its own ended within 10 s, then of the address holding
     * most, the oldest (its own oldest at its address's cap; none of another's within 2 s of one
     * of its own ended), so that strangers who connect and send nothing, or never end their
     * request, hold few of them and churn one another, and a viewer from another address is served
     * though its request comes seconds after its connection.
     */
    static constexpr int kMaxUnservedRtspConnections = 128;
    /** … from one address (a site's viewer opening many streams at once). */
    static constexpr int kUnservedRtspConnectionsPerAddress = 32;
    /** A viewer's media that does not start playing within this time is ended and gives its place back. */
    static constexpr unsigned kUnplayedViewerMs = 5000;

    DynamicRTSPServer();
    ~DynamicRTSPServer();
    DynamicRTSPServer(const DynamicRTSPServer&) = delete;
    DynamicRTSPServer& operator=(const DynamicRTSPServer&) = delete;

    /**
     * Listens on the port, served from the main context (a GMainContext); false when the port
     * cannot be had. A stream session without viewers, and a viewer's idle session, go after
     * reclaimSeconds; a viewer's media that does not start playing, after unplayedViewerMs.
     */
    bool Start(void* mainContext, uint16_t port, unsigned reclaimSeconds = kSessionTimeoutSeconds,
               unsigned unplayedViewerMs = kUnplayedViewerMs);
    /** Also serves RTSP over HTTP on a second port; false when the port cannot be had. */
    bool AddTunnelPort(uint16_t port);
    /** Closes every viewer's connection and stops listening. */
    void Stop();

    /** True when the name has a session, making it when the name reads as a source's stream. */
    bool LookupServerMediaSession(const std::string& path);
    /** Stream sessions mounted now. */
    size_t SessionCount() const;
    /** Viewers' RTSP sessions held now by every running relay server. */
    static size_t CountViewerSessions();
    /** Viewers' requests waiting now for their source's pull to start. */
    static int CountWaitingRequests();

    struct Impl;

private:
    std::unique_ptr<Impl> m_impl;
};
