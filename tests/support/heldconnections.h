#pragma once
// Many TCP connections held open from further peer addresses of the test's network namespace, as
// hosts that fill a server's descriptors would hold them.

#include "support/rawtcpclient.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

/** Adds the address (10.200.0.x) to the peer's end of the veth pair; true once a socket can bind to it. */
bool AddPeerAddress(const std::string& address);

/**
 * Up to `count` connections from the local address to 10.200.0.1 at the port, each of which sent
 * `first` when it is not empty; those that connected.
 */
std::vector<std::unique_ptr<RawTcpClient>> HoldConnections(const std::string& localAddress, uint16_t port, int count,
                                                           const std::string& first = {});

/** How many of the connections the server has closed, once at least `atLeast` are or the time ran out. */
int CountClosed(std::vector<std::unique_ptr<RawTcpClient>>& connections, int atLeast, int timeoutMs);

/**
 * Hosts that keep opening connections that send nothing, as fast as the server takes them: a
 * thread for each local address (network order), each holding up to `held` connections to the
 * address and port (its oldest reset as a newer one opens), until stopped or destroyed.
 */
class ConnectionFlood {
public:
    ConnectionFlood(const std::vector<uint32_t>& localAddresses, uint32_t address, uint16_t port, int held);
    ~ConnectionFlood() { Stop(); }
    ConnectionFlood(const ConnectionFlood&) = delete;
    ConnectionFlood& operator=(const ConnectionFlood&) = delete;

    void Stop();
    /** Connections opened so far, by all the hosts. */
    uint64_t Opened() const { return m_opened.load(); }

private:
    void Run(uint32_t localAddress, uint32_t address, uint16_t port, int held);

    std::atomic<bool> m_stop{false};
    std::atomic<uint64_t> m_opened{0};
    std::vector<std::thread> m_threads;
};
