#pragma once
// A timer descriptor that becomes readable at a due time of the real monotonic clock
// (MonotonicMicroseconds), for threads that wait on descriptors.

#include <cstdint>

class CDeadlineTimer {
public:
    CDeadlineTimer();
    ~CDeadlineTimer();
    CDeadlineTimer(const CDeadlineTimer&) = delete;
    CDeadlineTimer& operator=(const CDeadlineTimer&) = delete;

    bool IsOpen() const { return m_fd >= 0; }
    int GetHandle() const { return m_fd; }
    /** Readable from dueUs on; a due time already past makes it readable at once. */
    void ArmAt(uint64_t dueUs);
    void Disarm();
    /** Takes the expiry, so that the descriptor is quiet until the next due time. */
    void Clear();

private:
    int m_fd;
};
