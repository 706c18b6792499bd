/*
 * Builds a lock with a bounded wait from a flag, a mutex and a condition variable, and provides
 * the two process-wide instances; m_stateMutex guards only the flag and is not held while the
 * caller works.
 */
#include "hallisto/core/routing/controlmutex.h"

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
        std::unique_lock<std::mutex> lock(m_stateMutex);
        // The predicate covers spurious wake-ups and a release that came before the wait; it is
        // tested once more at the timeout.
        if (m_released.wait_for(lock, m_wait, [this] { return !m_held; })) {
            m_held = true;
            return true;
        }
    } catch (const std::system_error& error) {
        DebugPrintError(GetDebugFilter(), m_debugId, "[-] ERROR: %s Control Mutex error %d!", m_threadName, error.code().value());
        return false;
    }
    DebugPrintError(GetDebugFilter(), m_debugId, "[-] ERROR: %s Control Mutex timeout!", m_threadName);
    return false;
}

void CControlMutex::Release()
{
    try {
        std::lock_guard<std::mutex> lock(m_stateMutex);
        // No owner is checked, so only a caller whose Acquire returned true may get here.
        m_held = false;
    } catch (const std::system_error& error) {
        DebugPrintError(GetDebugFilter(), m_debugId, "[-] ERROR: %s Control Mutex error %d!", m_threadName, error.code().value());
        return;
    }
    // Notifying after the unlock lets the woken thread take m_stateMutex at once.
    m_released.notify_one();
}

CControlMutex& GetAudioMixControlMutex()
{
    static CControlMutex mutex("Audio Mix Thread", DEBUG_ID_AUDIO_MIXER);
    return mutex;
}

CControlMutex& GetDataProcessingControlMutex()
{
    static CControlMutex mutex("Data Processing Thread", DEBUG_ID_DATA_PROCESSING);
    return mutex;
}
