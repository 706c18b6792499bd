/*
 * Answers whether a peer program is recent enough by looking its ID up in a fixed table of minimum
 * versions and comparing the decoded version with the one found. An ID without a row is refused.
 */
#include "common/applicationcompatibility.h"

#include "common/applicationids.h"
#include "common/softwareversion.h"

namespace {

/** The oldest compatible version; kAnyVersionPart ends the comparison there. */
struct MinimumVersion {
    uint16_t major, minor, sub, build;
};

constexpr MinimumVersion kFrom5_6_1 = {5, 6, 1, kAnyVersionPart};
constexpr MinimumVersion kFrom4_0_0_1 = {4, 0, 0, 1};
constexpr MinimumVersion kFromMajor4 = {4, 0, kAnyVersionPart, kAnyVersionPart};
constexpr MinimumVersion kFromMajor2 = {2, 0, kAnyVersionPart, kAnyVersionPart};
constexpr MinimumVersion kFrom3_1 = {3, 1, kAnyVersionPart, kAnyVersionPart};

// Each ID has one row, so the order of the rows does not affect the answer. A new application
// needs a row here, or each of its versions is refused.
constexpr struct {
    uint32_t applicationId;
    MinimumVersion minimum;
} kRules[] = {
    {APP_ID_HALLISTO, kFrom5_6_1},
    {APP_ID_SERVER_0B23A16D, kFrom5_6_1},
    {APP_ID_SERVER_364D4602, kFrom5_6_1},
    {APP_ID_SERVER_58EB009C, kFrom5_6_1},
    {APP_ID_ADMIN_CONSOLE, kFrom5_6_1},
    {APP_ID_ADMIN_CONSOLE_28CFA05A, kFrom5_6_1},
    {APP_ID_ADMIN_CONSOLE_TOLVANIC, kFrom5_6_1},
    {APP_ID_PEMBERLY, kFrom5_6_1},
    {APP_ID_TALLY_CLIENT, kFrom4_0_0_1},
    {APP_ID_CLIENT_1277B497, kFromMajor4},
    {APP_ID_CONTROL_PANEL_FOR_WINDOWS_TOLVANIC, kFromMajor4},
    {APP_ID_CLIENT_3C4DCC74, kFromMajor4},
    {APP_ID_CONTROL_PANEL_FOR_JAVA, kFromMajor4},
    {APP_ID_IOS_CLIENT, kFromMajor4},
    {APP_ID_CLIENT_658AAD6D, kFromMajor4},
    {APP_ID_CONTROL_PANEL_FOR_JAVA_TOLVANIC, kFromMajor4},
    {APP_ID_CLIENT_849FBF98, kFromMajor4},
    {APP_ID_CLIENT_90B6A53A, kFromMajor4},
    {APP_ID_CONTROL_PANEL_FOR_WINDOWS, kFromMajor4},
    {APP_ID_DEVICE_INTERFACE_TOLVANIC, kFromMajor2},
    {APP_ID_DEVICE_INTERFACE, kFromMajor2},
    {APP_ID_CLIENT_A3AA4968, kFrom3_1},
    {APP_ID_CLIENT_E969B21A, kFrom3_1},
};

} // namespace

bool IsApplicationVersionCompatible(uint32_t applicationId, uint32_t packedVersion)
{
    for (const auto& rule : kRules) {
        if (rule.applicationId != applicationId)
            continue;
        CSoftwareVersion version;
        version.Decode(packedVersion);
        const MinimumVersion& m = rule.minimum;
        // The minimum itself is accepted, since only older versions fail: for kFrom3_1, 3.0 is
        // refused and 3.1 passes with whatever sub and build it has.
        return !version.IsOlderThan(m.major, m.minor, m.sub, m.build);
    }
    return false;
}
