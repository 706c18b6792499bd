/*
 * Checks that a guard gives up after the timeout while another thread holds the mutex, logs the
 * failure and leaves that hold untouched, and that the audio mix mutex is one shared object.
 */
#include "common/debugids.h"
#include "hallisto/core/routing/controlmutex.h"
#include "support/debugcapture.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

namespace {

using namespace std::chrono_literals;

// Holds the mutex on another thread until it is destroyed.
class Holder {
public:
    explicit Holder(CControlMutex& mutex)
        : m_thread([this, &mutex] {
            m_took.set_value(mutex.Acquire());
            m_release.get_future().wait();
            mutex.Release();
        })
    {
        // Waits for the thread's answer, so a test goes on only once the mutex is really held
        // elsewhere.
        EXPECT_TRUE(m_took.get_future().get());
    }
    ~Holder()
    {
        m_release.set_value();
        m_thread.join();
    }

private:
    // Both promises come before the thread because members are built in declaration order and the
    // thread uses them as soon as it starts.
    std::promise<bool> m_took;
    std::promise<void> m_release;
    std::thread m_thread;
};

TEST(ControlMutex, TimesOutWhileHeldAndTheFailedGuardLeavesTheHolderAlone)
{
    CControlMutex mutex("Audio Mix Thread", DEBUG_ID_AUDIO_MIXER, 20ms);
    DebugCapture capture;
    {
        Holder holder(mutex);
        {
            CControlMutexLock lock(mutex);
            EXPECT_FALSE(lock.IsHeld());
        }
        // Had the failed guard unlocked, this attempt would succeed.
        EXPECT_FALSE(CControlMutexLock(mutex).IsHeld());
    }
    // Two failed attempts, the named guard and the temporary one, log one line each.
    EXPECT_EQ(capture.Count("[-] ERROR: Audio Mix Thread Control Mutex timeout!"), 2u);

    {
        CControlMutexLock lock(mutex);
        EXPECT_TRUE(lock.IsHeld());
    }
    EXPECT_TRUE(CControlMutexLock(mutex).IsHeld());
}

TEST(ControlMutex, AudioMixMutexIsOneObject)
{
    EXPECT_EQ(&GetAudioMixControlMutex(), &GetAudioMixControlMutex());
    CControlMutexLock lock(GetAudioMixControlMutex());
    EXPECT_TRUE(lock.IsHeld());
}

} // namespace
