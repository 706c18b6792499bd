/*
 * Builds the process-wide connection thread object on first use and returns it.
 */
#include "hallisto/media/sipconnectionthread.h"

CSipConnectionThread::CSipConnectionThread() : CPlaceholderThread("SIP Server", "SIP Server") {}

CSipConnectionThread& GetSipConnectionThread()
{
    static CSipConnectionThread thread;
    return thread;
}
