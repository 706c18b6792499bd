#include "hallisto/media/websocketthread.h"

CWebSocketThread::CWebSocketThread() : CPlaceholderThread("Web Socket", "Web Socket") {}

CWebSocketThread& GetWebSocketThread()
{
    static CWebSocketThread thread;
    return thread;
}
