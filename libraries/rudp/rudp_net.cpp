/*
 * Passes each call on to the slot in rudp_socket under the library lock, so rudp_net_open() has to
 * come before traffic can flow.
 */
#include "libraries/rudp/rudp_net.h"

#include "libraries/rudp/executiv.h"

namespace {
// The task's slot; NET_SOCKET_SLOTS (on which every operation fails) while none is held.
int rudp_socket = NET_SOCKET_SLOTS;
} // namespace

bool rudp_net_open(uint16_t port)
{
    Executive_Lock lock;
    rudp_socket = Net_Allocate();
    Net_Open(rudp_socket, port);
    return true;
}

int rudp_net_receive(void* buffer, size_t size, Net_Address& from, uint32_t wait_ticks)
{
    Executive_Lock lock;
    return Net_Receive(rudp_socket, buffer, size, from, wait_ticks);
}

int rudp_net_send(const void* data, size_t length, const Net_Address& to)
{
    Executive_Lock lock;
    return Net_Send(rudp_socket, data, length, to);
}

void rudp_net_close()
{
    Executive_Lock lock;
    Net_Close(rudp_socket);
    // Forgetting the slot makes later calls fail instead of reaching a slot that may have a new
    // holder.
    rudp_socket = NET_SOCKET_SLOTS;
}

uint16_t rudp_net_port()
{
    Executive_Lock lock;
    return Net_Local_Port(rudp_socket);
}
