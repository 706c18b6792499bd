#pragma once
// The reliable-UDP library's network layer: up to four UDP sockets, each receiving one datagram
// at a time with a bounded wait and sending to IPv4 addresses.

#include <cstddef>
#include <cstdint>
#include <string>

/** An IPv4 address and UDP port, both in network byte order (as they stand in a socket address). */
struct Net_Address {
    uint32_t ip_addr = 0;
    uint16_t port = 0;

    bool operator==(const Net_Address&) const = default;
};

/** "a.b.c.d:port": the address bytes in memory order and the port in host order, for log lines. */
std::string Net_Address_Text(const Net_Address& address);

/** Result codes of the socket layer. */
struct IP_Socket {
    /** The result of a receive or send that failed. */
    static constexpr int ERROR_LINK_DOWN = -1;
};

/** Number of socket slots; also the slot index on which every operation fails. */
constexpr int NET_SOCKET_SLOTS = 4;

/** Takes the first empty slot for a closed socket; NET_SOCKET_SLOTS when all are taken. */
int Net_Allocate();

/** Opens the slot's socket on every local address and the given port (host order; 0 = any). */
bool Net_Open(int slot, uint16_t port);

/** The port the slot's socket is bound to, in host order; 0 when it is not open. */
uint16_t Net_Local_Port(int slot);

/**
 * Receives one datagram of at most `size` bytes, waiting at most `wait_ticks` ticks or until the
 * wake-up event is pulsed. Returns its length, 0 when nothing arrived, or ERROR_LINK_DOWN (a closed
 * or unknown slot, a socket error, or a datagram longer than `size`, which is lost).
 */
int Net_Receive(int slot, void* buffer, size_t size, Net_Address& from, uint32_t wait_ticks);

/** Sends one datagram; the number of bytes sent, or ERROR_LINK_DOWN. */
int Net_Send(int slot, const void* data, size_t length, const Net_Address& to);

/** Closes the slot's socket and empties the slot. */
void Net_Close(int slot);
