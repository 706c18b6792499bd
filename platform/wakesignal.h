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
     * For work the owner does not look for after arming (a change it learns of only on its next
     * turn): wakes the owner if armed, else is remembered until the owner's next Arm or Wait.
     */
    void Raise();
    /** After Arm: true (and forgotten) when a Raise came since the last wait; the owner then takes a turn. */
    bool TakeRaised() { return m_raised.exchange(false, std::memory_order_acq_rel); }
    /**
     * Waits until the socket has input, a signal arrives or the time-out passes (the socket may
     * be INVALID_SOCKET); disarms and consumes the signal and any Raise.
     */
    void Wait(SOCKET socket, uint32_t timeoutMs) { Wait(socket, timeoutMs, true, false); }
    /** As Wait, ending also when the socket takes output again (forOutput), or not on its input. */
    void Wait(SOCKET socket, uint32_t timeoutMs, bool forInput, bool forOutput);
    /**
     * For an owner that waits on the descriptor elsewhere (with others): the end of Wait. Disarms,
     * forgets any Raise and, when the descriptor reported, takes the signal.
     */
    void Consume(bool signalled);
    /** Readable while a signal waits; -1 when the event descriptor could not be made. */
    int GetHandle() const { return m_fd; }

private:
    int m_fd;
    std::atomic<bool> m_armed{false};
    std::atomic<bool> m_raised{false};
};
