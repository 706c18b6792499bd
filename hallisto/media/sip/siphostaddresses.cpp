// Part of the thin wrapper over libre: the host's own addresses, as the proxy judges where it sends.
#include "hallisto/media/sip/siphostaddresses.h"

#include "hallisto/media/sip/libreloop.h"

#include <re.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::string Bytes(const void* address, size_t size)
{
    return std::string(static_cast<const char*>(address), size);
}

/** The address's bytes as the table keeps them: an IPv4 address mapped into IPv6 as its 4 bytes. */
std::string KeyOf(const sockaddr* address)
{
    if (address->sa_family == AF_INET)
        return Bytes(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr, 4);
    if (address->sa_family != AF_INET6)
        return {};
    const in6_addr& in6 = reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr;
    return IN6_IS_ADDR_V4MAPPED(&in6) ? Bytes(in6.s6_addr + 12, 4) : Bytes(&in6, 16);
}

} // namespace

CSipHostAddresses::~CSipHostAddresses()
{
    Stop();
}

CSipHostAddresses::CSipHostAddresses()
{
    if (const char* names = std::getenv("HALLISTO_TEST_PEER_INTERFACES")) {
        const std::string text = names;
        for (size_t at = 0; at <= text.size();) {
            const size_t end = std::min(text.find(',', at), text.size());
            if (end > at)
                m_peerInterfaces.push_back(text.substr(at, end - at));
            at = end + 1;
        }
    }
}

bool CSipHostAddresses::Start()
{
    Stop();
    m_stale = true;
    m_netlink = ::socket(AF_NETLINK, SOCK_RAW | SOCK_NONBLOCK | SOCK_CLOEXEC, NETLINK_ROUTE);
    sockaddr_nl local{};
    local.nl_family = AF_NETLINK;
    local.nl_groups = RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
    if (m_netlink < 0 || ::bind(m_netlink, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0 ||
        fd_listen(m_netlink, FD_READ, Guarded<OnChange>, this) != 0) {
        Stop();
        return false;
    }
    m_listening = true;
    return true;
}

void CSipHostAddresses::Stop()
{
    if (m_listening)
        fd_close(m_netlink);
    m_listening = false;
    if (m_netlink >= 0)
        ::close(m_netlink);
    m_netlink = -1;
}

void CSipHostAddresses::Refresh()
{
    if (!m_listening)
        m_stale = true;
}

void CSipHostAddresses::OnChange(int, void* arg)
{
    // What changed is not read: the whole table is read again when next asked. A queue that
    // overflowed (ENOBUFS) lost notices, which makes the table stale just the same.
    auto& self = *static_cast<CSipHostAddresses*>(arg);
    char buffer[8192];
    for (;;) {
        const ssize_t received = ::recv(self.m_netlink, buffer, sizeof buffer, MSG_DONTWAIT);
        if (received <= 0 && !(received < 0 && errno == ENOBUFS))
            break;
    }
    self.m_stale = true;
}

void CSipHostAddresses::Read() const
{
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0)
        return;   // the last table stays, and is read again at the next ask
    m_addresses.clear();
    m_interfaces.clear();
    for (const ifaddrs* entry = list; entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || (entry->ifa_name && std::find(m_peerInterfaces.begin(), m_peerInterfaces.end(),
                                                              entry->ifa_name) != m_peerInterfaces.end()))
            continue;
        if (std::string key = KeyOf(entry->ifa_addr); !key.empty()) {
            m_interfaces.insert(key);
            m_addresses.insert(std::move(key));
        }
        // An IPv4 subnet's network and broadcast addresses reach the host as well (a /31 and a
        // /32 have neither).
        if (entry->ifa_addr->sa_family == AF_INET && entry->ifa_netmask) {
            const uint32_t address = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
            const uint32_t mask = ntohl(reinterpret_cast<const sockaddr_in*>(entry->ifa_netmask)->sin_addr.s_addr);
            if (~mask > 1)
                for (const uint32_t reached : {address & mask, address | ~mask}) {
                    const uint32_t network = htonl(reached);
                    m_addresses.insert(Bytes(&network, 4));
                }
        }
    }
    ::freeifaddrs(list);
    m_stale = false;
}

bool CSipHostAddresses::Contains(const struct sa& address) const
{
    if (m_stale)
        Read();
    return m_addresses.count(KeyOf(&address.u.sa)) != 0;
}

bool CSipHostAddresses::IsInterfaceAddress(const struct sa& address) const
{
    if (m_stale)
        Read();
    return m_interfaces.count(KeyOf(&address.u.sa)) != 0;
}
