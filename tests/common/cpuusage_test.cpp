/*
 * Drives CCpuUsage with a fake clock and fake tick counters, so that each percentage can be worked
 * out by hand. A test adds ticks with Run, moves the clock and then calls Sample, which returns
 * the system and process percentages as a pair. The last test reads the real counters of the
 * machine instead.
 */
#include "common/cpuusage.h"

#include "support/fakeclock.h"

#include <gtest/gtest.h>

namespace {

/** Times that a test moves forward: each step adds busy and idle ticks to the machine and busy ones to the process. */
class FakeCpuTimes : public ICpuTimes {
public:
    bool ReadSystemTimes(SystemCpuTimes& times) override
    {
        times = system;
        return systemReadable;
    }
    bool ReadProcessTimes(ProcessCpuTimes& times) override
    {
        times = process;
        return true;
    }
    void Run(uint64_t busy, uint64_t idle, uint64_t processBusy)
    {
        system.user += busy / 2;
        // Kernel time includes idle time, so user plus kernel grows by exactly busy + idle. With
        // busy 5 and idle 10, user gains 2 and kernel 3 + 10, a total of 15.
        system.kernel += busy - busy / 2 + idle;
        system.idle += idle;
        process.user += processBusy;
    }

    SystemCpuTimes system{1000000, 3000000, 2000000};
    ProcessCpuTimes process{500, 700};
    bool systemReadable = true;
};

class CpuUsageTest : public ::testing::Test {
protected:
    void SetUp() override { m_usage.InitializeCpuUsage(); }

    std::pair<int, int> Sample()
    {
        int system = -1, process = -1;
        m_usage.GetCpuUsage(system, process);
        return {system, process};
    }

    FakeClock m_clock;
    FakeCpuTimes m_times;
    // Declared after m_times because it is given that object's address, and members are built in
    // order of declaration.
    CCpuUsage m_usage{&m_times};
};

TEST_F(CpuUsageTest, SamplesAtMostEvery500Milliseconds)
{
    // Of 100 new ticks 50 are busy and 25 belong to the process, hence 50 and 25. A new sample
    // needs more than 500 ms; until then the previous result is returned.
    m_times.Run(50, 50, 25);
    m_clock.Advance(500);
    EXPECT_EQ(Sample(), std::make_pair(0, 0));
    m_clock.Advance(1);
    EXPECT_EQ(Sample(), std::make_pair(50, 25));
    m_times.Run(100, 0, 100);
    m_clock.Advance(100);
    EXPECT_EQ(Sample(), std::make_pair(50, 25));
}

TEST_F(CpuUsageTest, AveragesTheLastFiveSamples)
{
    // The expected values are averages over the samples so far, rounded down: the third process
    // value is (100 + 0 + 10) / 3 = 36. At the sixth step the first 100 drops out, leaving (0 + 50
    // + 30 + 20 + 0) / 5 = 20.
    const struct {
        uint64_t busy, idle, processBusy;
        int system, process;
    } steps[] = {
        {100, 0, 100, 100, 100}, {0, 100, 0, 50, 50}, {50, 50, 10, 50, 36}, {30, 70, 0, 45, 27}, {20, 80, 5, 40, 23},
        // The sixth sample replaces the first.
        {0, 100, 0, 20, 3},
    };
    for (const auto& step : steps) {
        m_times.Run(step.busy, step.idle, step.processBusy);
        m_clock.Advance(600);
        EXPECT_EQ(Sample(), std::make_pair(step.system, step.process)) << step.busy;
    }
}

TEST_F(CpuUsageTest, TimesThatCannotBeReadGiveAZeroSample)
{
    m_times.Run(100, 0, 50);
    m_clock.Advance(600);
    EXPECT_EQ(Sample(), std::make_pair(100, 50));
    // The failed read counts as a sample of 0 for both values, so the averages halve to 50 and 25.
    m_times.systemReadable = false;
    m_times.Run(100, 0, 50);
    m_clock.Advance(600);
    EXPECT_EQ(Sample(), std::make_pair(50, 25));
}

TEST(CpuTimes, TheSystemSourceReadsProc)
{
    SystemCpuTimes system;
    ProcessCpuTimes process;
    ASSERT_TRUE(SystemCpuTimesSource().ReadSystemTimes(system));
    ASSERT_TRUE(SystemCpuTimesSource().ReadProcessTimes(process));
    EXPECT_GT(system.kernel + system.user, 0u);
    EXPECT_LE(system.idle, system.kernel);

    // Burn some processor time so that the process's ticks move.
    ProcessCpuTimes later = process;
    volatile uint64_t sink = 0;
    // Ticks are coarse, so the work repeats until the counters move, for at most 100 rounds.
    for (int round = 0; round < 100 && later.user + later.kernel == process.user + process.kernel; ++round) {
        for (int i = 0; i < 20000000; ++i)
            sink = sink + i;
        ASSERT_TRUE(SystemCpuTimesSource().ReadProcessTimes(later));
    }
    EXPECT_GT(later.user + later.kernel, process.user + process.kernel);
}

} // namespace
