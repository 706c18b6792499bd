/*
 * Sends a peer's signalling text over its client's WebSocket connection, through one shared
 * stateless sender built on first use.
 */
#include "hallisto/media/webrtc/peertextsender.h"

#include "hallisto/core/clients/clientport.h"
#include "hallisto/media/websocketthread.h"

namespace {

class CWebSocketPeerTextSender : public IPeerTextSender {
public:
    bool SendTextToPeer(int16_t client, const std::string& text) override
    {
        const CClientPort* port = GetClientPort(client);
        if (!port || !port->IsLoggedIn())
            return false;
        CWebSocketThread& server = GetWebSocketThread();
        const WebSocketHandle handle = server.GetClientConnection(client);
        if (handle.expired())
            return false;
        // True says only that the text was handed to Send; whether it reached the browser is not
        // known here.
        server.Send(handle, text.data(), text.size());
        return true;
    }
};

} // namespace

IPeerTextSender& GetWebSocketPeerTextSender()
{
    static CWebSocketPeerTextSender sender;
    return sender;
}
