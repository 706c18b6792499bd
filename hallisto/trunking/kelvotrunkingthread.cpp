#include "hallisto/trunking/kelvotrunkingthread.h"

#include <atomic>

namespace {
std::atomic<CKelvoTrunkingThread*> g_trunkingThread{nullptr};
}

CKelvoTrunkingThread::CKelvoTrunkingThread() : CPlaceholderThread("Kelvo Trunking", "Kelvo Trunking") {}

void StartKelvoTrunkingThread()
{
    auto* thread = new CKelvoTrunkingThread();
    SetKelvoTrunkingThread(thread);
    thread->Start();
}

CKelvoTrunkingThread* GetKelvoTrunkingThread()
{
    return g_trunkingThread.load(std::memory_order_acquire);
}

void SetKelvoTrunkingThread(CKelvoTrunkingThread* thread)
{
    g_trunkingThread.store(thread, std::memory_order_release);
}
