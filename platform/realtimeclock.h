#pragma once
// Whether the process clock (platform/clock.h) runs at the pace of real time, for waits that
// sleep on a real-time primitive and must still follow a test clock.

/** True while no test clock is installed. */
bool IsRealTimeClock();
