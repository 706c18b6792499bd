#include "hallisto/media/sip/mediaseams.h"

#include "hallisto/core/serviceseams.h"
#include "hallisto/media/video/kurentothread.h"
#include "hallisto/media/sip/repro.h"
#include "hallisto/media/sip/sipconnectionthread.h"
#include "hallisto/media/websocketthread.h"

void RegisterMediaSeams()
{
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
