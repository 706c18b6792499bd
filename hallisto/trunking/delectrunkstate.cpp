#include "hallisto/trunking/delectrunkstate.h"

#include "common/thread.h"

#include "hallisto/trunking/connectedsystemowners.h"

namespace {

constexpr uint16_t kFirstDelecSystemBit = 64;

bool IsSystem(int system)
{
    return system >= 0 && system < kDelecSystems;
}

bool IsMappedClient(int client)
{
    return client >= 0 && client < kDelecMappedClients;
}

} // namespace

CDelecTrunkState::CDelecTrunkState()
{
    ReleaseAllTokens();
}

void CDelecTrunkState::ReleaseAllTokens()
{
    for (auto& token : m_tokens)
        token.store(-1, std::memory_order_release);
}

bool CDelecTrunkState::HoldToken(int system, int channel)
{
    if (!IsSystem(system))
        return false;
    int32_t expected = -1;
    m_tokens[system].compare_exchange_strong(expected, channel, std::memory_order_acq_rel);
    return m_tokens[system].load(std::memory_order_acquire) == channel;
}

void CDelecTrunkState::ReleaseToken(int system, int channel)
{
    if (!IsSystem(system))
        return;
    int32_t expected = channel;
    m_tokens[system].compare_exchange_strong(expected, -1, std::memory_order_acq_rel);
}

int CDelecTrunkState::GetSystemConnections(int system) const
{
    return IsSystem(system) ? m_systemConnections[system].load(std::memory_order_acquire) : 0;
}

void CDelecTrunkState::ConnectionStarted(int system)
{
    if (!IsSystem(system))
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_systemConnections[system].fetch_add(1, std::memory_order_acq_rel) == 0)
        SetConnectedSystemBit(ConnectedSystemOwner::Delec, uint16_t(kFirstDelecSystemBit + system), true);
    m_openConnections.fetch_add(1, std::memory_order_acq_rel);
    if (m_pConnectionWatcher)
        m_pConnectionWatcher->Wake();
}

void CDelecTrunkState::ConnectionEnded(int system)
{
    if (!IsSystem(system))
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_openConnections.fetch_sub(1, std::memory_order_acq_rel);
    if (m_systemConnections[system].fetch_sub(1, std::memory_order_acq_rel) == 1)
        SetConnectedSystemBit(ConnectedSystemOwner::Delec, uint16_t(kFirstDelecSystemBit + system), false);
    if (m_pConnectionWatcher)
        m_pConnectionWatcher->Wake();
}

void CDelecTrunkState::SetConnectionWatcher(CThread* watcher)
{
    std::lock_guard<std::mutex> guard(m_lock);
    m_pConnectionWatcher = watcher;
}

void CDelecTrunkState::RegisterPanel(int client, CDelecConnectionHandler* panel)
{
    if (!IsMappedClient(client))
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    m_panels[client] = panel;
}

void CDelecTrunkState::UnregisterPanel(int client, CDelecConnectionHandler* panel)
{
    if (!IsMappedClient(client))
        return;
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_panels[client] == panel)
        m_panels[client] = nullptr;
}

bool CDelecTrunkState::HasPanel(int client) const
{
    if (!IsMappedClient(client))
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    return m_panels[client] != nullptr;
}

bool CDelecTrunkState::WithPanel(int client, const std::function<void(CDelecConnectionHandler&)>& action)
{
    if (!IsMappedClient(client))
        return false;
    std::lock_guard<std::mutex> guard(m_lock);
    if (!m_panels[client])
        return false;
    action(*m_panels[client]);
    return true;
}

CDelecTrunkState& GetDelecTrunkState()
{
    static CDelecTrunkState state;
    return state;
}
