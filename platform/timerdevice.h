#pragma once
// The system timer device: requests for timer resolution. Linux timers are already fine-grained,
// so the default device accepts every request and does nothing; tests install their own.

#include <cstdint>

class ITimerDevice {
public:
    virtual ~ITimerDevice() = default;
    /** Returns 0 or an error code. */
    virtual int BeginPeriod(uint32_t periodMs) = 0;
    virtual int EndPeriod(uint32_t periodMs) = 0;
    /** Returns 0 and the device minimum period, or an error code. */
    virtual int GetMinimumPeriod(uint32_t& periodMs) = 0;
};

ITimerDevice& TimerDevice();

/** Installs a device; null restores the default one. */
void SetTimerDevice(ITimerDevice* device);
