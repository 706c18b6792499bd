#pragma once
// Where the proxy's hops lead: into the server's own machine (its SIP port, its lines' sockets, any
// other service of the host) or to a device. A device on the host itself (a softphone, a gateway or
// a phone system beside the server) is reached at a contact it registered from that very address;
// every other contact or hop into the host is refused. Every handler asks here before the stack
// sends. On the loop's thread of the proxy.
//
// A source address of the host cannot come from another host: the kernel drops such IPv4 packets
// on other interfaces (unless accept_local is set) and loopback sources off the loopback
// interface in either family. An IPv6 source other than ::1 proves nothing, and is not taken.

#include "hallisto/media/sip/siphostaddresses.h"

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

class CSipRegistrar;
class CSipUserStore;
struct SipContactUpdate;
struct pl;
struct uri;

class CSipOwnHost {
public:
    /** `servicePorts`: those the server's other services listen on (its web server, its clients' data port…). */
    CSipOwnHost(const CSipUserStore& users, const CSipRegistrar& registrar, uint16_t sipPort,
                std::vector<uint16_t> servicePorts = {});
    CSipOwnHost(const CSipOwnHost&) = delete;
    CSipOwnHost& operator=(const CSipOwnHost&) = delete;

    /** On the loop's thread: follows the host's addresses as they change (false: read again at each Refresh). */
    bool Start();
    void Stop();
    /** Before a REGISTER's contacts are judged: the host's addresses are read again when they cannot be followed. */
    void Refresh();

    /**
     * A host that names this server's machine: a served domain or address however written, a
     * loopback, an unspecified, a broadcast or a group address.
     */
    bool IsSelfHost(const struct pl& host) const;
    /**
     * IsSelfHost, or any other address of the host's interfaces or of their subnets (network and
     * broadcast), also as the IPv4 part of an IPv6 form that carries one; or no literal address at
     * all (a name, or a number the stack would read otherwise than the host's resolver), which no
     * one can tell is not the host.
     */
    bool IsOnHost(const struct pl& host) const;
    /**
     * Whether a request sent to the URI reaches this server: a self host with the SIP port, or the
     * socket of one of its lines. The host is the URI's maddr where it has one, as the stack sends.
     */
    bool PointsAtServer(const struct uri& uri) const;
    /**
     * Whether a request sent to the URI would go into the server's own machine, at any port, other
     * than to a device registered there (DeviceRegistered): with `mayReachServer` only the proxy's
     * own port and its lines' sockets are let through. What every path asks before the stack sends
     * a request on.
     */
    bool LeadsIntoServer(const struct uri& uri, bool mayReachServer) const;
    bool LeadsIntoServer(std::string_view uri, bool mayReachServer) const;
    /**
     * Whether a REGISTER's contact would make the registrar route to the server itself, one of its
     * lines or another service of its machine: a line's user, a hop into the host, unless the
     * REGISTER came from the contact's own address on the host (`source`, the address without
     * port) and the contact is at no port of the server's (the proxy's, a line's socket, another
     * service's). Unreadable: true.
     */
    bool NamesServer(std::string_view contact, std::string_view source) const;
    /**
     * The contacts of an address of record that its REGISTER from the host itself registered: hops
     * to them are a device's while the registrar holds them from that address.
     */
    void DeviceRegistered(const std::string& addressOfRecord, const std::vector<SipContactUpdate>& contacts);

    /**
     * The host a request for the URI really goes to, lower case and without brackets: the stack
     * sends to a maddr parameter where there is one, and a next hop may read one in any case or
     * spelling. False when a maddr names any other host than the URI's own.
     */
    static bool HopHost(const struct uri& uri, std::string& host);

private:
    /** A contact's address, port and transport, as hops to it are matched; empty for no literal address. */
    static std::string DeviceKey(const struct uri& uri);
    /** Whether a packet from the address proves a sender on this host: one of its own unicast addresses. */
    bool IsHostSource(std::string_view address) const;
    /** LeadsIntoServer, but for devices on the host. */
    bool IntoHost(const struct uri& uri, bool mayReachServer) const;
    /**
     * Whether the URI names the device that sent from `source` (an address): that same address, a
     * sender's on this host, at no port of the server's, and no line's user.
     */
    bool IsDeviceThere(const struct uri& uri, std::string_view source) const;
    /** A live contact of a device that registered it from its own address on the host. */
    bool IsRegisteredDevice(const struct uri& uri) const;
    /** Whether the registrar still holds the device's contact for one of its addresses of record; drops those that do not. */
    bool StillHeld(std::pair<const std::string, std::set<std::string>>& device) const;

    const CSipUserStore& m_users;
    const CSipRegistrar& m_registrar;
    uint16_t m_sipPort;
    std::vector<uint16_t> m_servicePorts;
    CSipHostAddresses m_addresses;
    // The hosts of the server's own lines' sockets by port, as their registrations and the lines
    // themselves name them, and the registrar's generation of those they were read at.
    mutable std::unordered_multimap<uint16_t, std::string> m_lineSockets;
    mutable uint64_t m_lineSocketsGeneration = UINT64_MAX;
    // DeviceKey → the addresses of record that registered it from the host: the registrar says
    // whether they still hold it. At most as many as the registrar's contacts.
    mutable std::map<std::string, std::set<std::string>> m_devices;
};
