#include "hallisto/core/placeholders.h"

#include "common/debuglog.h"

#include <atomic>

namespace {

/** Prints a placeholder's line the first time the flag is seen clear. */
void PrintOnce(std::atomic<bool>& printed, const char* text)
{
    if (!printed.exchange(true))
        DebugPrint("%s", text);
}

} // namespace

bool OpenFailoverConnection(uint32_t, uint32_t, uint16_t)
{
    static std::atomic<bool> printed{false};
    PrintOnce(printed, "[Failover]: No connection to the secondary server (placeholder: the failover link is not built yet)");
    return false;
}
