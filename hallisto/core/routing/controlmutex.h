#pragma once
// The lock that a worker thread takes every cycle and that every other thread takes to change
// what that cycle reads: the audio mixer's sources and listen sets, data processing's state.
// A wait is bounded, so a stuck holder costs a skipped change, never a stuck caller.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

class CControlMutex {
public:
    static constexpr std::chrono::milliseconds kDefaultWait{200};

    /** `threadName` names the owner in the failure messages ("Audio Mix Thread"). */
    CControlMutex(std::string threadName, uint32_t debugId, std::chrono::milliseconds wait = kDefaultWait);

    CControlMutex(const CControlMutex&) = delete;
    CControlMutex& operator=(const CControlMutex&) = delete;

    /**
     * Waits up to the wait time. True when taken: the caller then releases it. A failure is
     * logged at ERROR level under the debug ID.
     */
    bool Acquire();
    void Release();

private:
    // A held flag under a plain mutex rather than std::timed_mutex: the thread sanitizer cannot
    // follow the clock-based lock that timed_mutex uses here, and would report every holder.
    std::mutex m_stateMutex;
    std::condition_variable m_released;
    bool m_held = false;
    std::string m_threadName;
    uint32_t m_debugId;
    std::chrono::milliseconds m_wait;
};

/** Holds a control mutex for its scope when it could be taken, and releases only what it took. */
class CControlMutexLock {
public:
    explicit CControlMutexLock(CControlMutex& mutex) : m_mutex(mutex), m_held(mutex.Acquire()) {}
    ~CControlMutexLock()
    {
        if (m_held)
            m_mutex.Release();
    }

    CControlMutexLock(const CControlMutexLock&) = delete;
    CControlMutexLock& operator=(const CControlMutexLock&) = delete;

    bool IsHeld() const { return m_held; }

private:
    CControlMutex& m_mutex;
    bool m_held;
};

/**
 * The audio mixer's control mutex. The mixer takes it every 5 ms cycle; client sessions, tones,
 * data processing, SIP lines and REST actions take it to change the mixer's sources.
 */
CControlMutex& GetAudioMixControlMutex();

/**
 * Data processing's control mutex. Data processing takes it every 25 ms cycle; a client logout
 * takes it before the audio-mix control mutex, and every other holder of both keeps that order.
 */
CControlMutex& GetDataProcessingControlMutex();
