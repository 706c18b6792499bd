#include "hallisto/trunking/kelvotelephoneinterfacethread.h"

#include <atomic>

namespace {
std::atomic<CKelvoTelephoneInterfaceThread*> g_telephoneInterfaceThread{nullptr};
}

CKelvoTelephoneInterfaceThread::CKelvoTelephoneInterfaceThread(const char* description)
    : CPlaceholderThread("Kelvo Telephone Interface", description)
{
}

CKelvoTelephoneInterfaceThread* GetKelvoTelephoneInterfaceThread()
{
    return g_telephoneInterfaceThread.load(std::memory_order_acquire);
}

void SetKelvoTelephoneInterfaceThread(CKelvoTelephoneInterfaceThread* thread)
{
    g_telephoneInterfaceThread.store(thread, std::memory_order_release);
}
