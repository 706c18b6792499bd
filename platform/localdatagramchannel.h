#pragma once
// A channel to an agent program on the same machine: a Unix datagram socket connected to the
// socket file that the agent has bound. It stands for a named pipe that the agent creates together
// with an event signalled after each message: each message is one datagram, which the agent sees
// arrive by itself.

#include <cstddef>
#include <string>

class CLocalDatagramChannel {
public:
    CLocalDatagramChannel() = default;
    ~CLocalDatagramChannel();
    CLocalDatagramChannel(const CLocalDatagramChannel&) = delete;
    CLocalDatagramChannel& operator=(const CLocalDatagramChannel&) = delete;

    /**
     * Connects to the agent's socket file (closing an open channel first). 0, or the errno of the
     * failure: ENOENT or ECONNREFUSED when no agent listens, ENAMETOOLONG for a path of more
     * than 107 bytes.
     */
    int Open(const std::string& path);
    bool IsOpen() const { return m_socket >= 0; }
    /** One datagram, never waiting for room at the agent: 0, or the errno of the failure. */
    int Send(const void* bytes, size_t size);
    void Close();

private:
    int m_socket = -1;
};
