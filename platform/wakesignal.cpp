#include "platform/wakesignal.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

CWakeSignal::CWakeSignal() : m_fd(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC))
{
}

CWakeSignal::~CWakeSignal()
{
    if (m_fd >= 0)
        close(m_fd);
}

// The fences pair the owner's "arm, then look for work" with the signaller's "publish work, then
// look for an armed owner": at least one of the two sees the other's store.
void CWakeSignal::Arm()
{
    m_armed.store(true, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
}

void CWakeSignal::Signal()
{
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_fd < 0 || !m_armed.exchange(false, std::memory_order_relaxed))
        return;
    const uint64_t one = 1;
    while (write(m_fd, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
}

void CWakeSignal::Raise()
{
    m_raised.store(true, std::memory_order_release);
    Signal();
}

void CWakeSignal::Wait(SOCKET socket, uint32_t timeoutMs, bool forInput, bool forOutput)
{
    const short socketEvents = short((forInput ? POLLIN : 0) | (forOutput ? POLLOUT : 0));
    pollfd fds[2] = {{m_fd, POLLIN, 0}, {socketEvents != 0 ? socket : INVALID_SOCKET, socketEvents, 0}};
    // Without an event descriptor only the socket and the time-out wake the owner.
    pollfd* first = m_fd >= 0 ? &fds[0] : &fds[1];
    const nfds_t count = nfds_t(&fds[2] - first);
    while (poll(first, count, int(timeoutMs)) < 0 && errno == EINTR) {
    }
    Consume(m_fd >= 0 && (fds[0].revents & POLLIN));
}

void CWakeSignal::Consume(bool signalled)
{
    m_armed.store(false, std::memory_order_relaxed);
    // The turn that follows sees every change raised before this point.
    m_raised.store(false, std::memory_order_relaxed);
    std::atomic_thread_fence(std::memory_order_seq_cst);
    if (m_fd >= 0 && signalled) {
        uint64_t value;
        while (read(m_fd, &value, sizeof(value)) < 0 && errno == EINTR) {
        }
    }
}
