/*
 * Bounds the wait for a timed mutex: a timeout or a system error is logged and returned as false,
 * so the caller must check before it enters the guarded work.
 */
#include "hallisto/core/controlmutex.h"

#include "common/debuglog.h"
#include "common/debugids.h"

#include <system_error>

CControlMutex::CControlMutex(std::string threadName, uint32_t debugId, std::chrono::milliseconds wait)
    : m_threadName(std::move(threadName))
    , m_debugId(debugId)
    , m_wait(wait)
{
}

bool CControlMutex::Acquire()
{
    try {
        if (m_mutex.try_lock_for(m_wait))
            return true;
        DebugPrintError(GetDebugFilter(), m_debugId, "[-] ERROR: %s Control Mutex timeout!", m_threadName);
    } catch (const std::system_error& error) {
        DebugPrintError(GetDebugFilter(), m_debugId, "[-] ERROR: %s Control Mutex error %d!", m_threadName, error.code().value());
    }
    return false;
}

// Call it just after an Acquire that returned true, on the same thread; unlocking a mutex not held
// is undefined.
void CControlMutex::Release()
{
    m_mutex.unlock();
}

CControlMutex& GetAudioMixControlMutex()
{
    static CControlMutex mutex("Audio Mix Thread", DEBUG_ID_AUDIO_MIXER);
    return mutex;
}
