/*
 * Holds the clients' peer threads in a map and those that outlasted their stop in a list, both
 * under m_lock. A stop takes the thread out of the map under the lock, then requests the stop and
 * waits with the lock free, so other clients' posts and logins go on. AwaitStopped puts late
 * threads on the list; ReapStopped deletes them at a later start or delete, once they have
 * returned.
 */
#include "hallisto/core/clients/webrtcpeerthreads.h"

#include "common/debugids.h"
#include "common/debuglog.h"

#include <algorithm>

namespace {

using Log = ComponentDebugLog<DEBUG_ID_WEBRTC>;

class CNullPeerThreadFactory : public IWebrtcPeerThreadFactory {
public:
    std::unique_ptr<CThread> CreatePeerThread(int16_t) override { return nullptr; }
};

CNullPeerThreadFactory g_nullFactory;

} // namespace

CWebrtcPeerThreads::~CWebrtcPeerThreads()
{
    // Releasing the pointer leaks a running thread's object on purpose: its body still uses it,
    // and the container then destroys just a null pointer.
    for (std::unique_ptr<CThread>& thread : m_stopping)
        if (thread->IsRunning())
            (void)thread.release();
    for (auto& [client, thread] : m_threads)
        if (thread->IsRunning())
            (void)thread.release();
}

bool CWebrtcPeerThreads::StartPeerThread(int16_t client)
{
    ReapStopped();
    IWebrtcPeerThreadFactory* factory = nullptr;
    {
        std::lock_guard lock(m_lock);
        if (m_threads.count(client))
            return true;
        // An installed factory goes first, then the default; the null factory spares the call
        // below a null check.
        factory = m_factory ? m_factory : m_defaultFactory ? m_defaultFactory : &g_nullFactory;
    }
    // Made outside the lock: a peer's making may take long, and session ends and posts to other
    // clients' peers take the lock meanwhile.
    std::unique_ptr<CThread> thread = factory->CreatePeerThread(client);
    std::lock_guard lock(m_lock);
    // Looked up again because another start for this client may have entered a thread while the
    // lock was free; the one made here is then dropped unstarted.
    if (m_threads.count(client))
        return true;
    if (!thread || !thread->Start())
        return false;
    m_threads.emplace(client, std::move(thread));
    return true;
}

void CWebrtcPeerThreads::DeleteWebrtcPeerThread(int16_t client)
{
    ReapStopped();
    std::vector<std::unique_ptr<CThread>> stopped;
    {
        std::lock_guard lock(m_lock);
        auto found = m_threads.find(client);
        if (found == m_threads.end())
            return;
        // Once out of the map the thread can't be found by WithPeerThread, and a new login can
        // enter its own.
        stopped.push_back(std::move(found->second));
        m_threads.erase(found);
    }
    stopped.front()->RequestStop();
    AwaitStopped(std::move(stopped), std::chrono::steady_clock::now() + std::chrono::milliseconds(m_stopWaitMs));
}

void CWebrtcPeerThreads::StopAll()
{
    std::vector<std::unique_ptr<CThread>> stopped;
    {
        std::lock_guard lock(m_lock);
        for (auto& [client, thread] : m_threads)
            stopped.push_back(std::move(thread));
        m_threads.clear();
        for (std::unique_ptr<CThread>& thread : m_stopping)
            stopped.push_back(std::move(thread));
        m_stopping.clear();
    }
    // All are asked to stop before the first wait, so they wind down side by side within the one
    // bound.
    for (std::unique_ptr<CThread>& thread : stopped)
        thread->RequestStop();
    AwaitStopped(std::move(stopped), std::chrono::steady_clock::now() + std::chrono::milliseconds(m_stopWaitMs));
}

void CWebrtcPeerThreads::AwaitStopped(std::vector<std::unique_ptr<CThread>> threads,
                                      std::chrono::steady_clock::time_point deadline)
{
    std::vector<std::unique_ptr<CThread>> running;
    for (std::unique_ptr<CThread>& thread : threads) {
        // The deadline is shared: of 15000 ms, a first thread that takes 12000 leaves 3000 for the
        // next. Past it the wait is 0, as a negative count would turn into a huge unsigned one.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (!thread->WaitForReturn(uint32_t(std::max<int64_t>(left.count(), 0)))) {
            Log::Warning("[-]: WebRTC peer thread still running %u ms after its stop: kept until it returns ... Description: %s",
                         m_stopWaitMs, thread->GetDescription());
            running.push_back(std::move(thread));
        }
    }
    // The returned ones are deleted here, outside the lock, as the vector goes.
    std::lock_guard lock(m_lock);
    for (std::unique_ptr<CThread>& thread : running)
        m_stopping.push_back(std::move(thread));
}

void CWebrtcPeerThreads::ReapStopped()
{
    // Declared outside the locked block, so the threads are destroyed after the lock is let go.
    std::vector<std::unique_ptr<CThread>> returned;
    {
        std::lock_guard lock(m_lock);
        for (auto it = m_stopping.begin(); it != m_stopping.end();) {
            if ((*it)->IsRunning()) {
                ++it;
                continue;
            }
            returned.push_back(std::move(*it));
            it = m_stopping.erase(it);
        }
    }
}

size_t CWebrtcPeerThreads::StoppingCount() const
{
    std::lock_guard lock(m_lock);
    return m_stopping.size();
}

bool CWebrtcPeerThreads::HasPeerThread(int16_t client) const
{
    std::lock_guard lock(m_lock);
    return m_threads.count(client) != 0;
}

void CWebrtcPeerThreads::SetFactory(IWebrtcPeerThreadFactory* factory)
{
    std::lock_guard lock(m_lock);
    m_factory = factory;
}

void CWebrtcPeerThreads::SetDefaultFactory(IWebrtcPeerThreadFactory* factory)
{
    std::lock_guard lock(m_lock);
    m_defaultFactory = factory;
}

CWebrtcPeerThreads& WebrtcPeerThreads()
{
    static CWebrtcPeerThreads registry;
    return registry;
}
