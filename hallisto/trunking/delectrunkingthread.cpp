#include "hallisto/trunking/delectrunkingthread.h"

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
