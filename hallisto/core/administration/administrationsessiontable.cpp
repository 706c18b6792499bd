#include "hallisto/core/administration/administrationsessiontable.h"

int CAdministrationSessionTable::Take(CSysAdminConnectionHandler* session)
{
    std::lock_guard lock(m_lock);
    for (int i = 0; i < kEntries; ++i)
        if (!m_sessions[i]) {
            m_sessions[i] = session;
            return i;
        }
    return -1;
}

void CAdministrationSessionTable::Release(int index, const CSysAdminConnectionHandler* session)
{
    std::lock_guard lock(m_lock);
    if (index >= 0 && index < kEntries && m_sessions[index] == session)
        m_sessions[index] = nullptr;
}

void CAdministrationSessionTable::Clear()
{
    std::lock_guard lock(m_lock);
    m_sessions.fill(nullptr);
}

int CAdministrationSessionTable::GetUsedCount() const
{
    std::lock_guard lock(m_lock);
    int used = 0;
    for (const auto* session : m_sessions)
        used += session != nullptr;
    return used;
}

CAdministrationSessionTable& GetAdministrationSessionTable()
{
    static CAdministrationSessionTable table;
    return table;
}
