#pragma once
// The WebRTC peer of one browser client. It answers the browser's offer on a media pipeline of its
// own, exchanges ICE candidates with the browser as small JSON texts and joins the client's audio
// device module to the pipeline, so that the browser's audio reaches the mixer and the mixer's
// audio reaches the browser. It lives inside the client's peer thread and its state is touched
// only on that thread: the pipeline's callbacks arrive there through the thread's queue.

#include "common/lograte.h"
#include "hallisto/media/webrtc/peerconnectionclient.h"
#include "hallisto/media/webrtc/peerthreadmessage.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <vector>

class FakeAudioCaptureModule;
class IPeerTextSender;

class Conductor : public PeerConnectionClientObserver, public std::enable_shared_from_this<Conductor> {
public:
    Conductor(std::shared_ptr<CPeerThreadQueue> queue, PeerConnectionClient* client, IPeerTextSender& sender);
    ~Conductor() override;
    Conductor(const Conductor&) = delete;
    Conductor& operator=(const Conductor&) = delete;

    void SetClientIndex(int16_t client) { m_client = client; }
    int16_t GetClientIndex() const { return m_client; }
    /** "stun:" and the host name, or empty for no ICE server. */
    void SetIceServerAddress(std::string address) { m_iceServerAddress = std::move(address); }
    const std::string& GetIceServerAddress() const { return m_iceServerAddress; }

    /** The handler of PEER_THREAD_MESSAGE; the message's payload is freed after use. */
    void HandleThreadMessage(uint32_t wParam, PeerThreadMessage& message);
    /** One signalling text of the browser (peer ID 0). */
    void HandlePeerMessage(int peerId, const std::string& text);
    /** Queues a text for the browser through the thread's queue. */
    void QueueMessageToPeer(const std::string& text);
    /** Releases the peer connection: peer ID -1, loopback off; the audio module stays. */
    void ClosePeerConnection();
    /**
     * Releases the peer connection for good, at the thread's stop: texts handled later are read
     * (and refusals logged) but open no connection, so that a stop never waits on a new one.
     */
    void Close();
    /** How long a connection's end waits for the media library's queued operations. */
    static constexpr uint32_t kCloseWaitMs = 10000;

    int GetPeerId() const { return m_peerId; }
    bool IsLoopback() const { return m_loopback; }
    bool HasPeerConnection() const { return m_media != nullptr; }
    /** ICE of the current connection is connected (read from any thread). */
    bool IsConnected() const { return m_connected.load(std::memory_order_acquire); }
    /** How many peer connections were started (read from any thread). */
    uint32_t GetConnectionCount() const { return m_connectionCount.load(std::memory_order_acquire); }
    std::shared_ptr<FakeAudioCaptureModule> GetAudioDeviceModule() const { return m_audioDeviceModule; }

    // PeerConnectionClientObserver (never raised while the signalling client is not connected).
    void OnSignedIn() override;
    void OnDisconnected() override;
    void OnPeerConnected(int id, const std::string& name) override;
    void OnPeerDisconnected(int id) override;
    void OnMessageFromPeer(int peerId, const std::string& message) override;
    void OnMessageSent(int err) override;
    void OnServerConnectionFailure() override;

private:
    friend struct ConductorMedia;
    struct Media;

    bool StartPeerConnection();
    bool CreatePeerConnection(bool dtls);
    /** The send branch with the offer's Opus payload type; once per connection. */
    void AddLocalTracks(int opusPayloadType);
    bool StartLoopbackConnection();
    void SendNextMessage();
    void HandleSessionDescription(const std::string& type, const std::string& sdp, const std::string& text);
    void HandleCandidate(const std::string& mid, int mlineIndex, const std::string& candidate, const std::string& text);
    /** Lines the browser's texts cause: at most kLogBurst every 10 s each kind, so that no page floods the log. */
    bool AllowRefusalLog();
    bool AllowReceivedLog();

    // Pipeline events, on this thread.
    void OnIceCandidate(uint64_t generation, bool partner, unsigned mlineIndex, const std::string& candidate);
    void OnDescriptionCreated(uint64_t generation, bool partner, std::shared_ptr<void> description);
    void OnCreateFailure(uint64_t generation, const std::string& error);
    void OnIceConnectionState(uint64_t generation, int state);

    std::shared_ptr<CPeerThreadQueue> m_queue;
    PeerConnectionClient* m_signallingClient;
    IPeerTextSender& m_sender;
    int16_t m_client = -1;
    std::string m_iceServerAddress;
    int m_peerId = -1;
    bool m_loopback = false;
    bool m_closed = false;
    std::unique_ptr<Media> m_media;
    uint64_t m_generation = 0;
    std::deque<std::unique_ptr<std::string>> m_outgoing;
    std::deque<std::unique_ptr<std::string>> m_incoming;
    std::string m_serverName;
    std::shared_ptr<FakeAudioCaptureModule> m_audioDeviceModule;
    std::atomic<bool> m_connected{false};
    std::atomic<uint32_t> m_connectionCount{0};
    static constexpr uint32_t kLogBurst = 32;
    CLogRate m_refusalLog{CLogRate::kDefaultIntervalMs, kLogBurst};
    CLogRate m_receivedLog{CLogRate::kDefaultIntervalMs, kLogBurst};
};

/** Initialises the media library once per process. */
void EnsureMediaLibrary();

/**
 * The addresses ICE gathers host candidates on, for connections started later; empty (the
 * default): every interface the ICE library takes (it passes over loopback and veth interfaces).
 */
void SetIceLocalAddresses(std::vector<std::string> addresses);

/**
 * Readies a webrtcbin's ICE agent (a GstElement*) before it gathers: no UPnP port mapping, and
 * host candidates only on the configured addresses.
 */
void ConfigureIceAgent(void* webrtcbin);
