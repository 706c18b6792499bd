#pragma once
// A word one thread sleeps on until another has work for it (the kernel's futex, private to the
// process). Four bytes, so that it can sit in the cache line both sides touch anyway, and no
// descriptor: a thousand clients' threads each have one.
//
// The sleeper arms, looks for work once more and only then waits; the waker publishes its work,
// then wakes. Each side's store is followed by a full fence before it reads the other's, so at
// least one of them sees the other: a wake given in between is never lost.

#include <atomic>
#include <cstdint>

class CWakeWord {
public:
    static constexpr uint32_t kForever = UINT32_MAX;

    /** Sleeper: announces the wait; then looks for work once more before Wait. */
    void Arm()
    {
        m_word.store(1, std::memory_order_relaxed);
        std::atomic_thread_fence(std::memory_order_seq_cst);
    }
    /** Sleeper: withdraws the announcement when work turned up after all. */
    void Disarm() { m_word.store(0, std::memory_order_relaxed); }
    /** Sleeper: sleeps until woken or timeoutMs (kForever: no limit) has passed; disarms. */
    void Wait(uint32_t timeoutMs);

    /** Waker, after publishing the work: wakes the sleeper when it is armed. */
    void Wake()
    {
        std::atomic_thread_fence(std::memory_order_seq_cst);
        WakeAfterFence();
    }
    /** Wake for a waker that has issued the fence itself after its work (one fence for many words). */
    void WakeAfterFence()
    {
        if (m_word.load(std::memory_order_relaxed) != 0 && m_word.exchange(0, std::memory_order_relaxed) != 0)
            WakeSleeper();
    }
    bool IsArmed() const { return m_word.load(std::memory_order_relaxed) != 0; }

private:
    void WakeSleeper();

    std::atomic<uint32_t> m_word{0};
};
