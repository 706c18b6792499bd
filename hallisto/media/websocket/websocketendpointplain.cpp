/*
 * Builds the endpoint for plain connections and turns the library's exceptions into
 * WebSocketError, which callers can catch without its headers.
 */
#include "hallisto/media/websocket/websocketendpointserver.h"

namespace websocketendpoint {

std::unique_ptr<CWebSocketEndpoint::Impl> MakePlain(IWebSocketEvents& events)
{
    try {
        return std::make_unique<Endpoint<websocketpp::config::asio>>(false, events);
    } catch (const websocketpp::exception& error) {
        throw WebSocketError(error.what());
    }
}

} // namespace websocketendpoint
