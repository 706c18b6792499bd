#pragma once
// The WebSocket signalling server of browser clients, one process-wide object that the
// application thread starts and stops with the service threads. It runs up to two endpoints, a
// plain one on IP_PORT_FOR_WEB_SERVER_WS and a TLS one on IP_PORT_FOR_WEB_SERVER_WSS, each with
// its own I/O loop on a run thread of its own, while the web server is configured. A browser opens
// its connection with "Authorization=" and the session token of its web control-panel login; the
// connection is then bound to the client's slot, its text frames go to the client's peer thread
// and the peer thread's texts go back on it. Other connections stay unbound, their texts dropped,
// until the endpoint closes them (kWebSocketUnboundCloseMs). Every connection holds a share of the
// process's connection budget. A restart request (a new certificate) or new ports close every
// connection and rebuild both endpoints. The thread body turns through 0 start, 1 running, 2 stop, 3 idle and 4 exit.

#include "common/lograte.h"
#include "common/thread.h"
#include "hallisto/media/websocket/websocketendpoint.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

class CWebSocketThread : public CThread, private IWebSocketEvents {
public:
    enum ServerState : int { STATE_START = 0, STATE_RUNNING = 1, STATE_STOP = 2, STATE_IDLE = 3, STATE_EXIT = 4 };

    /** What the table knows of an opened connection. */
    struct ConnectionData {
        int16_t client = -1;    // the bound client; -1 when the token named none
        bool tls = false;       // which endpoint the connection belongs to
        int16_t session = -1;   // the login session that bound it: its index and creation count
        uint64_t creation = 0;  // texts pass only while that same session is live
        uint64_t opened = 0;    // order of opening, for ending a session's oldest connection
        /** Its share of the connection budget, settled with the session while bound. */
        std::weak_ptr<IWebSocketShare> share;
    };

    /** A browser panel holds one connection; many panels may share an address behind a router. */
    static constexpr int kConnectionsPerAddress = 256;
    /**
     * Connections one login session binds at once, settled with it (no newcomer ends them while it
     * lives; "web:" and the session's identity). A further one ends the session's oldest (1008):
     * a reloaded page opens its new connection while the old one may linger unseen, and the newest
     * is the one the page uses, so refusing it would lock the user out behind a dead connection.
     */
    static constexpr int kConnectionsPerSession = 4;

    CWebSocketThread();
    ~CWebSocketThread() override;

    /** Stops both endpoints and starts them again on the next turns (a plain flag write). */
    void RequestRestart()
    {
        m_restartRequested.store(true, std::memory_order_release);
        Wake();
    }
    bool IsRestartRequested() const { return m_restartRequested.load(std::memory_order_acquire); }

    /**
     * One text frame on the connection, through the endpoint it belongs to; called on peer
     * threads. A handle without a record, or a send the library refuses, is logged and dropped.
     */
    void Send(const WebSocketHandle& handle, const void* data, size_t length);
    /** The handle's record; raises std::invalid_argument "No data avaliable for session" without one. */
    ConnectionData GetConnectionData(const WebSocketHandle& handle) const;
    /** Binds the connection to the client's slot, replacing an earlier binding. */
    void BindClientConnection(int16_t client, const WebSocketHandle& handle);
    /** The client's bound connection while the session that bound it is live; empty otherwise. */
    WebSocketHandle GetClientConnection(int16_t client) const;
    /**
     * A login session ended: its connections are unbound and closed (1008), so that nothing of it
     * reaches the client's next login. Called on the thread that ends the session.
     */
    void EndSession(int16_t session, uint64_t creation);
    /** Enters (replacing) or erases a connection's record, as the open and close handlers do. */
    void SetConnectionData(const WebSocketHandle& handle, const ConnectionData& data);
    void EraseConnectionData(const WebSocketHandle& handle);

protected:
    void Thread() override;

private:
    /** The configured ports as the running endpoints were started on. */
    struct Ports {
        bool webServer = false;
        uint16_t ws = 0;
        uint16_t wss = 0;
        bool operator==(const Ports&) const = default;
    };

    ServerState Turn(ServerState state);
    void LogTurnFailure(const char* what);
    Ports ConfiguredPorts() const;
    ServerState TurnIdle();
    ServerState TurnStart();
    ServerState TurnStop();
    /** Builds, listens and runs one endpoint; raises WebSocketError. */
    void StartEndpoint(bool tls, uint16_t port);
    /** The files of the TLS endpoint are there and the cipher list is built; logs the first failure. */
    bool CanServeTls();
    std::shared_ptr<CWebSocketEndpoint> Endpoint(bool tls) const;
    size_t ConnectionCount() const;
    /**
     * With the newly bound `data` entered, a session beyond kConnectionsPerSession gives up its
     * oldest connection: unbound and unsettled here, closed by the caller outside the lock. Holds m_lock.
     */
    void UnbindOldestBeyondBound(const ConnectionData& data, std::vector<std::pair<WebSocketHandle, bool>>& replaced);
    /** Clears the client's binding when it still names this connection. */
    void UnbindClientConnection(int16_t client, const WebSocketHandle& handle);

    // The library's events, on the endpoints' run threads.
    std::shared_ptr<IWebSocketShare> OnAccept(const std::string& remoteAddress, std::function<void()> end) override;
    void OnHttp(const WebSocketHandle& handle) override;
    bool OnOpen(bool tls, const WebSocketHandle& handle, const WebSocketRequest& request,
                const std::shared_ptr<IWebSocketShare>& share) override;
    void OnMessage(const WebSocketHandle& handle, const std::string& payload, int opcode) override;
    void OnClose(const WebSocketHandle& handle, const WebSocketEnding& ending) override;
    void OnFail(bool tls, const WebSocketHandle& handle, const WebSocketEnding& ending) override;
    ssl_ctx_st* CreateTlsContext() override;
    void OnOutputOverflow(const WebSocketHandle& handle, bool stalled) override;
    void OnLibraryLog(bool errorLog, const std::string& line) override;
    void OnHandlerFailure(const WebSocketHandle& handle, const std::string& what) override;
    /** Lines about connections, which anyone who reaches the ports causes: kLogBurst every 10 s. */
    bool AllowConnectionLog();
    /** The client a request's token binds to, with its session; client -1 (and a log line, never the token) when none. */
    ConnectionData AdmitRequest(const WebSocketRequest& request);
    /** True while the record's session is live (the caller holds m_lock or has a copy). */
    static bool IsSessionLive(const ConnectionData& data);
    /** Closes the connections with the code, each on its endpoint; a failure is logged, held back. */
    void CloseConnections(const std::vector<std::pair<WebSocketHandle, bool>>& connections, uint16_t code,
                          const std::string& reason);

    // Guards the endpoint pointers, the table and every client's bound connection; never held
    // across a call into the library.
    mutable std::mutex m_lock;
    std::shared_ptr<CWebSocketEndpoint> m_tlsEndpoint;
    std::shared_ptr<CWebSocketEndpoint> m_plainEndpoint;
    std::map<WebSocketHandle, ConnectionData, std::owner_less<WebSocketHandle>> m_connections;
    uint64_t m_opened = 0;
    std::atomic<bool> m_restartRequested{false};
    std::string m_certificateFolder;  // the thread body's, for the length of one run
    Ports m_runningPorts;             // the thread body's
    static constexpr uint32_t kLogBurst = 64;
    CLogRate m_connectionLog{CLogRate::kDefaultIntervalMs, kLogBurst};
    CLogRate m_libraryLog{CLogRate::kDefaultIntervalMs, kLogBurst};
    CLogRate m_failureLog;
};

CWebSocketThread& GetWebSocketThread();
