/*
 * Reduces an address to a string key, so that different spellings of one address compare equal.
 * IPv4 input ends in the uint32_t overload and IPv6 input in V6Key, which hands mapped addresses
 * back to the IPv4 path.
 */
#include "common/peeraddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstring>

namespace {

bool IsV4Mapped(const in6_addr& address)
{
    static const uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    return std::memcmp(address.s6_addr, kPrefix, sizeof kPrefix) == 0;
}

std::string V6Key(const in6_addr& address)
{
    if (IsV4Mapped(address)) {
        uint32_t v4;
        // The last four bytes are already in network order, as the overload expects, so they are
        // copied without swapping.
        std::memcpy(&v4, address.s6_addr + 12, sizeof v4);
        return PeerAddressKey(v4);
    }
    // Only the first eight bytes enter the key: 2001:db8::1 and 2001:db8::2 both give
    // 2001:db8:0:0::/64.
    const uint8_t* b = address.s6_addr;
    char text[48];
    std::snprintf(text, sizeof text, "%x:%x:%x:%x::/64", (b[0] << 8) | b[1], (b[2] << 8) | b[3],
                  (b[4] << 8) | b[5], (b[6] << 8) | b[7]);
    return text;
}

} // namespace

std::string PeerAddressKey(std::string_view addressText)
{
    // inet_pton needs a terminated string, which a string_view does not promise.
    std::string text(addressText);
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
        text = text.substr(1, text.size() - 2);
    // A zone ("fe80::1%eth0") names the same /64 on that link.
    if (size_t zone = text.find('%'); zone != std::string::npos && text.find(':') != std::string::npos)
        text.resize(zone);
    in_addr v4;
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1)
        return PeerAddressKey(v4.s_addr);
    in6_addr v6;
    if (inet_pton(AF_INET6, text.c_str(), &v6) == 1)
        return V6Key(v6);
    // Text that does not parse is returned as it came, with any brackets or zone still on it.
    return std::string(addressText);
}

std::string PeerAddressKey(const sockaddr* address)
{
    if (address == nullptr)
        return {};
    if (address->sa_family == AF_INET) {
        sockaddr_in in;
        // The caller's storage must hold the full structure of its family, not just a sockaddr.
        std::memcpy(&in, address, sizeof in);
        return PeerAddressKey(in.sin_addr.s_addr);
    }
    if (address->sa_family == AF_INET6) {
        sockaddr_in6 in6;
        std::memcpy(&in6, address, sizeof in6);
        return V6Key(in6.sin6_addr);
    }
    return {};
}

std::string PeerAddressKey(uint32_t ipv4NetworkOrder)
{
    in_addr in{ipv4NetworkOrder};
    char text[INET_ADDRSTRLEN];
    return inet_ntop(AF_INET, &in, text, sizeof text) ? std::string(text) : std::string();
}
