#pragma once
// The class a client's device type sorts under in the lists that group clients by kind.

#include "common/configurationrecords.h"

/** 10 control panels, 50 device interfaces, 100 SIP devices, 150 any other type. */
constexpr int DeviceClass(int deviceType)
{
    return IsControlPanelType(deviceType) ? 10 : IsDeviceInterfaceType(deviceType) ? 50 : IsSipDeviceType(deviceType) ? 100 : 150;
}
