/*
 * Keeps one statistics record per client in a single block that can be copied out whole. Connects,
 * disconnects, status reports, SIP line counters and audio measurements each write their own part
 * of a record under m_lock. Clip counts live apart as atomics, so they can be raised without the
 * lock, and are merged in when a record or the block is read. Setters ignore a client index
 * outside the table. Lost-packet baselines are subtracted from running totals before these are
 * stored.
 */
#include "hallisto/core/clients/clientstatistics.h"

#include <algorithm>
#include <cstring>
#include <ctime>
#include <memory>

namespace {

int64_t Now()
{
    return static_cast<int64_t>(std::time(nullptr));
}

// Only these exact lengths are accepted as a report. Longer forms carry more fields, and
// ProcessStatusReport uses the length to tell which ones are present.
bool IsStatusReportSize(uint32_t length)
{
    switch (length) {
    case 16: case 18: case 20: case 24: case 40: case 48: return true;
    default: return false;
    }
}

} // namespace

CClientStatistics::CClientStatistics()
{
    Clear();
}

void CClientStatistics::Clear()
{
    std::lock_guard lock(m_lock);
    std::memset(&m_block, 0, sizeof m_block);
    m_clientLostBaseline.fill(0);
    m_serverLostBaseline.fill(0);
    m_positions.fill(ClientPosition{});
    // The clip counts are not part of m_block, so the memset above does not reach them.
    for (auto& count : m_clipCounts)
        count.store(0, std::memory_order_relaxed);
}

void CClientStatistics::RecordClientConnect(int client, uint32_t address, uint32_t packedVersion)
{
    if (!IsClientIndex(client))
        return;
    std::lock_guard lock(m_lock);
    ClientStatisticsRecord& record = m_block.records[client];
    const int64_t now = Now();
    // A client that never disconnected has no time away to add.
    if (record.disconnectCount != 0)
        record.disconnectedSeconds += now - record.stateTime;
    record.flags |= kClientStatisticsConnected;
    record.stateTime = now;
    // The address is stored byte for byte as passed in, with no change of byte order.
    std::memcpy(record.clientAddress, &address, sizeof address);
    record.clientVersion = packedVersion;
}

// Takes no lock and checks no index; the caller must hold m_lock and have validated the client.
// Disconnect count, time away, address, version, CPU and battery values are kept.
void CClientStatistics::ZeroSessionCounters(int client)
{
    ClientStatisticsRecord& record = m_block.records[client];
    record.serverPacketsReceived = record.serverPacketsLost = 0;
    record.clientPacketsReceived = record.clientPacketsLost = 0;
    record.clientReceiveBytes = record.clientSendBytes = 0;
    record.mixerUnderrunCount = record.serverJitter = 0;
    record.receiveBufferFill = record.sendBufferFill = 0;
    record.forcedDropCount = 0;
    record.serverJitterBufferSize = 0;
    record.clientJitter = 0;
    record.clientJitterBufferSize = 0;
    m_clipCounts[client].store(0, std::memory_order_relaxed);
}

void CClientStatistics::RecordClientDisconnect(int client)
{
    if (!IsClientIndex(client))
        return;
    std::lock_guard lock(m_lock);
    ClientStatisticsRecord& record = m_block.records[client];
    // Each call counts, including one for a client already marked as disconnected, so callers
    // should report a disconnect once.
    ++record.disconnectCount;
    record.flags &= static_cast<uint8_t>(~kClientStatisticsConnected);
    record.stateTime = Now();
    ZeroSessionCounters(client);
    // The next session's packet totals start afresh, so a baseline from this session must not be
    // subtracted from them.
    m_clientLostBaseline[client] = 0;
    m_serverLostBaseline[client] = 0;
}

// Puts the record in the disconnected state as of a given time rather than now. It does not count
// as a disconnect: disconnectCount and disconnectedSeconds stay as they are.
void CClientStatistics::RestoreDisconnectedSince(int client, int64_t time)
{
    if (!IsClientIndex(client))
        return;
    std::lock_guard lock(m_lock);
    ClientStatisticsRecord& record = m_block.records[client];
    record.flags &= static_cast<uint8_t>(~kClientStatisticsConnected);
    record.stateTime = time;
    ZeroSessionCounters(client);
}

void CClientStatistics::ResetClientStatistics(int client)
{
    // The value -1 means all clients. The loop runs before the lock is taken because each nested
    // call locks for itself, so other threads can get in between two clients.
    if (client == -1) {
        for (int n = 0; n < kClientCount; ++n)
            ResetClientStatistics(n);
        return;
    }
    if (!IsClientIndex(client))
        return;
    std::lock_guard lock(m_lock);
    ClientStatisticsRecord& record = m_block.records[client];
    m_clientLostBaseline[client] = record.clientPacketsLost;
    m_serverLostBaseline[client] = record.serverPacketsLost;
    m_clipCounts[client].store(0, std::memory_order_relaxed);
    record.disconnectCount = 0;
    record.disconnectedSeconds = 0;
    uint8_t* bytes = reinterpret_cast<uint8_t*>(&record);
    // Zeroes the run of fields from serverPacketsReceived up to, but not including, clientAddress
    // in one go. It depends on the member order of ClientStatisticsRecord: a field moved into that
    // range is reset too, and one moved out of it is not. The three fields below are reset by
    // name.
    std::memset(bytes + offsetof(ClientStatisticsRecord, serverPacketsReceived), 0,
                offsetof(ClientStatisticsRecord, clientAddress) - offsetof(ClientStatisticsRecord, serverPacketsReceived));
    record.serverJitterBufferSize = 0;
    record.clientJitter = 0;
    record.clientJitterBufferSize = 0;
}

void CClientStatistics::SetSipLineCounters(int client, const SipLineCounters& counters)
{
    if (!IsClientIndex(client))
        return;
    std::lock_guard lock(m_lock);
    ClientStatisticsRecord& record = m_block.records[client];
    // The directions cross over because the record is written from the client's side: what the
    // line sent is what the client received, and the reverse.
    record.clientReceiveBytes = counters.bytesSent;
    record.clientSendBytes = counters.bytesReceived;
    record.clientPacketsReceived = counters.packetsSent;
    record.serverPacketsReceived = counters.packetsReceived;
    record.clientPacketsLost = counters.packetsLostByFarEnd - m_clientLostBaseline[client];
    record.serverPacketsLost = counters.packetsLost - m_serverLostBaseline[client];
}

// Fills in the buffer figures that SetSipLineCounters leaves alone. The prefill time is stored
// where SetReceiveAudioStatistics puts the jitter buffer size, so both methods write the same
// field.
void CClientStatistics::SetSipLineRingStatistics(int client, uint16_t underruns, uint16_t forcedDrops, uint16_t prefillMs)
{
    if (!IsClientIndex(client))
        return;
    std::lock_guard lock(m_lock);
    ClientStatisticsRecord& record = m_block.records[client];
    record.mixerUnderrunCount = underruns;
    record.forcedDropCount = forcedDrops;
    record.serverJitterBufferSize = prefillMs;
}

// Merges what the client reports about itself with the server's own counters, then prepares the
// answer. Client-side figures come from the report and server-side figures from the counters
// argument. A bad index or length returns the outcome before anything is recorded.
StatusReportOutcome CClientStatistics::ProcessStatusReport(int client, const uint8_t* report, uint32_t length,
                                                           const ClientAudioCounters& counters)
{
    StatusReportOutcome outcome;
    if (!IsClientIndex(client) || !IsStatusReportSize(length))
        return outcome;
    ClientStatusReport fields{};
    // The length is capped at the size of the struct, and the struct starts zeroed, so fields that
    // a shorter report lacks read as 0 instead of leftover memory.
    std::memcpy(&fields, report, std::min<size_t>(length, sizeof fields));

    std::lock_guard lock(m_lock);
    ClientStatisticsRecord& record = m_block.records[client];
    record.clientPacketsReceived = fields.audioPacketsReceived;
    // The report carries a running total, so the baseline is taken off: a total of 120 with a
    // baseline of 100 is recorded as 20.
    record.clientPacketsLost = fields.audioPacketsLost - m_clientLostBaseline[client];
    record.serverPacketsReceived = counters.packetsReceived;
    record.serverPacketsLost = counters.packetsLost - m_serverLostBaseline[client];
    record.clientReceiveBytes = fields.receiveBytes;
    record.clientSendBytes = fields.sendBytes;
    if (length == 16) {
        // The shortest form has no CPU fields; the marker keeps their zeroed values from being
        // shown as a real load of 0.
        record.systemCpu = record.processCpu = kNotReported;
    } else {
        record.systemCpu = fields.systemCpu;
        record.processCpu = fields.processCpu;
    }
    const bool withJitter = length >= 24;
    // Jitter and battery values are present from 24 bytes upwards, so the 18 and 20 byte forms
    // take the other branch.
    if (withJitter) {
        record.clientJitter = fields.jitter;
        record.clientJitterBufferSize = static_cast<uint16_t>(fields.jitterBufferSize);
        record.batteryLevel = fields.batteryLevel;
        record.batteryState = fields.batteryState;
        outcome.batteryReported = true;
        outcome.batteryLevel = fields.batteryLevel;
        outcome.batteryState = fields.batteryState;
    } else {
        // Here -1 stands for a jitter the client did not report, and the buffer size falls back to
        // the configured setting from the counters.
        record.clientJitter = -1;
        record.clientJitterBufferSize = counters.jitterBufferSetting;
        // A 16 byte report leaves the stored battery values untouched, while the 18 and 20 byte
        // forms overwrite them with the not-reported marker.
        if (length != 16)
            record.batteryLevel = record.batteryState = kNotReported;
    }
    // Only the 48 byte form carries a position. Latitude and longitude both 0 are taken as no
    // position, so the last known one is kept; a single 0 is still accepted.
    if (length == 48 && (fields.latitude != 0 || fields.longitude != 0)) {
        ClientPosition& position = m_positions[client];
        // The accompanying values are refreshed only together with new coordinates. A report from
        // the same spot changes nothing and does not set the changed mark.
        if (fields.latitude != position.latitude || fields.longitude != position.longitude) {
            position.latitude = fields.latitude;
            position.longitude = fields.longitude;
            std::memcpy(position.values.data(), fields.positionValues, sizeof fields.positionValues);
            position.changed = true;
        }
    }

    outcome.answered = true;
    outcome.response.audioPacketsReceived = counters.packetsReceived;
    // The answer carries the raw total, without the baseline that was subtracted for the record.
    outcome.response.audioPacketsLost = counters.packetsLost;
    if (withJitter) {
        // These two come from the record as last written by the audio side, not from the report
        // being processed.
        outcome.response.jitter = static_cast<int16_t>(record.serverJitter);
        outcome.response.jitterBufferSize = static_cast<int16_t>(record.serverJitterBufferSize);
    }
    return outcome;
}

void CClientStatistics::SetReceiveBufferFill(int client, uint8_t ms)
{
    if (!IsClientIndex(client))
        return;
    std::lock_guard lock(m_lock);
    m_block.records[client].receiveBufferFill = ms;
}

void CClientStatistics::SetSendBufferFill(int client, uint8_t ms)
{
    if (!IsClientIndex(client))
        return;
    std::lock_guard lock(m_lock);
    m_block.records[client].sendBufferFill = ms;
}

// Overwrites the stored figures with the latest ones rather than adding to them, so the caller has
// to pass totals where totals are wanted.
void CClientStatistics::SetReceiveAudioStatistics(int client, uint16_t underflows, uint16_t jitter,
                                                  uint16_t jitterBufferSize, uint16_t droppedFrames)
{
    if (!IsClientIndex(client))
        return;
    std::lock_guard lock(m_lock);
    ClientStatisticsRecord& record = m_block.records[client];
    record.mixerUnderrunCount = underflows;
    record.serverJitter = jitter;
    record.serverJitterBufferSize = jitterBufferSize;
    record.forcedDropCount = droppedFrames;
}

void CClientStatistics::AddClipCount(int client, uint32_t samples)
{
    // Adding without m_lock keeps the caller from waiting on a reader that is copying the block.
    // Relaxed order is enough because no other data depends on the count.
    if (IsClientIndex(client))
        m_clipCounts[client].fetch_add(static_cast<uint8_t>(samples), std::memory_order_relaxed);
}

// Expects m_lock to be held and the index to be checked, as GetRecord does. The clip count is
// filled into the returned copy, leaving m_block unchanged.
ClientStatisticsRecord CClientStatistics::ReadRecord(int client) const
{
    ClientStatisticsRecord record = m_block.records[client];
    record.receiveClipCount = m_clipCounts[client].load(std::memory_order_relaxed);
    return record;
}

ClientStatisticsRecord CClientStatistics::GetRecord(int client) const
{
    if (!IsClientIndex(client))
        return ClientStatisticsRecord{};
    std::lock_guard lock(m_lock);
    return ReadRecord(client);
}

ClientPosition CClientStatistics::GetPosition(int client) const
{
    std::lock_guard lock(m_lock);
    return IsClientIndex(client) ? m_positions[client] : ClientPosition{};
}

// The result always has the full block size with every record in it; recordCount is only written
// into the header and does not shorten the copy.
std::vector<uint8_t> CClientStatistics::CopyBlock(uint32_t recordCount) const
{
    std::vector<uint8_t> bytes(sizeof(ClientStatisticsBlock));
    {
        std::lock_guard lock(m_lock);
        std::memcpy(bytes.data(), &m_block, sizeof m_block);
        // The live clip counts are patched into the copied bytes at each record's offset, since
        // the block itself does not hold them.
        for (size_t client = 0; client < kClientCount; ++client)
            bytes[offsetof(ClientStatisticsBlock, records) + sizeof(ClientStatisticsRecord) * client +
                  offsetof(ClientStatisticsRecord, receiveClipCount)] = m_clipCounts[client].load(std::memory_order_relaxed);
    }
    const int64_t now = Now();
    // Count and time go into the copy only, outside the lock, because bytes is local by now.
    // Writing them with memcpy avoids any alignment demand on the byte buffer.
    std::memcpy(bytes.data() + offsetof(ClientStatisticsBlock, recordCount), &recordCount, sizeof recordCount);
    std::memcpy(bytes.data() + offsetof(ClientStatisticsBlock, currentTime), &now, sizeof now);
    return bytes;
}

CClientStatistics& GetClientStatistics()
{
    static CClientStatistics statistics;
    return statistics;
}

void ClearClientStatistics()
{
    GetClientStatistics().Clear();
}
