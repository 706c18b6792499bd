/*
 * Fills the core's two seams with small functions that look up the SIP and media services when
 * called, not at registration.
 */
#include "hallisto/media/sip/mediaseams.h"

#include "hallisto/core/serviceseams.h"
#include "hallisto/media/video/kurentothread.h"
#include "hallisto/media/sip/repro.h"
#include "hallisto/media/sip/sipconnectionthread.h"
#include "hallisto/media/websocketthread.h"

void RegisterMediaSeams()
{
    // The core is handed addresses, so both seams are static and outlive this call.
    static const SipSeam sip{
        [] { GetSipConnectionThread().RequestRestart(); },
        [](int client) { return RemoveSipClient(client); },
        [] { return GetRepro().CopyCurrentTable(); },
    };
    static const MediaSeam media{
        [] { GetWebSocketThread().RequestRestart(); },
        [] { GetKurentoThread().RequestRestart(); },
        [](int16_t session, uint64_t creation) { GetWebSocketThread().EndSession(session, creation); },
    };
    SetSipSeam(&sip);
    SetMediaSeam(&media);
}
