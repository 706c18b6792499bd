#include "libraries/rudp/executiv.h"

#include "platform/clock.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

// The recursive lock is kept by hand (owner and count under a mutex) so that an event wait can give
// up every level at once and take them back afterwards, which std::recursive_mutex cannot.
struct ExecutiveState {
    std::mutex mutex;
    std::condition_variable lockFree;
    std::condition_variable event;
    std::thread::id owner;
    uint32_t count = 0;
    uint64_t pulses = 0;
};

ExecutiveState& State()
{
    static ExecutiveState state;
    return state;
}

} // namespace

void Executive_Enter()
{
    ExecutiveState& s = State();
    std::unique_lock<std::mutex> guard(s.mutex);
    const std::thread::id me = std::this_thread::get_id();
    if (s.count > 0 && s.owner == me) {
        ++s.count;
        return;
    }
    s.lockFree.wait(guard, [&] { return s.count == 0; });
    s.owner = me;
    s.count = 1;
}

void Executive_Leave()
{
    ExecutiveState& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    if (s.count == 0 || s.owner != std::this_thread::get_id())
        return;
    if (--s.count == 0) {
        s.owner = std::thread::id();
        s.lockFree.notify_one();
    }
}

bool Wait_Event(uint32_t ticks)
{
    ExecutiveState& s = State();
    std::unique_lock<std::mutex> guard(s.mutex);
    const std::thread::id me = std::this_thread::get_id();
    const uint32_t held = (s.count > 0 && s.owner == me) ? s.count : 0;
    if (held > 0) {
        s.count = 0;
        s.owner = std::thread::id();
        s.lockFree.notify_one();
    }
    const uint64_t seen = s.pulses;
    const bool pulsed = s.event.wait_for(guard, std::chrono::milliseconds(uint64_t(ticks) * RUDP_MS_PER_TICK),
                                         [&] { return s.pulses != seen; });
    if (held > 0) {
        s.lockFree.wait(guard, [&] { return s.count == 0; });
        s.owner = me;
        s.count = held;
    }
    return !pulsed;
}

void Pulse_Event()
{
    ExecutiveState& s = State();
    std::lock_guard<std::mutex> guard(s.mutex);
    ++s.pulses;
    s.event.notify_all();
}

uint32_t rudp_ticks()
{
    // Taken from the 64-bit clock so that the count wraps only modulo 2^32 ticks.
    return uint32_t(MonotonicMs64() / RUDP_MS_PER_TICK);
}
