#include "hallisto/config/configurationdataclientstatistics.h"

#include "common/changetypes.h"

#include <cstring>
#include <ctime>

CConfigurationDataClientStatistics::CConfigurationDataClientStatistics()
{
    std::memset(m_lastConnectTimes, 0, sizeof m_lastConnectTimes);
}

void CConfigurationDataClientStatistics::SetLastConnectTime(int client, int64_t time)
{
    if (!IsClientIndex(client))
        return;
    m_lastConnectTimes[client] = time != 0 ? time : static_cast<int64_t>(std::time(nullptr));
    uint16_t used = static_cast<uint16_t>((client + 1) * sizeof(int64_t));
    uint16_t current = m_lastConnectTimesSize.load(std::memory_order_acquire);
    while (current < used && !m_lastConnectTimesSize.compare_exchange_weak(current, used, std::memory_order_acq_rel))
        ;
    MarkConfigurationChanged(CHANGE_ANY_LAST_CONNECT_TIME, 0);
    MarkConfigurationChanged(CHANGE_LAST_CONNECT_TIME, client);
    ScheduleSave(kLastConnectTimeSaveDelayMs);
}

int64_t CConfigurationDataClientStatistics::GetLastConnectTime(int client) const
{
    return IsClientIndex(client) ? m_lastConnectTimes[client] : 0;
}

bool CConfigurationDataClientStatistics::StoreLastConnectTimes(int index, const void* data, size_t length)
{
    if (data == nullptr)
        return false;
    if (index == -1) {
        if (length > sizeof m_lastConnectTimes || length % sizeof(int64_t) != 0)
            return false;
        std::memcpy(m_lastConnectTimes, data, length);
        m_lastConnectTimesSize.store(static_cast<uint16_t>(length), std::memory_order_release);
    } else {
        if (!IsClientIndex(index) || length != sizeof(int64_t))
            return false;
        std::memcpy(&m_lastConnectTimes[index], data, length);
    }
    ScheduleSave(kLastConnectTimeSaveDelayMs);
    return true;
}
