/*
 * Lists the IPv4 addresses of the machine's interfaces through a source that can be swapped at run
 * time, with the getifaddrs one as fallback, and turns an address into text.
 */
#include "platform/networkaddresses.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <ifaddrs.h>
#include <netinet/in.h>

namespace {

class CInterfaceAddressSource : public INetworkAddressSource {
public:
    int QueryIpv4Addresses(std::vector<uint32_t>& addresses) override
    {
        addresses.clear();
        ifaddrs* list = nullptr;
        if (::getifaddrs(&list) != 0)
            return errno ? errno : EIO;
        // Some entries carry no address at all, so the pointer is tested before its family is
        // read.
        for (const ifaddrs* entry = list; entry; entry = entry->ifa_next)
            if (entry->ifa_addr && entry->ifa_addr->sa_family == AF_INET)
                addresses.push_back(reinterpret_cast<const sockaddr_in*>(entry->ifa_addr)->sin_addr.s_addr);
        ::freeifaddrs(list);
        return 0;
    }
};

CInterfaceAddressSource g_systemSource;
// Not owned: an installed source has to outlive its installation and each reference already handed
// out.
std::atomic<INetworkAddressSource*> g_source{nullptr};

} // namespace

INetworkAddressSource& NetworkAddressSource()
{
    INetworkAddressSource* source = g_source.load(std::memory_order_acquire);
    return source ? *source : g_systemSource;
}

void SetNetworkAddressSource(INetworkAddressSource* source)
{
    // Pairs with the acquire load, so a thread that sees the pointer also sees the finished object
    // behind it.
    g_source.store(source, std::memory_order_release);
}

std::string IpAddressToText(uint32_t address)
{
    in_addr in{};
    in.s_addr = address;
    char text[INET_ADDRSTRLEN];
    return ::inet_ntop(AF_INET, &in, text, sizeof text) ? std::string(text) : std::string();
}
