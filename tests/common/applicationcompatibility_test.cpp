/*
 * Checks the oldest accepted version of each listed application through a table of packed
 * versions, many of them right at the limit.
 */
#include "common/applicationcompatibility.h"

#include "common/applicationids.h"

#include <gtest/gtest.h>

namespace {

TEST(ApplicationCompatibility, EachApplicationHasItsOldestCompatibleVersion)
{
    // In the newer layout the top three hex digits are the version and the next three the build:
    // 0x40000162 is 4.0.0 build 1. Pairs such as builds 0 and 1 of one application pin the limit
    // from both sides. The last row shows that an unknown application is refused even at the
    // highest value.
    const struct {
        uint32_t applicationId, packed;
        bool compatible;
    } cases[] = {
        {APP_ID_PEMBERLY, 0x56000062, false},           // console 5.6.0
        {APP_ID_PEMBERLY, 0x56100062, true},            // console 5.6.1 build 0
        {APP_ID_ADMIN_CONSOLE_TOLVANIC, 0x5FFFFF62, true},
        {APP_ID_HALLISTO, 0x56000D62, false},
        {APP_ID_SERVER_58EB009C, 0x60000062, true},
        {APP_ID_TALLY_CLIENT, 0x40000062, false},       // 4.0.0 build 0
        {APP_ID_TALLY_CLIENT, 0x40000162, true},        // 4.0.0 build 1
        {APP_ID_CONTROL_PANEL_FOR_WINDOWS, 0x3FFFFF62, false},
        {APP_ID_CONTROL_PANEL_FOR_WINDOWS, 0x40000000, true},
        {APP_ID_IOS_CLIENT, 0x04000000, true},          // older layout, 4.0.0
        {APP_ID_DEVICE_INTERFACE, 0x1FFFFF62, false},
        {APP_ID_DEVICE_INTERFACE_TOLVANIC, 0x20000062, true},
        {APP_ID_CLIENT_A3AA4968, 0x30FFFF62, false},
        {APP_ID_CLIENT_E969B21A, 0x31000062, true},
        {0x12345678, 0xFFFFFFFF, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(IsApplicationVersionCompatible(c.applicationId, c.packed), c.compatible)
            << std::hex << c.applicationId << ' ' << c.packed;
}

} // namespace
