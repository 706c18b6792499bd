#pragma once
// What counts as one address for every per-address cap, share, throttle and log rate: an IPv4
// address, or an IPv6 /64 (one host is given a whole /64 and may use any address of it).
// IPv4-mapped IPv6 counts as its IPv4 address.

#include <cstdint>
#include <string>
#include <string_view>

struct sockaddr;

/**
 * The key of the peer whose address is given as text ("10.0.0.1", "::ffff:10.0.0.1",
 * "2001:db8::1", "[2001:db8::1]"): the IPv4 address, or the IPv6 /64 as "2001:db8:0:0::/64".
 * Text that is no address (a host name) is its own key.
 */
std::string PeerAddressKey(std::string_view addressText);
/** The same for a socket address (AF_INET or AF_INET6); empty for any other family. */
std::string PeerAddressKey(const sockaddr* address);
/** The same for an IPv4 address in network order. */
std::string PeerAddressKey(uint32_t ipv4NetworkOrder);
