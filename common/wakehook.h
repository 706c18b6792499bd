#pragma once
// A function that one thread installs to be told of an event that another thread raises: the
// raising thread calls it, so it must not wait on anything. Installing null removes it.

#include <atomic>

template <typename... Args>
class CWakeHook {
public:
    using Function = void (*)(Args...);

    void Set(Function wake) { m_wake.store(wake, std::memory_order_release); }
    /** Calls the installed function, if any. */
    void operator()(Args... args) const
    {
        if (const Function wake = m_wake.load(std::memory_order_acquire))
            wake(args...);
    }

private:
    std::atomic<Function> m_wake{nullptr};
};
