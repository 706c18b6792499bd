#pragma once
// The machine's interface address table (IPv4), replaceable by tests.

#include <cstdint>
#include <string>
#include <vector>

class INetworkAddressSource {
public:
    virtual ~INetworkAddressSource() = default;
    /** Every IPv4 address of every interface, in network order; 0 or an errno value. */
    virtual int QueryIpv4Addresses(std::vector<uint32_t>& addresses) = 0;
};

/** The installed source; by default the system's (getifaddrs). */
INetworkAddressSource& NetworkAddressSource();

/** Installs a source; null restores the system's. */
void SetNetworkAddressSource(INetworkAddressSource* source);

/** Dotted text of an address in network order; empty when it cannot be formatted. */
std::string IpAddressToText(uint32_t address);
