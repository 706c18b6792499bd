// The peer-thread registry's stop of a thread whose body outlasts it: the delete returns after its
// bound, the client gets a new thread meanwhile, and the late thread is deleted once it returns.

#include "hallisto/core/clients/webrtcpeerthreads.h"
#include "support/inprocessserver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

namespace webrtcpeerthreadstest {

constexpr int16_t kClient = 3;
/** Shorter than the server's bound, so that the stubborn thread's delete does not wait it out, yet
 * long enough for a thread that obeys its stop to return on a loaded machine. */
constexpr uint32_t kStopWaitMs = 5000;

std::atomic<int> g_constructed{0};
std::atomic<int> g_destroyed{0};

/** A gate that the test opens; a body behind it ignores its stop until then. */
class Gate {
public:
    void Open()
    {
        {
            std::lock_guard lock(m_lock);
            m_open = true;
        }
        m_signal.notify_all();
    }
    /** Bounded, so that a failing test cannot leave a body running for ever. */
    void Pass()
    {
        std::unique_lock lock(m_lock);
        m_signal.wait_for(lock, std::chrono::seconds(120), [this] { return m_open; });
    }

private:
    std::mutex m_lock;
    std::condition_variable m_signal;
    bool m_open = false;
};

class CCountedPeerThread : public CThread {
public:
    explicit CCountedPeerThread(Gate* stubborn) : CThread("Counted peer"), m_stubborn(stubborn) { ++g_constructed; }
    ~CCountedPeerThread() override { ++g_destroyed; }

protected:
    void Thread() override
    {
        while (SleepUntilWoken(kNoDeadlineMs)) {
        }
        if (m_stubborn)
            m_stubborn->Pass();
    }

private:
    Gate* m_stubborn;
};

class CCountedFactory : public IWebrtcPeerThreadFactory {
public:
    std::unique_ptr<CThread> CreatePeerThread(int16_t) override
    {
        return std::make_unique<CCountedPeerThread>(stubborn.exchange(nullptr));
    }
    /** The next thread made ignores its stop until this gate opens. */
    std::atomic<Gate*> stubborn{nullptr};
};

/** A registry of its own with a short bound, whose first thread made for kClient ignores its stop until the gate opens. */
class WebrtcPeerThreadsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_constructed = 0;
        g_destroyed = 0;
        m_registry.SetFactory(&m_factory);
        m_factory.stubborn = &m_gate;
        ASSERT_TRUE(m_registry.StartPeerThread(kClient));
    }
    void TearDown() override
    {
        m_gate.Open();
        m_registry.StopAll();
        EXPECT_EQ(g_constructed.load(), g_destroyed.load()) << "threads made and deleted";
    }

    Gate m_gate;
    CCountedFactory m_factory;
    CWebrtcPeerThreads m_registry{kStopWaitMs};
};

TEST_F(WebrtcPeerThreadsTest, AStopThatOutlastsTheBoundLeavesTheThreadAsideUntilItReturns)
{
    // The delete returns once its bound has passed though the body has not (generous: a loaded machine).
    auto deleted = std::async(std::launch::async, [&] { m_registry.DeleteWebrtcPeerThread(kClient); });
    const bool returned = deleted.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
    if (!returned)
        m_gate.Open();
    ASSERT_TRUE(returned) << "the delete waited for the body beyond its bound";
    EXPECT_FALSE(m_registry.HasPeerThread(kClient));
    EXPECT_EQ(m_registry.StoppingCount(), 1u);

    // A new login gets a new thread while the old one still runs; the old object is not deleted under its body.
    EXPECT_TRUE(m_registry.StartPeerThread(kClient));
    EXPECT_TRUE(m_registry.HasPeerThread(kClient));
    EXPECT_EQ(g_constructed, 2);
    EXPECT_EQ(g_destroyed, 0);

    // Once its body returns, the registry's next call deletes it.
    m_gate.Open();
    EXPECT_TRUE(WaitUntil([&] {
        m_registry.DeleteWebrtcPeerThread(int16_t(kClient + 1));
        return g_destroyed == 1;
    }));
    EXPECT_EQ(m_registry.StoppingCount(), 0u);

    // A thread that obeys its stop is deleted by the delete itself.
    m_registry.DeleteWebrtcPeerThread(kClient);
    EXPECT_FALSE(m_registry.HasPeerThread(kClient));
    EXPECT_EQ(g_destroyed, 2);
}

TEST_F(WebrtcPeerThreadsTest, TheServersStopDeletesTheThreadsLeftAsideOnceReturned)
{
    ASSERT_TRUE(m_registry.StartPeerThread(int16_t(kClient + 1)));
    m_registry.DeleteWebrtcPeerThread(kClient);
    ASSERT_EQ(m_registry.StoppingCount(), 1u);

    m_gate.Open();
    m_registry.StopAll();
    EXPECT_FALSE(m_registry.HasPeerThread(int16_t(kClient + 1)));
    EXPECT_EQ(m_registry.StoppingCount(), 0u);
    EXPECT_EQ(g_destroyed, 2);
}

} // namespace webrtcpeerthreadstest
