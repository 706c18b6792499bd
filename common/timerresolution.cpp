/*
 * Changes the timer period through the platform's timer device and logs measured sleep times from
 * before and after. At most one request is in force: a new one first ends the old, and 0 only ends
 * it. Changing between two periods blocks the caller for two pauses of 100 ms and four
 * measurements of ten sleeps each.
 */
#include "common/timerresolution.h"

#include "common/debuglog.h"
#include "platform/clock.h"
#include "platform/timerdevice.h"

namespace {
uint16_t g_currentPeriod = 0;
}

uint16_t MeasureTimerResolution()
{
    uint64_t largest = 0;
    for (int i = 0; i < 10; ++i) {
        const uint64_t before = MonotonicMicroseconds();
        SleepMs(1);
        // Adding 500 rounds to the nearest millisecond: 1499 µs gives 1, 1500 µs gives 2.
        const uint64_t ms = (MonotonicMicroseconds() - before + 500) / 1000;
        if (ms > largest)
            largest = ms;
    }
    return uint16_t(largest);
}

void SetTimerResolution(uint16_t periodMs)
{
    if (periodMs == g_currentPeriod)
        return;
    ITimerDevice& device = TimerDevice();
    if (g_currentPeriod != 0) {
        const uint16_t before = MeasureTimerResolution();
        if (const int error = device.EndPeriod(g_currentPeriod); error != 0) {
            DebugPrint("***ERROR*** Failed to set requested timer resolution ... Error Code: %d", error);
        } else {
            SleepMs(100);
            DebugPrint("***NOTICE*** Global System Timer Resolution restored after change to %d ms! ... Time before: "
                       "%d ms, Time after: %d ms",
                       g_currentPeriod, before, MeasureTimerResolution());
        }
        // Cleared even when EndPeriod failed, so the old period is not ended a second time.
        g_currentPeriod = 0;
    }
    if (periodMs == 0)
        return;
    const uint16_t before = MeasureTimerResolution();
    uint32_t minimum = 0;
    if (const int error = device.GetMinimumPeriod(minimum); error != 0) {
        DebugPrint("***ERROR*** Failed to get capability of timer resolution ... Error Code: %d", error);
        return;
    }
    const uint32_t period = periodMs > minimum ? periodMs : minimum;
    if (const int error = device.BeginPeriod(period); error != 0) {
        DebugPrint("***ERROR*** Failed to set requested timer resolution of %d ... Error Code: %d", period, error);
        return;
    }
    SleepMs(100);
    const uint16_t after = MeasureTimerResolution();
    // Stores the period raised to the device's minimum, so that EndPeriod later names the one
    // BeginPeriod was given: a request for 1 with a minimum of 2 stores 2.
    g_currentPeriod = uint16_t(period);
    DebugPrint("***NOTICE*** Global System Timer Resolution set to %d ms! ... Time before: %d ms, Time after: %d ms",
               period, before, after);
}

uint16_t GetTimerResolution()
{
    return g_currentPeriod;
}
