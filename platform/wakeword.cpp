#include "platform/wakeword.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <ctime>

static_assert(sizeof(std::atomic<uint32_t>) == sizeof(uint32_t), "the futex word is the atomic itself");

namespace {

uint32_t* Address(std::atomic<uint32_t>& word)
{
    return reinterpret_cast<uint32_t*>(&word);
}

} // namespace

void CWakeWord::Wait(uint32_t timeoutMs)
{
    timespec timeout{};
    timespec* limit = nullptr;
    if (timeoutMs != kForever) {
        timeout.tv_sec = time_t(timeoutMs / 1000);
        timeout.tv_nsec = long(timeoutMs % 1000) * 1000000L;
        limit = &timeout;
    }
    // Returns at once when a waker cleared the word before the sleep began; a signal or a
    // spurious return only ends the wait early, and the caller looks for work again.
    syscall(SYS_futex, Address(m_word), FUTEX_WAIT_PRIVATE, 1u, limit, nullptr, 0);
    m_word.store(0, std::memory_order_relaxed);
}

void CWakeWord::WakeSleeper()
{
    syscall(SYS_futex, Address(m_word), FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0);
}
