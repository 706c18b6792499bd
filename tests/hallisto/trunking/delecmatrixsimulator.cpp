/*
 * Plays the matrix's side of the Delec connections on real TCP sockets, with one background thread
 * that polls the listeners and connections, accepts, and turns received bytes into recorded
 * frames. Test threads send, close and query from outside, so m_lock guards the connection state,
 * the frames and the flood flags that both sides use. Changes a test can wait for are signalled
 * through m_changed, on which the Wait methods block. Recorded frames, accept counts and sequence
 * numbers outlive a connection, so they cover the simulator's whole life.
 */
#include "delecmatrixsimulator.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fcntl.h>

DelecMatrixSimulator::DelecMatrixSimulator(uint32_t address, uint16_t basePort, int channels)
    : m_channels(size_t(channels)), m_flooding(size_t(channels), false)
{
    for (int c = 0; c < channels; ++c) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        const int on = 1;
        // Lets a later simulator bind the same port while connections of an earlier one are still
        // in TIME_WAIT.
        setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
        sockaddr_in at{};
        at.sin_family = AF_INET;
        // The address is already in network order, so only the port is converted.
        at.sin_addr.s_addr = address;
        at.sin_port = htons(uint16_t(basePort + c));
        // A channel whose port can't be bound or listened on keeps listener -1. Run() then leaves
        // it out, and a wait for its connection times out.
        if (bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || listen(fd, 4) != 0) {
            close(fd);
            continue;
        }
        // If the pending connection is gone again between poll and accept, accept returns an error
        // instead of blocking the thread that serves all channels.
        fcntl(fd, F_SETFL, O_NONBLOCK);
        m_channels[c].listener = fd;
    }
    // Started last, since Run() reads the listeners set up above.
    m_thread = std::thread([this] { Run(); });
}

DelecMatrixSimulator::~DelecMatrixSimulator()
{
    {
        std::lock_guard guard(m_lock);
        m_stop = true;
    }
    // Joined without m_lock, which Run() needs to see m_stop. Once the thread has ended, the
    // sockets can be closed without the lock.
    m_thread.join();
    for (Channel& channel : m_channels) {
        if (channel.connection >= 0)
            close(channel.connection);
        if (channel.listener >= 0)
            close(channel.listener);
    }
}

void DelecMatrixSimulator::Run()
{
    for (;;) {
        std::vector<pollfd> fds;
        // Runs parallel to fds: owners[i] tells whose socket fds[i] is.
        std::vector<std::pair<int, bool>> owners;   // channel, is listener
        {
            // Held only while the poll list is built. Polling and the handlers run without it,
            // because Accept, Read and SendMessage lock the mutex themselves and it is not
            // recursive.
            std::lock_guard guard(m_lock);
            if (m_stop)
                return;
            for (int c = 0; c < int(m_channels.size()); ++c) {
                if (m_channels[c].listener >= 0) {
                    fds.push_back({m_channels[c].listener, POLLIN, 0});
                    owners.emplace_back(c, true);
                }
                if (m_channels[c].connection >= 0) {
                    // POLLOUT is asked for only while flooding; an idle socket is nearly always
                    // writable and would make poll return at once on each pass.
                    fds.push_back({m_channels[c].connection, short(POLLIN | (m_flooding[c] ? POLLOUT : 0)), 0});
                    owners.emplace_back(c, false);
                }
            }
        }
        // The 5 ms limit bounds how long a stop, a new flood or a closed connection goes
        // unnoticed, as nothing else wakes the poll.
        poll(fds.data(), fds.size(), 5);
        for (size_t i = 0; i < fds.size(); ++i) {
            const auto [channel, listener] = owners[i];
            if (listener && (fds[i].revents & POLLIN))
                Accept(channel);
            else if (!listener && (fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                Read(channel);
            else if (!listener && (fds[i].revents & POLLOUT))
                SendMessage(channel, DELEC_ELEMENT_CONFIG_MESSAGE, Bytes(20, 0x41));
        }
    }
}

void DelecMatrixSimulator::Accept(int channel)
{
    const int fd = accept(m_channels[channel].listener, nullptr, nullptr);
    if (fd < 0)
        return;
    fcntl(fd, F_SETFL, O_NONBLOCK);
    std::lock_guard guard(m_lock);
    Channel& c = m_channels[channel];
    // A new connection replaces the one the channel still has. The reassembler is reset so that
    // half a frame from the old stream isn't joined to the new one.
    if (c.connection >= 0)
        close(c.connection);
    c.connection = fd;
    c.reassembler.Reset();
    // Only the first connection counts for the order; reconnects just raise the counter.
    if (c.accepts++ == 0)
        m_acceptOrder.push_back(channel);
    m_changed.notify_all();
}

void DelecMatrixSimulator::Read(int channel)
{
    uint8_t bytes[512];
    std::lock_guard guard(m_lock);
    Channel& c = m_channels[channel];
    // CloseConnection may have run since the poll list was built.
    if (c.connection < 0)
        return;
    const ssize_t n = recv(c.connection, bytes, sizeof bytes, 0);
    // Zero means the panel closed its end. An error other than "no data yet" ends the connection
    // as well, and with it the flood, so a reconnected channel starts quiet.
    if (n <= 0) {
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        close(c.connection);
        c.connection = -1;
        m_flooding[channel] = false;
        m_changed.notify_all();
        return;
    }
    c.reassembler.Append(bytes, size_t(n));
    DelecFrame frame;
    // One read can complete several frames or none; an incomplete rest waits in the reassembler
    // for the next read.
    while (c.reassembler.Next(frame))
        c.frames.push_back(frame);
    m_changed.notify_all();
}

// The condition is checked before waiting and runs with m_lock held. It must read the members
// directly: calling IsConnected() or Frames() from it would lock the mutex twice.
bool DelecMatrixSimulator::WaitFor(const std::function<bool()>& condition, int timeoutMs) const
{
    std::unique_lock lock(m_lock);
    return m_changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), condition);
}

bool DelecMatrixSimulator::IsConnected(int channel) const
{
    std::lock_guard guard(m_lock);
    return m_channels[channel].connection >= 0;
}

int DelecMatrixSimulator::Accepts(int channel) const
{
    std::lock_guard guard(m_lock);
    return m_channels[channel].accepts;
}

std::vector<int> DelecMatrixSimulator::AcceptOrder() const
{
    std::lock_guard guard(m_lock);
    return m_acceptOrder;
}

bool DelecMatrixSimulator::WaitConnected(int channel, int timeoutMs) const
{
    return WaitFor([&] { return m_channels[channel].connection >= 0; }, timeoutMs);
}

bool DelecMatrixSimulator::WaitDisconnected(int channel, int timeoutMs) const
{
    // Also true at once for a channel that has never been connected.
    return WaitFor([&] { return m_channels[channel].connection < 0; }, timeoutMs);
}

void DelecMatrixSimulator::SendBytes(int channel, const Bytes& bytes)
{
    int fd = -1;
    {
        std::lock_guard guard(m_lock);
        fd = m_channels[channel].connection;
    }
    size_t at = 0;
    while (fd >= 0 && at < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; otherwise SIGPIPE would
        // end the test process.
        const ssize_t n = send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n > 0)
            at += size_t(n);
        else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
            return;
        else
            return;   // a full socket: the flood drops the rest, a test never fills it
    }
}

DelecMatrixSimulator::Bytes DelecMatrixSimulator::Frame(uint8_t sequence, uint8_t type, const Bytes& payload)
{
    uint8_t out[kDelecFrameBufferSize];
    const size_t n = EncodeDelecFrame(out, sequence, type, payload.data(), payload.size());
    return Bytes(out, out + n);
}

uint8_t DelecMatrixSimulator::SendMessage(int channel, uint8_t type, const Bytes& payload)
{
    uint8_t sequence = 0;
    {
        std::lock_guard guard(m_lock);
        // Advanced under the lock because the flood on the background thread and the test draw
        // numbers from the same counter. The number is used up even when no connection is there to
        // take the frame.
        sequence = m_channels[channel].sequence = NextDelecSequence(m_channels[channel].sequence);
    }
    SendBytes(channel, Frame(sequence, type, payload));
    return sequence;
}

void DelecMatrixSimulator::CloseConnection(int channel)
{
    std::lock_guard guard(m_lock);
    Channel& c = m_channels[channel];
    if (c.connection >= 0) {
        close(c.connection);
        c.connection = -1;
        m_flooding[channel] = false;
    }
    m_changed.notify_all();
}

void DelecMatrixSimulator::StartFlood(int channel)
{
    std::lock_guard guard(m_lock);
    // Takes effect when Run() next builds its poll list, and lasts until the connection closes.
    m_flooding[channel] = true;
}

std::vector<DelecFrame> DelecMatrixSimulator::Frames(int channel) const
{
    std::lock_guard guard(m_lock);
    return m_channels[channel].frames;
}

bool DelecMatrixSimulator::WaitFrame(int channel, const std::function<bool(const DelecFrame&)>& match, DelecFrame* found,
                                     int timeoutMs) const
{
    return WaitFor(
        [&] {
            // Searches from the oldest recorded frame, so one that came before the call, or on an
            // earlier connection, also matches.
            for (const DelecFrame& frame : m_channels[channel].frames)
                if (match(frame)) {
                    if (found)
                        *found = frame;
                    return true;
                }
            return false;
        },
        timeoutMs);
}

bool DelecMatrixSimulator::WaitAcknowledge(int channel, uint8_t sequence, uint8_t* error, int timeoutMs) const
{
    DelecFrame ack;
    const bool got = WaitFrame(
        channel,
        [&](const DelecFrame& f) { return f.type == DELEC_ACKNOWLEDGE && f.payload.size() == 2 && f.payload[0] == sequence; },
        &ack, timeoutMs);
    // On a timeout the caller's error value is left untouched.
    if (got && error)
        *error = ack.payload[1];
    return got;
}
