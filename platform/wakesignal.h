#pragma once
// Wakes a thread that waits on its socket: other threads signal it when they hand it work, so it
// reacts at once instead of at the end of its polling period.

#include "platform/socket.h"

#include <atomic>
#include <cstdint>

class CWakeSignal {
public:
    CWakeSignal();
    ~CWakeSignal();
    CWakeSignal(const CWakeSignal&) = delete;
    CWakeSignal& operator=(const CWakeSignal&) = delete;

    /**
     * Announces that the owner is about to wait. The owner arms, then looks for work once more,
     * and only then waits, so that a signal given in between is never lost.
     */
    void Arm();
    /** Withdraws the announcement when work turned up after all. */
    void Disarm() { m_armed.store(false, std::memory_order_relaxed); }
    /** Wakes the owner when it is armed; otherwise costs one atomic operation. */
    void Signal();
    /**
     * Waits until the socket has input, a signal arrives or the time-out passes (the socket may
     * be INVALID_SOCKET); disarms and consumes the signal.
     */
    void Wait(SOCKET socket, uint32_t timeoutMs);

private:
    int m_fd;
    std::atomic<bool> m_armed{false};
};
