/*
 * Checks how a client's statistics are filled from status reports of several lengths, and what a
 * reset, a connect, a disconnect and the block copy make of them. Report builds the bytes and cuts
 * them to a length, Process hands them in for client 3 with fixed server-side counts, and the
 * tests read back the record, the position or the block. Order matters: lost counts are relative
 * to the last reset, and time away needs a disconnect recorded before the connect.
 */
#include "hallisto/core/clients/clientstatistics.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <vector>

namespace {

// Returns the field by value, because the test macros bind their arguments to references, which a
// field of a packed record may not allow.
template <typename T>
T Copy(T value)
{
    return value;
}

/** A status report of the size: counters 100, 7, 5000, 6000, then CPU 35/12, jitter 30, buffer 60, battery 80/2, position. */
std::vector<uint8_t> Report(size_t size, double latitude = 0, double longitude = 0)
{
    ClientStatusReport fields{100, 7, 5000, 6000, 35, 12, 30, 60, 80, 2, latitude, longitude, {1, 2, 3}};
    // Starts at the full 48 bytes so that the struct copy fits for every size asked for; the cut
    // comes afterwards.
    std::vector<uint8_t> bytes(48, 0);
    std::memcpy(bytes.data(), &fields, sizeof fields);
    bytes.resize(size);
    return bytes;
}

StatusReportOutcome Process(CClientStatistics& statistics, const std::vector<uint8_t>& report)
{
    // The server's side of the report: 40 packets received, 4 lost, and a buffer size of 120 that
    // the record takes when the client reports none.
    return statistics.ProcessStatusReport(3, report.data(), uint32_t(report.size()), {40, 4, 120});
}

TEST(ClientStatistics, EachReportFormFillsItsFields)
{
    // A report of 16 bytes leaves the CPU at 255, and jitter and buffer come from the client only
    // from 24 bytes on. A length of 36 matches no form, so it gets no answer and the record stays
    // zero.
    const struct {
        size_t size;
        bool answered;
        uint8_t cpu;
        int16_t clientJitter;
        uint16_t clientBuffer;
        uint8_t battery;
    } cases[] = {
        {16, true, 255, -1, 120, 0},
        {18, true, 35, -1, 120, 255},
        {20, true, 35, -1, 120, 255},
        {24, true, 35, 30, 60, 80},
        {40, true, 35, 30, 60, 80},
        {48, true, 35, 30, 60, 80},
        {36, false, 0, 0, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.size);
        // A new object for each case, so no field can carry over from a longer report.
        CClientStatistics statistics;
        const StatusReportOutcome outcome = Process(statistics, Report(c.size));
        EXPECT_EQ(outcome.answered, c.answered);
        EXPECT_EQ(outcome.batteryReported, c.size >= 24 && c.answered);
        const ClientStatisticsRecord record = statistics.GetRecord(3);
        EXPECT_EQ(record.systemCpu, c.cpu);
        EXPECT_EQ(Copy(record.clientJitter), c.clientJitter);
        EXPECT_EQ(Copy(record.clientJitterBufferSize), c.clientBuffer);
        EXPECT_EQ(record.batteryLevel, c.battery);
        if (!c.answered)
            continue;
        EXPECT_EQ(Copy(record.clientPacketsReceived), 100u);
        EXPECT_EQ(Copy(record.serverPacketsReceived), 40u);
        EXPECT_EQ(Copy(record.serverPacketsLost), 4u);
        EXPECT_EQ(outcome.response.audioPacketsReceived, 40u);
        EXPECT_EQ(outcome.response.audioPacketsLost, 4u);
    }
}

TEST(ClientStatistics, ResetMakesTheLostCountsStartFromZero)
{
    CClientStatistics statistics;
    Process(statistics, Report(16));
    // The argument -1 takes in client 3 without naming it. The counts so far become the baseline,
    // so the same report again gives 7 - 7 = 0 lost by the client and 4 - 4 = 0 by the server.
    statistics.ResetClientStatistics(-1);
    EXPECT_EQ(Copy(statistics.GetRecord(3).clientPacketsLost), 0u);
    const StatusReportOutcome outcome = Process(statistics, Report(16));
    EXPECT_EQ(Copy(statistics.GetRecord(3).clientPacketsLost), 0u);
    EXPECT_EQ(Copy(statistics.GetRecord(3).serverPacketsLost), 0u);
    // The answer carries the server's running count, not reduced by the baseline.
    EXPECT_EQ(outcome.response.audioPacketsLost, 4u);
}

TEST(ClientStatistics, TimeAwayIsAddedOnlyAfterADisconnect)
{
    CClientStatistics statistics;
    // No disconnect has been recorded in this object, so the connect below adds nothing although
    // the restored time lies 100 seconds back.
    statistics.RestoreDisconnectedSince(3, int64_t(std::time(nullptr)) - 100);
    statistics.RecordClientConnect(3, 0x0100007F, 0x56110050);
    ClientStatisticsRecord record = statistics.GetRecord(3);
    EXPECT_EQ(Copy(record.disconnectedSeconds), 0);
    EXPECT_EQ(record.flags & kClientStatisticsConnected, kClientStatisticsConnected);
    // The lowest byte of 0x0100007F is 0x7F, which is 127 and comes first in the stored address.
    EXPECT_EQ(record.clientAddress[0], 127);
    EXPECT_EQ(Copy(record.clientVersion), 0x56110050u);

    statistics.RecordClientDisconnect(3);
    // Set after the disconnect, so the time away counts from 100 seconds ago and not from the
    // disconnect just recorded.
    statistics.RestoreDisconnectedSince(3, int64_t(std::time(nullptr)) - 100);
    statistics.RecordClientConnect(3, 0, 0);
    record = statistics.GetRecord(3);
    EXPECT_EQ(Copy(record.disconnectCount), 1u);
    EXPECT_GE(Copy(record.disconnectedSeconds), 100);
    // Leaves two seconds for the clock to move on while the test runs.
    EXPECT_LE(Copy(record.disconnectedSeconds), 102);
}

TEST(ClientStatistics, DisconnectZeroesTheSessionCounters)
{
    CClientStatistics statistics;
    statistics.RecordClientConnect(3, 0, 0);
    Process(statistics, Report(24));
    statistics.RecordClientDisconnect(3);
    const ClientStatisticsRecord record = statistics.GetRecord(3);
    EXPECT_EQ(record.flags & kClientStatisticsConnected, 0);
    EXPECT_EQ(Copy(record.clientPacketsReceived), 0u);
    EXPECT_EQ(Copy(record.clientSendBytes), 0u);
    // A disconnect sets the jitter to 0, not to the -1 that a report without jitter leaves.
    EXPECT_EQ(Copy(record.clientJitter), 0);
    // CPU and battery stay as last reported.
    EXPECT_EQ(record.systemCpu, 35);
    EXPECT_EQ(record.batteryLevel, 80);
}

TEST(ClientStatistics, PositionIsStoredOnlyWhenReportedAndChanged)
{
    CClientStatistics statistics;
    // Latitude and longitude are both 0 here, which counts as no position, so nothing is marked as
    // changed.
    Process(statistics, Report(48));
    EXPECT_FALSE(statistics.GetPosition(3).changed);
    Process(statistics, Report(48, 47.5, 8.25));
    const ClientPosition position = statistics.GetPosition(3);
    EXPECT_TRUE(position.changed);
    EXPECT_EQ(position.latitude, 47.5);
    EXPECT_EQ(position.longitude, 8.25);
    EXPECT_EQ(position.values[2], 3);
    // A later report without a position must not overwrite the stored one.
    Process(statistics, Report(48));
    EXPECT_EQ(statistics.GetPosition(3).latitude, 47.5);
}

TEST(ClientStatistics, BlockCarriesTheRecordCountAndTheTime)
{
    CClientStatistics statistics;
    statistics.RecordClientConnect(2, 0, 0);
    const std::vector<uint8_t> block = statistics.CopyBlock(3);
    // 4 bytes of count, 8 of time and 1000 records of 80 bytes make 80012. The size does not
    // shrink with the count of 3 asked for.
    ASSERT_EQ(block.size(), 80012u);
    uint32_t count;
    int64_t time;
    // Copied out bytewise, because the time starts at offset 4, where an 8-byte integer may be
    // misaligned.
    std::memcpy(&count, block.data(), 4);
    std::memcpy(&time, block.data() + 4, 8);
    EXPECT_EQ(count, 3u);
    EXPECT_NEAR(double(time), double(std::time(nullptr)), 2);
    // Client 2's record starts at 12 + 2 * 80 = 172, and its first byte holds the flags.
    EXPECT_EQ(block[12 + 2 * 80] & kClientStatisticsConnected, kClientStatisticsConnected);
}

} // namespace
