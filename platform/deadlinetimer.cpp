/*
 * Wraps a non-blocking timerfd on the monotonic clock: ArmAt sets an absolute one-shot due time,
 * and Clear reads the expiry away.
 */
#include "platform/deadlinetimer.h"

#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>

CDeadlineTimer::CDeadlineTimer() : m_fd(timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC))
{
}

CDeadlineTimer::~CDeadlineTimer()
{
    if (m_fd >= 0)
        close(m_fd);
}

void CDeadlineTimer::ArmAt(uint64_t dueUs)
{
    itimerspec setting{};
    // A zero time would disarm the timer instead.
    if (dueUs == 0)
        dueUs = 1;
    // 2500000 us become 2 s and 500000000 ns.
    setting.it_value.tv_sec = time_t(dueUs / 1000000u);
    setting.it_value.tv_nsec = long(dueUs % 1000000u) * 1000;
    timerfd_settime(m_fd, TFD_TIMER_ABSTIME, &setting, nullptr);
}

void CDeadlineTimer::Disarm()
{
    itimerspec setting{};
    timerfd_settime(m_fd, 0, &setting, nullptr);
}

void CDeadlineTimer::Clear()
{
    // With no expiry pending, read fails with EAGAIN and the loop ends.
    uint64_t expirations;
    while (read(m_fd, &expirations, sizeof(expirations)) < 0 && errno == EINTR) {
    }
}
