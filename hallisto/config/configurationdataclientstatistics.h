#pragma once
// The last-connect time of every client: the client-statistics part of the configuration object.
// The used-size mark bounds the block that the failover link sends. Sessions set their times
// without the exchange lock while a save or the failover link reads them: every time is read and
// written whole, atomically.

#include "common/configurationrecords.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

class CConfigurationDataClientStatistics {
public:
    CConfigurationDataClientStatistics();
    virtual ~CConfigurationDataClientStatistics() = default;
    CConfigurationDataClientStatistics(const CConfigurationDataClientStatistics&) = delete;
    CConfigurationDataClientStatistics& operator=(const CConfigurationDataClientStatistics&) = delete;

    virtual void ScheduleSave(uint32_t delayMs) = 0;
    virtual void MarkConfigurationChanged(int changeType, int index) = 0;

    /**
     * Stores a client's last-connect time in seconds since 1970 (0: now), raises the used-size mark
     * to cover it, flags the change and arms the save in 600,000 ms. Other indexes change nothing.
     */
    void SetLastConnectTime(int client, int64_t time);
    /** Seconds since 1970, 0 when the client never connected (or the index is out of range). */
    int64_t GetLastConnectTime(int client) const;

    /** A copy of the times in use (the used-size mark's worth). */
    std::vector<int64_t> CopyLastConnectTimes() const;
    uint16_t GetLastConnectTimesSize() const { return m_lastConnectTimesSize.load(std::memory_order_acquire); }

    /**
     * Takes times received from the failover peer: index -1 the whole table (at most 8000 bytes, in
     * whole times; the used size becomes the length), a client index exactly one time of 8 bytes.
     * Anything else is refused and changes nothing.
     */
    bool StoreLastConnectTimes(int index, const void* data, size_t length);

protected:
    alignas(std::atomic_ref<int64_t>::required_alignment) int64_t m_lastConnectTimes[kClientCount];
    // Raised by the sessions of several clients at once: only ever raised, never lowered by a race.
    std::atomic<uint16_t> m_lastConnectTimesSize{0};
};

constexpr uint32_t kLastConnectTimeSaveDelayMs = 600000;
