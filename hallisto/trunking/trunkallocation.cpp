/*
 * Hands out the installed component or, while none is installed, a built-in one; an installed
 * object is only pointed to, so it must outlive its use.
 */
#include "hallisto/trunking/trunkallocation.h"

#include "hallisto/trunking/kelvotrunkallocation.h"

#include <atomic>

namespace {

std::atomic<ITrunkAllocation*> g_installed{nullptr};

} // namespace

ITrunkAllocation& GetTrunkAllocation()
{
    static CKelvoTrunkAllocation allocation;
    ITrunkAllocation* installed = g_installed.load(std::memory_order_acquire);
    return installed ? *installed : allocation;
}

void SetTrunkAllocation(ITrunkAllocation* allocation)
{
    g_installed.store(allocation, std::memory_order_release);
}
