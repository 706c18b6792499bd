/*
 * Gives the service seams their entry points into the SIP, WebSocket and video threads, as two
 * tables of captureless lambdas.
 */
#include "hallisto/media/mediaseams.h"

#include "hallisto/core/serviceseams.h"
#include "hallisto/media/kurentothread.h"
#include "hallisto/media/repro.h"
#include "hallisto/media/sipconnectionthread.h"
#include "hallisto/media/websocketthread.h"

void RegisterMediaSeams()
{
    // Static because the setters receive its address, which stays valid after this function
    // returns.
    static const SipSeam sip{
        [] { GetSipConnectionThread().RequestRestart(); },
        [](int client) { return RemoveSipClient(client); },
        [] { return GetRepro().CopyCurrentTable(); },
    };
    static const MediaSeam media{
        [] { GetWebSocketThread().RequestRestart(); },
        [] { GetKurentoThread().RequestRestart(); },
    };
    SetSipSeam(&sip);
    SetMediaSeam(&media);
}
