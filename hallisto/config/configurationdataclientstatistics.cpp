/*
 * Keeps one time slot per client and a byte count of the slots in use, which local sessions and
 * the failover peer both update. A local set stores the time, raises the count, then flags the
 * change and arms a save; a received time only arms the save. Copies take their length from the
 * count, then load slot by slot, so they are no snapshot of a single moment.
 */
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
    std::atomic_ref<int64_t>(m_lastConnectTimes[client])
        .store(time != 0 ? time : static_cast<int64_t>(std::time(nullptr)), std::memory_order_relaxed);
    // Client 4 needs (4 + 1) * 8 = 40 bytes.
    uint16_t used = static_cast<uint16_t>((client + 1) * sizeof(int64_t));
    uint16_t current = m_lastConnectTimesSize.load(std::memory_order_acquire);
    // A failed exchange reloads current: if another session raised 24 to 64 first, 40 no longer
    // exceeds it and the loop ends with 64 kept.
    while (current < used && !m_lastConnectTimesSize.compare_exchange_weak(current, used, std::memory_order_acq_rel))
        ;
    MarkConfigurationChanged(CHANGE_ANY_LAST_CONNECT_TIME, 0);
    MarkConfigurationChanged(CHANGE_LAST_CONNECT_TIME, client);
    ScheduleSave(kLastConnectTimeSaveDelayMs);
}

int64_t CConfigurationDataClientStatistics::GetLastConnectTime(int client) const
{
    if (!IsClientIndex(client))
        return 0;
    // atomic_ref needs a non-const object; the cast only serves a load.
    return std::atomic_ref<int64_t>(const_cast<int64_t&>(m_lastConnectTimes[client])).load(std::memory_order_relaxed);
}

std::vector<int64_t> CConfigurationDataClientStatistics::CopyLastConnectTimes() const
{
    std::vector<int64_t> times(GetLastConnectTimesSize() / sizeof(int64_t));
    for (size_t client = 0; client < times.size(); ++client)
        times[client] = GetLastConnectTime(int(client));
    return times;
}

bool CConfigurationDataClientStatistics::StoreLastConnectTimes(int index, const void* data, size_t length)
{
    if (data == nullptr)
        return false;
    if (index == -1) {
        if (length > sizeof m_lastConnectTimes || length % sizeof(int64_t) != 0)
            return false;
        const auto* times = static_cast<const uint8_t*>(data);
        for (size_t client = 0; client < length / sizeof(int64_t); ++client) {
            int64_t time;
            // The received bytes may be unaligned for int64_t, hence the copy.
            std::memcpy(&time, times + client * sizeof(int64_t), sizeof time);
            std::atomic_ref<int64_t>(m_lastConnectTimes[client]).store(time, std::memory_order_relaxed);
        }
        // Released after the times, so a reader that acquires this size also sees them.
        m_lastConnectTimesSize.store(static_cast<uint16_t>(length), std::memory_order_release);
    } else {
        if (!IsClientIndex(index) || length != sizeof(int64_t))
            return false;
        int64_t time;
        std::memcpy(&time, data, sizeof time);
        std::atomic_ref<int64_t>(m_lastConnectTimes[index]).store(time, std::memory_order_relaxed);
    }
    ScheduleSave(kLastConnectTimeSaveDelayMs);
    return true;
}
