#pragma once
// The addresses of the server's host, every interface's (IPv4 and IPv6) and its IPv4 subnets'
// network and broadcast addresses: a contact or hop on any of them, at any port, leads into the
// host's own services. The table is read with getifaddrs and
// read again when the kernel reports an address added or removed (a netlink socket on the loop of
// the thread that starts it), so asking costs a lookup and nothing polls.
//
// HALLISTO_TEST_PEER_INTERFACES (interface names, separated by commas) names interfaces whose
// addresses stand for other hosts: the test namespace's peer end, which shares the host's table.

#include <cstdint>
#include <string>
#include <unordered_set>
#include <vector>

struct sa;

class CSipHostAddresses {
public:
    CSipHostAddresses();
    ~CSipHostAddresses();
    CSipHostAddresses(const CSipHostAddresses&) = delete;
    CSipHostAddresses& operator=(const CSipHostAddresses&) = delete;

    /**
     * On the loop's thread: reads the table and listens for its changes. Without a netlink socket
     * (logged by the caller on false) the table is read again at each Refresh.
     */
    bool Start();
    /** On the loop's thread: stops listening. */
    void Stop();
    /** Without change notifications only: reads the table again (the registrar calls it per REGISTER). */
    void Refresh();
    /** Whether the address (an IPv4 address mapped into IPv6 as the IPv4 one) is one of the host's. */
    bool Contains(const struct sa& address) const;
    /** Whether the address is an interface's own (no subnet's network or broadcast address). */
    bool IsInterfaceAddress(const struct sa& address) const;

private:
    static void OnChange(int flags, void* arg);
    void Read() const;

    int m_netlink = -1;
    bool m_listening = false;
    std::vector<std::string> m_peerInterfaces;
    // The raw address bytes (4 or 16), read again when stale.
    mutable std::unordered_set<std::string> m_addresses;
    mutable std::unordered_set<std::string> m_interfaces;
    mutable bool m_stale = true;
};
