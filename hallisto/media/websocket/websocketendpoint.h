#pragma once
// One WebSocket server endpoint, plain or TLS, with its own I/O service. The library behind it
// stays inside this folder's sources, which build as C++17 (its headers do not build as C++20);
// this header uses the standard library only, so the server's C++20 code includes it. The
// endpoint calls its events on the thread that runs its I/O loop.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

struct ssl_ctx_st;

/** The library's weak reference to one connection; it orders by the connection (std::owner_less). */
using WebSocketHandle = std::weak_ptr<void>;

/** An error the WebSocket library raised; what() is its message. */
class WebSocketError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/** Text frames carry signalling; larger ones close the connection with 1009. */
constexpr size_t kWebSocketMaxMessageBytes = 64 * 1024;
constexpr uint16_t kWebSocketCloseGoingAway = 1001;
constexpr uint16_t kWebSocketCloseTooBig = 1009;
constexpr uint16_t kWebSocketClosePolicy = 1008;
constexpr uint16_t kWebSocketCloseInternalError = 1011;
constexpr int kWebSocketOpcodeText = 1;
/** A connection that its opening request did not bind is closed this long after it opened. */
constexpr long kWebSocketUnboundCloseMs = 5000;
/**
 * What one connection may make the server hold in messages (its queued output, pongs included,
 * and the message it is receiving); a send or a ping beyond it closes the connection (1008).
 */
constexpr size_t kWebSocketMaxHeldBytes = 512 * 1024;
/** What each message is counted at beside its payload (the message object, its header, the queue's slot). */
constexpr size_t kWebSocketMessageChargeBytes = 256;
/** A connection whose queued output has not moved for this long is ended: its peer stopped reading. */
constexpr long kWebSocketOutputStallMs = 15000;

/** What the opening request asked for; the resource with its query. */
struct WebSocketRequest {
    std::string resource;
    std::string host;
    uint16_t port = 0;
    /** The peer's address as the connection budget names it. */
    std::string remoteAddress;
};

/** A connection that closed or failed, as the library saw it. */
struct WebSocketEnding {
    int state = 0;
    uint16_t localCloseCode = 0;
    std::string localCloseReason;
    uint16_t remoteCloseCode = 0;
    std::string remoteCloseReason;
    int errorValue = 0;
    std::string errorMessage;
};

/** A connection's share of the connection budget, held by the connection from its accept to its end. */
class IWebSocketShare {
public:
    virtual ~IWebSocketShare() = default;
    /**
     * The connection is bound to a live login session of the credential: no newcomer ends it,
     * unless the credential holds `bound` such connections already, or its payer its share of
     * the settled connections (it stays anonymous). True when settled.
     */
    virtual bool Settle(const std::string& credential, int bound, const std::string& payer) = 0;
    /** Its binding ended: the connection is anonymous again. */
    virtual void Unsettle() = 0;
};

class IWebSocketEvents {
public:
    virtual ~IWebSocketEvents() = default;
    /**
     * A TCP connection accepted from the address (its text as the connection budget names it):
     * its share of the budget, which the connection holds until it ends, however it ends (a plain
     * HTTP request included); null refuses it, and it is closed at once. `end` ends the connection
     * on its endpoint's loop; it may be called on any thread, also once the connection has gone.
     */
    virtual std::shared_ptr<IWebSocketShare> OnAccept(const std::string& remoteAddress, std::function<void()> end) = 0;
    virtual void OnHttp(const WebSocketHandle& handle) = 0;
    /**
     * True when the request bound the connection (settling its share, which may be null); an
     * unbound one is closed after kWebSocketUnboundCloseMs.
     */
    virtual bool OnOpen(bool tls, const WebSocketHandle& handle, const WebSocketRequest& request,
                        const std::shared_ptr<IWebSocketShare>& share) = 0;
    virtual void OnMessage(const WebSocketHandle& handle, const std::string& payload, int opcode) = 0;
    virtual void OnClose(const WebSocketHandle& handle, const WebSocketEnding& ending) = 0;
    virtual void OnFail(bool tls, const WebSocketHandle& handle, const WebSocketEnding& ending) = 0;
    /**
     * The server context that every connection of a new TLS endpoint shares (the caller gives up
     * ownership); asked once, when the endpoint is built. Null: the connections get a context
     * without certificate, and their handshakes fail.
     */
    virtual ssl_ctx_st* CreateTlsContext() = 0;
    /** The connection held more than kWebSocketMaxHeldBytes, or its output stalled: it is being ended. */
    virtual void OnOutputOverflow(const WebSocketHandle& handle, bool stalled) = 0;
    /** A line of the library's own logs, the request's query already left out. */
    virtual void OnLibraryLog(bool errorLog, const std::string& line) = 0;
    /** An event raised; the connection it was about (maybe empty) is closed, the endpoint goes on. */
    virtual void OnHandlerFailure(const WebSocketHandle& handle, const std::string& what) = 0;
};

class CWebSocketEndpoint {
public:
    /** Builds the endpoint with its I/O service, logs and handlers; raises WebSocketError. */
    CWebSocketEndpoint(bool tls, IWebSocketEvents& events);
    ~CWebSocketEndpoint();
    CWebSocketEndpoint(const CWebSocketEndpoint&) = delete;
    CWebSocketEndpoint& operator=(const CWebSocketEndpoint&) = delete;

    bool IsTls() const { return m_tls; }
    /**
     * Listens on the IPv6 wildcard, dual stack (the IPv4 wildcard where IPv6 is off), and starts
     * accepting; raises WebSocketError.
     */
    void Listen(uint16_t port);
    bool IsListening() const;
    void StopListening();
    /** Runs the I/O loop until it is stopped; raises what the loop raised. */
    void Run();
    bool IsIoStopped() const;
    void StopIo();

    /**
     * Any thread: the close or the text goes to the endpoint's loop, in the order asked for, and the
     * library's own refusal there (a connection already closing) is dropped. Raise WebSocketError
     * for a handle whose connection has gone, an endpoint that is going, and a text the connection
     * may not hold (kWebSocketMaxHeldBytes), which closes it.
     */
    void Close(const WebSocketHandle& handle, uint16_t code, const std::string& reason);
    void SendText(const WebSocketHandle& handle, const void* data, size_t length);

    /** A number that names the connection in log lines; 0 once it has gone. */
    static unsigned long long HandleNumber(const WebSocketHandle& handle);

    struct Impl;

private:
    bool m_tls;
    std::unique_ptr<Impl> m_impl;
};
