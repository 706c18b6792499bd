/*
 * Carries a thread object from Start through ThreadProc to its end, with the running flag as the
 * mark that the object is still in use. Start claims the flag, ThreadProc runs the body and clears
 * it last, and Stop and WaitForReturn watch it from outside. Stop requests, wakes and the return
 * notice share one lock and one condition variable, and each sleep checks its own condition, so a
 * notification meant for another sleeper does not end it.
 */
#include "common/thread.h"

#include "common/debuglog.h"
#include "platform/clock.h"
#include "platform/osthread.h"
#include "platform/text.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace {
constexpr size_t kDescriptionChars = 100;
constexpr uint32_t kWarningPolls = 250;
} // namespace

CThread::CThread(const char* description)
{
    SetDescription(description);
}

void CThread::SetDescription(const char* description)
{
    m_description = description ? description : "";
    TruncateUtf8(m_description, kDescriptionChars);
}

bool CThread::Start()
{
    bool expected = false;
    // Of two simultaneous starts only one changes false to true; the other leaves the thread that
    // is running untouched.
    if (!m_running.compare_exchange_strong(expected, true, std::memory_order_acq_rel)) {
        DebugPrint("***ERROR*** Attempt to start a thread that is already running ... Handle: 0x%04x",
                   m_threadId.load());
        return false;
    }
    // The running state is published before the thread exists; after a successful start this
    // object may already be gone (auto-delete), so nothing below touches it.
    {
        std::lock_guard<std::mutex> lock(m_sleepLock);
        // Left true from an earlier run, this would make WaitForReturn take the new body for
        // finished.
        m_returned = false;
    }
    const std::string description = m_description;
    const int error = StartOsThread(&CThread::ThreadProc, this, m_stackBytes);
    if (error == 0)
        return true;
    // Without this a later Start would be refused and Stop would wait forever for a thread that
    // was never created.
    m_running.store(false, std::memory_order_release);
    if (!description.empty())
        DebugPrint("***ERROR*** Failed to start thread ... Description: %s, Error Code: %d", description, error);
    else
        DebugPrint("***ERROR*** Failed to start thread ... Error Code: %d", error);
    return false;
}

void CThread::ThreadProc(void* argument)
{
    auto* self = static_cast<CThread*>(argument);
    self->m_threadId.store(CurrentOsThreadId(), std::memory_order_release);
    if (!self->m_description.empty())
        NameCurrentOsThread(self->m_description.c_str());
    self->Thread();
    // Copied now because once the running flag is cleared an owner waiting in Stop may destroy the
    // object.
    const bool autoDelete = self->m_autoDelete;
    self->m_threadId.store(0, std::memory_order_release);
    if (!autoDelete) {
        // Notified under the lock; the running flag below stays the last touch of the object.
        std::lock_guard<std::mutex> lock(self->m_sleepLock);
        self->m_returned = true;
        self->m_sleepSignal.notify_all();
    }
    self->m_running.store(false, std::memory_order_release);
    if (autoDelete)
        delete self;
}

void CThread::SignalStop()
{
    {
        // The flag is atomic, yet it is set under the lock: a sleeper that has just checked it but
        // is not yet waiting would otherwise miss the notification.
        std::lock_guard<std::mutex> lock(m_sleepLock);
        m_stopRequested.store(true, std::memory_order_release);
    }
    m_sleepSignal.notify_all();
    WakeForStop();
}

bool CThread::SleepUnlessStopped(uint32_t ms)
{
    // The wait runs on the process clock: a test clock that runs faster is followed in short steps.
    const uint64_t due = MonotonicMs64() + ms;
    std::unique_lock<std::mutex> lock(m_sleepLock);
    for (uint64_t now = MonotonicMs64(); now < due; now = MonotonicMs64()) {
        // Normally one step covers all the time left. Under a replaced clock a 50 ms sleep waits 1
        // ms of real time per step until that clock has moved on by 50.
        const uint64_t step = IsClockReplaced() ? std::min<uint64_t>(due - now, 1) : due - now;
        // Wake does not end this sleep; its mark stays for the next SleepUntilWoken.
        if (m_sleepSignal.wait_for(lock, std::chrono::milliseconds(step), [this] { return IsStopRequested(); }))
            return false;
    }
    return !IsStopRequested();
}

void CThread::Wake()
{
    {
        std::lock_guard<std::mutex> lock(m_sleepLock);
        m_woken = true;
    }
    m_sleepSignal.notify_all();
}

bool CThread::SleepUntilWoken(uint32_t ms)
{
    if (IsClockReplaced())
        ms = std::min(ms, kReplacedClockStepMs);
    std::unique_lock<std::mutex> lock(m_sleepLock);
    m_sleepSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_woken || IsStopRequested(); });
    // Several wakes before this point count as one, so the body must take all its pending work on
    // each turn. A true answer may also mean that the time ran out.
    m_woken = false;
    return !IsStopRequested();
}

void CThread::Stop()
{
    SignalStop();
    uint32_t polls = 0;
    while (m_running.load(std::memory_order_acquire)) {
        SleepMs(1);
        // Each poll sleeps about 1 ms, so the first warning comes after about 250 ms and the poll
        // count serves as elapsed time.
        if (++polls % kWarningPolls != 0)
            continue;
        if (!m_description.empty())
            DebugPrint("***WARNING*** Waiting for thread to stop ... Description: %s, Elapsed Time: %dms",
                       m_description, polls);
        else
            DebugPrint("***WARNING*** Waiting for thread to stop ... Handle: 0x%04x, Elapsed Time: %dms",
                       m_threadId.load(), polls);
    }
    // Cleared only after the body has returned, so the body cannot miss the request and a later
    // Start begins without one. RequestStop leaves it set.
    m_stopRequested.store(false, std::memory_order_release);
}

void CThread::RequestStop()
{
    SignalStop();
}

bool CThread::WaitForReturn(uint32_t ms)
{
    {
        std::unique_lock<std::mutex> lock(m_sleepLock);
        // The running flag is checked too, so a thread that was never started answers true at
        // once.
        if (!m_sleepSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return m_returned || !IsRunning(); }))
            return false;
    }
    // The body has returned: only its store of the running flag is left, a few instructions away.
    while (IsRunning())
        std::this_thread::yield();
    return true;
}

void CThread::SetPriority(int priority)
{
    // The thread publishes its kernel id as its first step; wait briefly for it after a start.
    int32_t id = 0;
    // Gives up after about a second, or as soon as the thread ends; an id still 0 is then reported
    // as a failure.
    for (int i = 0; i < 1000 && IsRunning() && (id = m_threadId.load(std::memory_order_acquire)) == 0; ++i)
        SleepMs(1);
    const PriorityResult result = id != 0 ? SetOsThreadPriority(id, priority) : PriorityResult::Failed;
    if (result == PriorityResult::Failed) {
        DebugPrint("***ERROR*** Failed to set Thread Priority Level!");
    } else if (result == PriorityResult::FellBackToNice) {
        static std::atomic<bool> s_noticed{false};
        if (!s_noticed.exchange(true))
            DebugPrint("***NOTICE*** Real-time scheduling not permitted: raised the thread's nice value instead.");
    }
}
