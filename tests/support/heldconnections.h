#pragma once
// Many TCP connections held open from further peer addresses of the test's network namespace, as
// hosts that fill a server's descriptors would hold them.

#include "support/rawtcpclient.h"

#include <cstdint>
#include <memory>
#include <string>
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
