/*
 * Creates the one video application thread on first call, thread-safely.
 */
#include "hallisto/media/kurentothread.h"

CKurentoThread::CKurentoThread() : CPlaceholderThread("Kurento Server", "Kurento Server") {}

CKurentoThread& GetKurentoThread()
{
    static CKurentoThread thread;
    return thread;
}
