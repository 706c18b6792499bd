/*
 * Wraps an epoll instance whose events carry a caller's 64-bit key instead of the descriptor. A
 * descriptor is registered either as one-shot, to be rearmed after each event, or as
 * edge-triggered. Both kinds are collected one at a time by WaitOne.
 */
#include "platform/readinessset.h"

#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>

namespace {

constexpr uint32_t kOneShotInput = EPOLLIN | EPOLLONESHOT;

} // namespace

CReadinessSet::CReadinessSet() : m_fd(epoll_create1(EPOLL_CLOEXEC))
{
}

CReadinessSet::~CReadinessSet()
{
    if (m_fd >= 0)
        close(m_fd);
}

bool CReadinessSet::Add(int fd, uint64_t key)
{
    return Control(EPOLL_CTL_ADD, fd, kOneShotInput, key);
}

bool CReadinessSet::AddForArrivals(int fd, uint64_t key)
{
    return Control(EPOLL_CTL_ADD, fd, EPOLLIN | EPOLLET, key);
}

bool CReadinessSet::WatchOutput(int fd, uint64_t key, bool output)
{
    // EPOLL_CTL_MOD replaces the whole event mask, so input and edge triggering are stated again
    // along with the output choice.
    return Control(EPOLL_CTL_MOD, fd, uint32_t(EPOLLIN | EPOLLET) | (output ? uint32_t(EPOLLOUT) : 0u), key);
}

bool CReadinessSet::Rearm(int fd, uint64_t key)
{
    // After a one-shot event the descriptor stays registered but disabled, hence MOD and not ADD.
    return Control(EPOLL_CTL_MOD, fd, kOneShotInput, key);
}

bool CReadinessSet::Control(int operation, int fd, uint32_t events, uint64_t key)
{
    epoll_event event{};
    event.events = events;
    event.data.u64 = key;
    return epoll_ctl(m_fd, operation, fd, &event) == 0;
}

void CReadinessSet::Remove(int fd)
{
    epoll_ctl(m_fd, EPOLL_CTL_DEL, fd, nullptr);
}

bool CReadinessSet::WaitOne(uint64_t& key, int timeoutMs)
{
    epoll_event event{};
    int count;
    while ((count = epoll_wait(m_fd, &event, 1, timeoutMs)) < 0 && errno == EINTR) {
    }
    // Zero is a timeout and a negative count an error; both leave the key untouched.
    if (count != 1)
        return false;
    key = event.data.u64;
    return true;
}
