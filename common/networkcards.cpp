/*
 * Keeps one process-wide, sorted list of the machine's IPv4 addresses behind a single lock.
 * QueryLocked refills it from the interface table and expects its caller to hold the lock. The
 * mutex is not recursive, so the public functions call QueryLocked and never one another. Some
 * callers fill the list on first use, while IsLocalIpAddress refreshes it on each call.
 */
#include "common/networkcards.h"

#include "common/debuglog.h"
#include "platform/networkaddresses.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>

namespace {

// Written by whichever thread queries while others read: every access takes the lock.
std::mutex g_lock;
// -1 means never queried. A query that fails or finds nothing leaves 0, so the getters that fill
// on first use do not try again.
int g_count = -1;
std::string g_addresses[kMaxNetworkCardAddresses];

/** The address as a number that orders like its dotted text's parts. */
uint32_t HostOrder(uint32_t networkOrder)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &networkOrder, sizeof bytes);
    return uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
}

int QueryLocked()
{
    g_count = 0;
    std::vector<uint32_t> table;
    if (const int error = NetworkAddressSource().QueryIpv4Addresses(table); error != 0) {
        DebugPrint("QueryNetworkCardIpAddresses(): GetIpAddrTable() error: %d", error);
        return g_count;
    }
    std::sort(table.begin(), table.end(), [](uint32_t a, uint32_t b) { return HostOrder(a) < HostOrder(b); });
    // std::unique drops only neighbouring duplicates, so the sort has to come first.
    table.erase(std::unique(table.begin(), table.end()), table.end());

    std::string leftOut;
    for (uint32_t address : table) {
        if (HostOrder(address) == 0 || HostOrder(address) == 0x7F000001)
            continue;
        std::string text = IpAddressToText(address);
        if (text.empty()) {
            DebugPrint("QueryNetworkCardIpAddresses(): inet_ntoa() error");
            continue;
        }
        if (g_count < kMaxNetworkCardAddresses)
            g_addresses[g_count++] = std::move(text);
        else
            leftOut += (leftOut.empty() ? "" : ", ") + text;
    }
    if (!leftOut.empty())
        DebugPrint("***WARNING*** QueryNetworkCardIpAddresses(): only %d addresses are used; left out: %s", kMaxNetworkCardAddresses,
                   leftOut);
    return g_count;
}

} // namespace

void QueryNetworkCardIpAddresses()
{
    std::lock_guard<std::mutex> lock(g_lock);
    QueryLocked();
}

int GetNetworkCardIpAddressCount()
{
    std::lock_guard<std::mutex> lock(g_lock);
    return g_count < 0 ? QueryLocked() : g_count;
}

std::string GetNetworkCardIpAddress(int index)
{
    std::lock_guard<std::mutex> lock(g_lock);
    // Before the first query the count is -1, so any index gives an empty text; this getter does
    // not fill the list.
    return index >= 0 && index < g_count ? g_addresses[index] : std::string();
}

bool GetFirstNetworkCardIpAddress(std::string& address)
{
    std::lock_guard<std::mutex> lock(g_lock);
    if (g_count < 0)
        QueryLocked();
    for (int i = 0; i < g_count; ++i) {
        if (g_addresses[i] != "127.0.0.1" && g_addresses[i].find("169.254") == std::string::npos) {
            address = g_addresses[i];
            return true;
        }
    }
    return false;
}

bool IsLocalIpAddress(std::string_view address)
{
    std::lock_guard<std::mutex> lock(g_lock);
    QueryLocked();
    // The search ends at g_count because entries beyond it may hold text from an earlier, longer
    // list.
    return std::find(g_addresses, g_addresses + g_count, address) != g_addresses + g_count;
}
