/*
 * Checks that the global timer resolution is raised, reported and restored through a replaceable
 * timer device, and that sleep granularity can be measured. The recording device stands in for the
 * system one and logs each period begun and ended.
 */
#include "common/timerresolution.h"

#include "platform/timerdevice.h"
#include "support/debugcapture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Installs itself on construction and uninstalls on destruction, so it must outlive the calls
// under test.
class RecordingTimerDevice : public ITimerDevice {
public:
    explicit RecordingTimerDevice(uint32_t minimum) : m_minimum(minimum) { SetTimerDevice(this); }
    ~RecordingTimerDevice() override { SetTimerDevice(nullptr); }
    int BeginPeriod(uint32_t ms) override
    {
        begun.push_back(ms);
        return 0;
    }
    int EndPeriod(uint32_t ms) override
    {
        ended.push_back(ms);
        return 0;
    }
    int GetMinimumPeriod(uint32_t& ms) override
    {
        ms = m_minimum;
        return 0;
    }
    std::vector<uint32_t> begun, ended;

private:
    uint32_t m_minimum;
};

TEST(TimerResolutionTest, RaisesToDeviceMinimumOnceAndRestoresIt)
{
    DebugCapture capture;
    RecordingTimerDevice device(2);
    // The device cannot go below 2 ms, so the request for 1 becomes 2.
    SetTimerResolution(1);
    SetTimerResolution(2); // equals the setting in effect
    EXPECT_EQ(device.begun, std::vector<uint32_t>{2});
    EXPECT_EQ(GetTimerResolution(), 2);
    SetTimerResolution(0);
    // The period ended must be the one begun, 2, not the 1 first asked for.
    EXPECT_EQ(device.ended, std::vector<uint32_t>{2});
    EXPECT_EQ(GetTimerResolution(), 0);
    EXPECT_EQ(capture.Count("***NOTICE*** Global System Timer Resolution set to 2 ms!"), 1u);
    EXPECT_EQ(capture.Count("***NOTICE*** Global System Timer Resolution restored after change to 2 ms!"), 1u);
}

TEST(TimerResolutionTest, MeasuresSleepGranularity)
{
    const uint16_t ms = MeasureTimerResolution();
    EXPECT_GE(ms, 1);
}

} // namespace
