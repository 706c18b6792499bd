/*
 * Builds the TLS endpoint: the shared server plus one OpenSSL context, made at construction and
 * handed to every connection through the TLS init handler.
 */
#include "hallisto/media/websocket/websocketendpointserver.h"

#include <openssl/ssl.h>
#include <websocketpp/config/asio.hpp>

namespace websocketendpoint {

namespace {

using TlsContextPtr = websocketpp::lib::shared_ptr<boost::asio::ssl::context>;

class TlsEndpoint final : public Endpoint<websocketpp::config::asio_tls> {
public:
    // The base is built first, then m_context; the handler reads the member only when a connection
    // starts, after Listen.
    explicit TlsEndpoint(IWebSocketEvents& events) : Endpoint(true, events), m_context(BuildContext(events))
    {
        // Every connection shares the endpoint's context: a connection costs no file reads or parses.
        m_server.set_tls_init_handler([this](connection_hdl) { return m_context; });
    }

private:
    static TlsContextPtr BuildContext(IWebSocketEvents& events)
    {
        ssl_ctx_st* native = events.CreateTlsContext();
        if (!native) {
            native = SSL_CTX_new(TLS_server_method());
            if (!native)
                throw WebSocketError("no TLS context");
        }
        // Applies to the caller's context as well as to the fallback: a peer that offers at most
        // TLS 1.1 fails its handshake.
        SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION);
        SSL_CTX_set_options(native, SSL_OP_NO_SSLv2 | SSL_OP_NO_SSLv3 | SSL_OP_NO_COMPRESSION);
        // The asio context takes ownership of the native one and frees it.
        return websocketpp::lib::make_shared<boost::asio::ssl::context>(native);
    }

    TlsContextPtr m_context;
};

} // namespace

std::unique_ptr<CWebSocketEndpoint::Impl> MakeTls(IWebSocketEvents& events)
{
    try {
        return std::make_unique<TlsEndpoint>(events);
    } catch (const websocketpp::exception& error) {
        // BuildContext's own WebSocketError is no websocketpp::exception and passes through
        // unchanged.
        throw WebSocketError(error.what());
    }
}

} // namespace websocketendpoint
