#include "hallisto/trunking/kelvotrunkingthread.h"

#include "common/debuglog.h"

#include <atomic>

namespace {
std::atomic<CKelvoTrunkingThread*> g_trunkingThread{nullptr};
}

CKelvoTrunkingThread::CKelvoTrunkingThread() : CPlaceholderThread("Kelvo Trunking", "Kelvo Trunking") {}

void CKelvoTrunkingThread::SetRemoteCrosspoint(int client, int type, int labelId)
{
    DebugPrint("[-]: Trunk crosspoint type %d from client %d to label %d not sent (placeholder: trunking is not built yet)",
               type, client, labelId);
}

void CKelvoTrunkingThread::SendDialRequest(int client, int labelId, const char* sequence)
{
    DebugPrint("[-]: Dial request from client %d to label %d (%s) not sent (placeholder: trunking is not built yet)", client,
               labelId, sequence ? sequence : "disconnect");
}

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
