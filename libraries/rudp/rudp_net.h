#pragma once
// The task's binding to its one socket slot: every link of the process sends and receives through it.

#include "libraries/rudp/net_sock.h"

#include <cstddef>
#include <cstdint>

/** Takes a socket slot and opens it on the port; true even when binding failed (sends then fail). */
bool rudp_net_open(uint16_t port);
/** Receives one datagram into at most `size` bytes (see Net_Receive). */
int rudp_net_receive(void* buffer, size_t size, Net_Address& from, uint32_t wait_ticks);
/** Sends one datagram; bytes sent or IP_Socket::ERROR_LINK_DOWN. */
int rudp_net_send(const void* data, size_t length, const Net_Address& to);
/** Closes the slot. */
void rudp_net_close();
/** The port the socket is bound to, host order; 0 when none is open. */
uint16_t rudp_net_port();
