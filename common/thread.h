#pragma once
// Base of every long-lived activity: starts an OS thread on the subclass's body, lets other
// threads ask it to stop and wait for it, and can delete the object when the body returns.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <cstdint>
#include <string>

class CThread {
public:
    explicit CThread(const char* description = nullptr);
    /** Ends the object's life only: an owner stops a running thread first. */
    virtual ~CThread() = default;

    CThread(const CThread&) = delete;
    CThread& operator=(const CThread&) = delete;

    /** Starts the body on a new thread; false when already running or when creation fails. */
    bool Start();
    /** Asks the body to stop and waits without limit until it has returned; never from the body. */
    void Stop();
    /** Asks the body to stop without waiting. */
    void RequestStop();
    /** Waits up to ms for the body to return (after RequestStop); true once it has returned. */
    bool WaitForReturn(uint32_t ms);
    /**
     * Any thread: the body has work. Its SleepUntilWoken under way returns at once, and one that
     * starts later returns at once too.
     */
    void Wake();
    bool IsStopRequested() const { return m_stopRequested.load(std::memory_order_acquire); }
    /** True from Start until the body has returned. */
    bool IsRunning() const { return m_running.load(std::memory_order_acquire); }

    /** Applies a priority on the Windows scale (2 = highest normal) to the running thread. */
    void SetPriority(int priority);
    /** The object deletes itself when its body returns; only for heap objects. */
    void SetAutoDelete() { m_autoDelete = true; }
    void SetDescription(const char* description);
    const std::string& GetDescription() const { return m_description; }
    /** Stack size for threads started later; 0 keeps the system default. */
    void SetStackSize(size_t bytes) { m_stackBytes = bytes; }

protected:
    /** The thread body: returns when the activity ends, polling IsStopRequested on every turn. */
    virtual void Thread() = 0;
    /** Called once the stop request is set: a body that sleeps on an event of its own wakes here. */
    virtual void WakeForStop() {}
    /** From the body: sleeps for ms in one wait, which a stop request ends; false when stop is requested. */
    bool SleepUnlessStopped(uint32_t ms);
    /**
     * From the body: sleeps until Wake (one given since the last sleep counts), a stop request or
     * ms have passed; false when stop is requested. Under a replaced clock, which need not pass
     * with real time, it sleeps at most kReplacedClockStepMs.
     */
    bool SleepUntilWoken(uint32_t ms);
    /** For SleepUntilWoken: no deadline, only a wake or a stop request ends the sleep. */
    static constexpr uint32_t kNoDeadlineMs = UINT32_MAX;
    static constexpr uint32_t kReplacedClockStepMs = 10;

private:
    static void ThreadProc(void* argument);

    void SignalStop();

    std::atomic<bool> m_stopRequested{false};
    bool m_woken = false; // under m_sleepLock
    bool m_returned = false; // under m_sleepLock: the body has returned
    std::mutex m_sleepLock;
    std::condition_variable m_sleepSignal;
    std::string m_description;
    std::atomic<bool> m_running{false};
    std::atomic<int32_t> m_threadId{0};
    bool m_autoDelete = false;
    size_t m_stackBytes = 0;
};
