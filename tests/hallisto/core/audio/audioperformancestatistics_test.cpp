// The mixer's and the receive buffers' performance reports: nothing until monitoring is on and
// the first report is due, then the 30-second figures, and new historical highs at once.

#include "hallisto/core/audio/audioperformancestatistics.h"

#include "support/debugcapture.h"
#include "support/fakeclock.h"
#include "support/verbosedebugfilter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace {

// Drives the statistics object through its reporting cycle and checks the exact lines it logs.
// Recording calls only gather figures, and Report(), called repeatedly, decides by the fake clock
// whether a summary is due. The first test follows one object from the silent start through a full
// interval to a new high, so its steps depend on their order. The second holds a report in the
// middle of its log output to check that recording goes on meanwhile and loses nothing.
TEST(AudioPerformanceStatistics, ReportsTheCycleFiguresWhenDueAndNewHighsAtOnce)
{
    FakeClock clock;
    VerboseDebugFilter verbose;
    DebugCapture debug;
    AudioPerformanceStatistics statistics;
    EXPECT_FALSE(statistics.IsMixerMonitoringOn()) << "read from the filter at the first report";

    statistics.Report();
    clock.Advance(AudioPerformanceStatistics::kFirstReportMs);
    statistics.Report();
    EXPECT_TRUE(statistics.IsMixerMonitoringOn());
    EXPECT_TRUE(statistics.IsBufferMonitoringOn());
    EXPECT_EQ(debug.Lines().size(), 0u) << "nothing gathered yet";

    statistics.RecordCycle({300, 20, 10, 30, 5});
    // A run time above 65535 on purpose: the report shows it as 70000 - 65536 = 4464 us.
    statistics.RecordCycle({70000, 40, 11, 31, 6});
    statistics.RecordStart(0, 4);
    statistics.RecordStart(3, 1);
    statistics.RecordBufferPoolUse(40, 25000);
    statistics.RecordBufferPoolUse(12, 25000);
    statistics.AddReceivedTraffic(6000, 3750000);
    statistics.Report();
    EXPECT_EQ(debug.Count("Mixer Performance Historical High"), 0u) << "reporting starts with the first due report";

    clock.Advance(AudioPerformanceStatistics::kReportIntervalMs);
    statistics.Report();
    EXPECT_EQ(debug.Count("Audio Buffer Pool Cycle Low ... In Use: 12, Allocated: 25000"), 1u);
    EXPECT_EQ(debug.Count("Audio Buffer Pool Cycle High ... In Use: 40, Allocated: 25000"), 1u);
    // Over the 30 s interval, 6000 packets make 200 /s, and 3750000 bytes are 30000000 bits, so 30
    // mb and 1000 kbps.
    EXPECT_EQ(debug.Count("Audio Receive Packets Cycle High ... Packets Received: 6000, Data Received: 30 mb, Packet "
                          "Rate: 200 /s, Data Rate: 1000 kbps/s"),
              1u);
    EXPECT_EQ(debug.Count("Mixer Performance Cycle Low ... Run Time: 300 us, Mutex Time: 20 us, Input Transfers: 10, "
                          "Output Mixes: 30, Output Transfers: 5"),
              1u);
    // Microseconds go out as 16 bits, as the reports have always carried them.
    EXPECT_EQ(debug.Count("Mixer Performance Cycle High ... Run Time: 4464 us, Mutex Time: 40 us"), 1u);
    // The high is picked by start deviation and its two figures stay together: the delay of 1 ms
    // belongs to the start 3 ms off, while the larger delay of 4 ms came with a deviation of 0.
    EXPECT_EQ(debug.Count("Mixer Scheduling Cycle High ... Start Deviation: 3 ms, Scheduling Delay: 1 ms, Late "
                          "Scheduling: 1 out of 2"),
              1u);

    // From now on a new historical high is reported at the next turn, once.
    statistics.RecordCycle({90000, 1, 12, 32, 7});
    statistics.RecordStart(9, 8);
    statistics.Report();
    statistics.Report();
    // 90000 - 65536 = 24464. The second Report() finds no newer high, so the count stays at one.
    EXPECT_EQ(debug.Count("Mixer Performance Historical High ... Run Time: 24464 us, Input Transfers: 12, Output Mixes: "
                          "32, Output Transfers: 7"),
              1u);
    EXPECT_EQ(debug.Count("Mixer Scheduling Historical High ... Start Deviation: 9 ms, Scheduling Delay: 8 ms,"), 1u);
}

TEST(AudioPerformanceStatistics, TheMixerRecordsWhileAReportIsBeingWritten)
{
    FakeClock clock;
    VerboseDebugFilter verbose;
    DebugCapture debug;
    AudioPerformanceStatistics statistics;
    statistics.Report();
    clock.Advance(AudioPerformanceStatistics::kFirstReportMs);
    statistics.Report();
    statistics.RecordCycle({300, 20, 10, 30, 5});
    clock.Advance(AudioPerformanceStatistics::kReportIntervalMs);

    // The report's first line does not get through: its writer waits in the log.
    debug.Hold();
    std::thread reporter([&] { statistics.Report(); });
    // Recording must not begin before the report is stuck in the log, or the test would prove
    // nothing.
    ASSERT_TRUE(debug.WaitForHeldWriter());
    auto recorded = std::async(std::launch::async, [&] {
        statistics.RecordCycle({400, 20, 10, 30, 5});
        statistics.RecordStart(2, 1);
    });
    // The result is kept, not asserted here: a failed assertion would leave the test with the
    // writer still held and the reporter thread unjoined.
    const bool finished = recorded.wait_for(std::chrono::minutes(1)) == std::future_status::ready;
    debug.Release();
    reporter.join();
    ASSERT_TRUE(finished) << "the mixer waited for the report's lines";
    EXPECT_EQ(debug.Count("Mixer Performance Cycle Low ... Run Time: 300 us"), 1u);

    clock.Advance(AudioPerformanceStatistics::kReportIntervalMs);
    statistics.Report();
    // A low of 400 and not 300 shows that the earlier cycle was cleared with its own report.
    EXPECT_EQ(debug.Count("Mixer Performance Cycle Low ... Run Time: 400 us"), 1u) << "recorded for the next report";
}

} // namespace
