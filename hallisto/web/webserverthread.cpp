#include "hallisto/web/webserverthread.h"

CWebServerThread::CWebServerThread() : CPlaceholderThread("Web Server", "Web Server") {}

CWebServerThread& GetWebServerThread()
{
    static CWebServerThread thread;
    return thread;
}
