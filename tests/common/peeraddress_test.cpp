/*
 * Pins down the key that PeerAddressKey gives a peer: an IPv4 address maps to itself, an IPv6
 * address to its upper 64 bits, so hosts in one /64 share a key. Text and socket addresses must
 * give keys of the same form.
 */
#include "common/peeraddress.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <gtest/gtest.h>

#include <cstring>

TEST(PeerAddressTest, AnIpv4AddressIsItselfAndAnIpv6HostIsItsSlash64)
{
    // Brackets, a zone such as %eth0, letter case and leading zeros leave no trace in the key;
    // text that is no address comes back unchanged.
    const struct {
        const char* text;
        const char* key;
    } cases[] = {
        {"10.0.0.1", "10.0.0.1"},
        {"::ffff:10.0.0.1", "10.0.0.1"},
        {"[::ffff:10.0.0.1]", "10.0.0.1"},
        {"2001:db8:1:2::1", "2001:db8:1:2::/64"},
        {"2001:db8:1:2:ffff:ffff:ffff:ffff", "2001:db8:1:2::/64"},
        {"[2001:0DB8:1:2::abcd]", "2001:db8:1:2::/64"},
        {"fe80::1%eth0", "fe80:0:0:0::/64"},
        {"::1", "0:0:0:0::/64"},
        {"panel.example", "panel.example"},
        {"", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(PeerAddressKey(c.text), c.key) << c.text;
    EXPECT_NE(PeerAddressKey("2001:db8:1:2::1"), PeerAddressKey("2001:db8:1:3::1"));
}

TEST(PeerAddressTest, SocketAddressesKeyAsTheirText)
{
    sockaddr_in6 six{};
    six.sin6_family = AF_INET6;
    ASSERT_EQ(inet_pton(AF_INET6, "::ffff:192.0.2.7", &six.sin6_addr), 1);
    EXPECT_EQ(PeerAddressKey(reinterpret_cast<sockaddr*>(&six)), "192.0.2.7");
    ASSERT_EQ(inet_pton(AF_INET6, "2001:db8::9", &six.sin6_addr), 1);
    EXPECT_EQ(PeerAddressKey(reinterpret_cast<sockaddr*>(&six)), "2001:db8:0:0::/64");
    sockaddr_in four{};
    four.sin_family = AF_INET;
    four.sin_addr.s_addr = inet_addr("192.0.2.8");
    EXPECT_EQ(PeerAddressKey(reinterpret_cast<sockaddr*>(&four)), "192.0.2.8");
    // The integer overload takes s_addr in network byte order, as inet_addr returns it.
    EXPECT_EQ(PeerAddressKey(four.sin_addr.s_addr), "192.0.2.8");
}
