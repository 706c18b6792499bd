#include "hallisto/core/clients/webrtcpeerthreads.h"

namespace {

class CNullPeerThreadFactory : public IWebrtcPeerThreadFactory {
public:
    std::unique_ptr<CThread> CreatePeerThread(int16_t) override { return nullptr; }
};

CNullPeerThreadFactory g_nullFactory;

} // namespace

bool CWebrtcPeerThreads::StartPeerThread(int16_t client)
{
    std::lock_guard lock(m_lock);
    if (m_threads.count(client))
        return true;
    IWebrtcPeerThreadFactory& factory = m_factory ? *m_factory : m_defaultFactory ? *m_defaultFactory : g_nullFactory;
    std::unique_ptr<CThread> thread = factory.CreatePeerThread(client);
    if (!thread || !thread->Start())
        return false;
    m_threads.emplace(client, std::move(thread));
    return true;
}

void CWebrtcPeerThreads::DeleteWebrtcPeerThread(int16_t client)
{
    std::unique_ptr<CThread> thread;
    {
        std::lock_guard lock(m_lock);
        auto found = m_threads.find(client);
        if (found == m_threads.end())
            return;
        thread = std::move(found->second);
        m_threads.erase(found);
    }
    thread->Stop();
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
