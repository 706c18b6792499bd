#include "hallisto/trunking/delectrunkingthread.h"

#include "common/debuglog.h"

#include <atomic>

namespace {
std::atomic<CDelecTrunkingThread*> g_delecThread{nullptr};
}

CDelecTrunkingThread::CDelecTrunkingThread() : CPlaceholderThread("Delec Trunking") {}

CDelecTrunkingThread* GetDelecTrunkingThread()
{
    return g_delecThread.load(std::memory_order_acquire);
}

void SetDelecTrunkingThread(CDelecTrunkingThread* thread)
{
    g_delecThread.store(thread, std::memory_order_release);
}

bool HasDelecConnection(int)
{
    // No client has a Delec connection until the Delec trunk is built.
    return false;
}

void SetDelecCrosspoint(int client, int type, int labelId)
{
    DebugPrint("[Delec] Crosspoint type %d from client %d to label %d not sent (placeholder: the Delec trunk is not built yet)",
               type, client, labelId);
}
