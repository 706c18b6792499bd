#include "hallisto/core/administration/administrationsessiontable.h"

int CAdministrationSessionTable::Take(CSysAdminConnectionHandler* session, bool master, const PlaceLost& lost,
                                      const Entitled& entitled, const ConsoleLogin& login)
{
    std::lock_guard lock(m_lock);
    for (int i = 0; i < kEntries && entitled; ++i)
        if (m_places[i].session && m_places[i].session != session && !entitled(m_places[i].login)) {
            if (lost)
                lost(*m_places[i].session, i, true);
            m_places[i] = {};
        }
    int chosen = -1;
    for (int i = 0; i < kEntries && chosen < 0; ++i)
        if (!m_places[i].session)
            chosen = i;
    if (chosen < 0 && master) {
        for (int i = 0; i < kEntries; ++i)
            if (!m_places[i].master && (chosen < 0 || m_places[i].taken < m_places[chosen].taken))
                chosen = i;
        if (chosen >= 0 && lost)
            lost(*m_places[chosen].session, chosen, false);
    }
    if (chosen >= 0)
        m_places[chosen] = {session, master, login, ++m_takes};
    return chosen;
}

bool CAdministrationSessionTable::Release(int index, const CSysAdminConnectionHandler* session,
                                          const PlaceReleased& released)
{
    std::lock_guard lock(m_lock);
    if (index < 0 || index >= kEntries || m_places[index].session != session)
        return false;
    if (released)
        released();
    m_places[index] = {};
    return true;
}

bool CAdministrationSessionTable::Relogin(int index, const CSysAdminConnectionHandler* session, bool master,
                                          const ConsoleLogin& login)
{
    std::lock_guard lock(m_lock);
    if (index < 0 || index >= kEntries || m_places[index].session != session)
        return false;
    m_places[index].master = master;
    m_places[index].login = login;
    return true;
}

void CAdministrationSessionTable::Clear()
{
    std::lock_guard lock(m_lock);
    m_places.fill({});
}

int CAdministrationSessionTable::GetUsedCount() const
{
    std::lock_guard lock(m_lock);
    int used = 0;
    for (const Place& place : m_places)
        used += place.session != nullptr;
    return used;
}

CAdministrationSessionTable& GetAdministrationSessionTable()
{
    static CAdministrationSessionTable table;
    return table;
}
