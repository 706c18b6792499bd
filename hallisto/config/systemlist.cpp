#include "hallisto/config/systemlist.h"

#include <algorithm>
#include <cstring>

CSystemList::CSystemList()
{
    ClearSystemList();
}

void CSystemList::ClearSystemList()
{
    for (auto& row : m_systemMap)
        std::fill(std::begin(row), std::end(row), int16_t(-1));
    std::memset(m_systems, 0, sizeof m_systems);
    for (auto& system : m_systems)
        system.systemType = system.systemIndex = 0xFF;
    m_systemCount = 0;
}
