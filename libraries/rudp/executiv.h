#pragma once
// The bottom of the reliable-UDP library: its one recursive lock, its wake-up event and its clock
// of 2 ms ticks. Every link, the link table and the socket slots are guarded by this one lock.

#include <cstdint>

/** Milliseconds per tick of the library's clock. */
constexpr uint32_t RUDP_MS_PER_TICK = 2;

/** Enters the library lock; recursive for the owning thread. */
void Executive_Enter();
/** Leaves one level of the library lock; a thread that does not own it changes nothing. */
void Executive_Leave();

/**
 * Waits on the wake-up event for at most `ticks` ticks; true when the wait timed out. A caller that
 * holds the lock gives up all its levels while it waits and holds them again on return, so that the
 * thread which pulses the event can take the lock.
 */
bool Wait_Event(uint32_t ticks);

/** Wakes a thread waiting on the event, if any; nothing is remembered otherwise. */
void Pulse_Event();

/** Ticks of 2 ms since an arbitrary start, wrapping modulo 2^32; runs on the process clock. */
uint32_t rudp_ticks();

/** Holds the library lock for a scope. */
class Executive_Lock {
public:
    Executive_Lock() { Executive_Enter(); }
    ~Executive_Lock() { Executive_Leave(); }
    Executive_Lock(const Executive_Lock&) = delete;
    Executive_Lock& operator=(const Executive_Lock&) = delete;
};
