#pragma once
// A signalling client for a separate HTTP/1.0 signalling server with hanging-get delivery: it
// signs in under a name, learns the other peers, receives their messages over a long poll and
// reports them to its observer. Every browser peer holds one, but browsers signal over the
// WebSocket server: nothing connects it, and it stays in state 0 unless a caller connects it.

#include <cstdint>
#include <map>
#include <string>

/** What the client reports; the conductor implements it. */
class PeerConnectionClientObserver {
public:
    virtual void OnSignedIn() = 0;
    virtual void OnDisconnected() = 0;
    virtual void OnPeerConnected(int id, const std::string& name) = 0;
    virtual void OnPeerDisconnected(int id) = 0;
    virtual void OnMessageFromPeer(int peerId, const std::string& message) = 0;
    virtual void OnMessageSent(int err) = 0;
    virtual void OnServerConnectionFailure() = 0;

protected:
    virtual ~PeerConnectionClientObserver() = default;
};

class PeerConnectionClient {
public:
    enum State : int { NOT_CONNECTED = 0, RESOLVING = 1, SIGNING_IN = 2, CONNECTED = 3, SIGNING_OUT_WAITING = 4, SIGNING_OUT = 5 };

    PeerConnectionClient();
    ~PeerConnectionClient();
    PeerConnectionClient(const PeerConnectionClient&) = delete;
    PeerConnectionClient& operator=(const PeerConnectionClient&) = delete;

    void RegisterObserver(PeerConnectionClientObserver* observer) { m_observer = observer; }
    int id() const { return m_ownId; }
    bool is_connected() const { return m_ownId != -1; }
    int GetState() const { return m_state; }
    const std::map<int, std::string>& peers() const { return m_peers; }

    /** Signs in to the server (IPv4 dotted address) under the name; false on an immediate failure. */
    bool Connect(const std::string& server, uint16_t port, const std::string& clientName);
    /** True at once in states 0 and 5; otherwise starts the sign-out. */
    bool SendSignOut();
    /** True only while connected and the control connection is busy. */
    bool IsSending() const;
    /**
     * Serves the sockets for up to timeoutMs (the caller's thread drives the client): connects,
     * writes pending requests, reads responses, reconnects the long poll.
     */
    void ProcessSockets(int timeoutMs);

private:
    struct Connection {
        int fd = -1;
        bool connecting = false;
        std::string outgoing;
        std::string incoming;
    };

    bool ConnectSocket(Connection& connection, const std::string& request);
    void CloseSocket(Connection& connection);
    void Close();
    void DoConnect();
    void SignOutNow();
    /** Reads what arrived; true when the response is complete (headers and body). */
    bool ReadIntoBuffer(Connection& connection, std::string& buffer, size_t& contentLength);
    void OnConnect(Connection& connection);
    void OnRead(Connection& connection);
    void OnHangingGetRead();
    void OnControlRead();
    void OnClose(Connection& connection, int error);
    /** The close of a connection that ended with its response, once the response is handled. */
    void FinishPendingClose();
    static int GetResponseStatus(const std::string& response);
    static bool ParseServerResponse(const std::string& response, size_t contentLength, int& peerId, size_t& eoh);
    static bool ParseEntry(const std::string& entry, std::string& name, int& id, bool& connected);
    static bool GetHeaderValue(const std::string& data, size_t eoh, const char* header, std::string& value);

    PeerConnectionClientObserver* m_observer = nullptr;
    std::string m_serverAddress;
    uint16_t m_serverPort = 0;
    Connection m_control;
    Connection m_hangingGet;
    std::string m_onConnectData;
    std::string m_controlData;
    std::string m_notificationData;
    std::string m_clientName;
    std::map<int, std::string> m_peers;
    int m_state = NOT_CONNECTED;
    int m_ownId = -1;
    uint64_t m_retryAtMs = 0;
    Connection* m_pendingClose = nullptr;
};
