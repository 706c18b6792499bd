/*
 * Sends messages as datagrams over a connected Unix socket. Open must succeed before Send; it
 * drops the old socket first and stores the new one only once connected, so a failed Open leaves
 * the channel closed. A failed Send keeps the socket open.
 */
#include "platform/localdatagramchannel.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

CLocalDatagramChannel::~CLocalDatagramChannel()
{
    Close();
}

int CLocalDatagramChannel::Open(const std::string& path)
{
    Close();
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty())
        return ENOENT;
    // Leaves room for the terminating null, which the zeroed address supplies.
    if (path.size() >= sizeof address.sun_path)
        return ENAMETOOLONG;
    std::memcpy(address.sun_path, path.data(), path.size());
    const int handle = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (handle < 0)
        return errno;
    if (connect(handle, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        // Saved because close may overwrite errno.
        const int error = errno;
        close(handle);
        return error;
    }
    m_socket = handle;
    return 0;
}

int CLocalDatagramChannel::Send(const void* bytes, size_t size)
{
    if (m_socket < 0)
        return EBADF;
    // A stalled agent must not stall the sender: a full queue fails the message.
    const ssize_t sent = send(m_socket, bytes, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    // MSG_NOSIGNAL makes a broken connection arrive here as EPIPE instead of raising SIGPIPE.
    if (sent < 0)
        return errno;
    return static_cast<size_t>(sent) == size ? 0 : EMSGSIZE;
}

void CLocalDatagramChannel::Close()
{
    if (m_socket >= 0)
        close(m_socket);
    m_socket = -1;
}
