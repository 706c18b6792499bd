/*
 * Keeps one process-wide device pointer, where null selects the built-in device that accepts every
 * request.
 */
#include "platform/timerdevice.h"

#include <atomic>

namespace {

class CSystemTimerDevice : public ITimerDevice {
public:
    int BeginPeriod(uint32_t) override { return 0; }
    int EndPeriod(uint32_t) override { return 0; }
    int GetMinimumPeriod(uint32_t& periodMs) override
    {
        periodMs = 1;
        return 0;
    }
};

CSystemTimerDevice g_systemDevice;
std::atomic<ITimerDevice*> g_device{nullptr};

} // namespace

ITimerDevice& TimerDevice()
{
    ITimerDevice* device = g_device.load(std::memory_order_acquire);
    return device ? *device : g_systemDevice;
}

void SetTimerDevice(ITimerDevice* device)
{
    // Pairs with the acquire load, so a thread that sees the pointer also sees the device's
    // earlier initialisation.
    g_device.store(device, std::memory_order_release);
}
