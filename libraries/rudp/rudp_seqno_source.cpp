#include "libraries/rudp/rudp_seqno_source.h"

#include <atomic>
#include <random>

namespace {

std::atomic<RUDP_Seqno_Source> g_source{nullptr};

uint16_t RandomSeqno()
{
    // Only the task thread and link owners call this, always under the library lock.
    static std::minstd_rand generator{std::random_device{}()};
    return uint16_t(std::uniform_int_distribution<uint32_t>(0, 32767)(generator));
}

} // namespace

uint16_t Initial_Seqno()
{
    if (RUDP_Seqno_Source source = g_source.load(std::memory_order_acquire))
        return source();
    return RandomSeqno();
}

void Set_Initial_Seqno_Source(RUDP_Seqno_Source source)
{
    g_source.store(source, std::memory_order_release);
}
