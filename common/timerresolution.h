#pragma once
// The system-wide timer resolution that the server raises while it runs.

#include <cstdint>

/** Granularity of a 1 ms sleep: the largest of ten measurements, in whole milliseconds. */
uint16_t MeasureTimerResolution();

/** Requests a period in ms (0 = none), restoring any earlier request first. */
void SetTimerResolution(uint16_t periodMs);

/** The period currently requested, 0 when none. */
uint16_t GetTimerResolution();
