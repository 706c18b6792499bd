#include "common/sessionadmission.h"

#include "common/connectionhandler.h"

void CSessionAdmission::SetRefused(SessionKind kind, bool refused)
{
    m_refused[Index(kind)].store(refused, std::memory_order_release);
    if (!refused)
        return;
    std::lock_guard lock(m_handlersLock);
    for (CConnectionHandler* handler : m_handlers[Index(kind)])
        handler->WakeTurn();
}

void CSessionAdmission::SessionStarted(SessionKind kind, CConnectionHandler* handler)
{
    m_sessions[Index(kind)].fetch_add(1, std::memory_order_acq_rel);
    if (!handler)
        return;
    std::lock_guard lock(m_handlersLock);
    m_handlers[Index(kind)].insert(handler);
}

void CSessionAdmission::SessionEnded(SessionKind kind, CConnectionHandler* handler)
{
    if (handler) {
        std::lock_guard lock(m_handlersLock);
        m_handlers[Index(kind)].erase(handler);
    }
    m_sessions[Index(kind)].fetch_sub(1, std::memory_order_acq_rel);
}

void CSessionAdmission::AdmitAll()
{
    for (auto& refused : m_refused)
        refused.store(false, std::memory_order_release);
}

bool CSessionAdmission::StartUnauthenticated(uint32_t address)
{
    std::lock_guard lock(m_unauthenticatedLock);
    int& fromAddress = m_unauthenticated[address];
    if (fromAddress >= kUnauthenticatedPerAddress || m_unauthenticatedTotal >= kUnauthenticatedTotal) {
        if (fromAddress == 0)
            m_unauthenticated.erase(address);
        return false;
    }
    ++fromAddress;
    ++m_unauthenticatedTotal;
    return true;
}

void CSessionAdmission::EndUnauthenticated(uint32_t address)
{
    std::lock_guard lock(m_unauthenticatedLock);
    const auto it = m_unauthenticated.find(address);
    if (it == m_unauthenticated.end())
        return;
    if (--it->second == 0)
        m_unauthenticated.erase(it);
    --m_unauthenticatedTotal;
}

int CSessionAdmission::GetUnauthenticatedCount() const
{
    std::lock_guard lock(m_unauthenticatedLock);
    return m_unauthenticatedTotal;
}

CSessionAdmission& GetSessionAdmission()
{
    static CSessionAdmission admission;
    return admission;
}
