/*
 * Drives links in the tests without real time or a real network fault. RunUntil steps a fake clock
 * and lets the protocol task catch up after each step, while TestLink queues text to send and
 * records what arrives. LossyRelay stands between two links on its own thread and drops, repeats
 * or reorders datagrams, and RawPeer speaks the wire format by hand. The message lists of TestLink
 * are shared between test calls and link callbacks, so they are accessed under its mutex.
 */
#include "rudpfixture.h"

#include "libraries/rudp/executiv.h"
#include "platform/clock.h"

using namespace RUDP_Protocol;

const uint32_t kLoopback = HostToNet32(0x7F000001);

// Takes the port in host order and stores address and port in network order, so callers must not
// convert the port themselves.
Net_Address LoopbackAt(uint16_t port)
{
    return Net_Address{kLoopback, HostToNet16(port)};
}

void TestLink::Queue(const std::string& message)
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_outgoing.push_back(message);
}

std::vector<std::string> TestLink::Received() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_received;
}

size_t TestLink::Queued() const
{
    std::lock_guard<std::mutex> guard(m_mutex);
    return m_outgoing.size();
}

// Hands the held buffers back to the link, on request a second time to test that the repeat is
// refused. The swap empties m_held in one step, so OnLinkDown cannot find the same buffers there
// again.
void TestLink::ReleaseHeld(bool twice)
{
    std::vector<RUDP_Buffer*> held;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        held.swap(m_held);
    }
    m_hold = false;
    for (RUDP_Buffer* buffer : held)
        Release_Rx_Buffer(buffer);
    if (twice) {
        for (RUDP_Buffer* buffer : held)
            Release_Rx_Buffer(buffer);
    }
}

void TestLink::OnLinkDown()
{
    ++downs;
    std::vector<RUDP_Buffer*> held;
    {
        std::lock_guard<std::mutex> guard(m_mutex);
        held.swap(m_held);
    }
    for (RUDP_Buffer* buffer : held)
        Release_Rx_Buffer(buffer);
}

void TestLink::OnReceive()
{
    // Empties the link of all it can deliver now. The text is copied out before the buffer is
    // released, because the link may reuse the buffer afterwards; with m_hold set the buffer is
    // kept until ReleaseHeld or OnLinkDown.
    while (RUDP_Buffer* buffer = Receive()) {
        std::string text(buffer->Get_Payload_Length(), '\0');
        buffer->Get_Payload(text.data(), uint32_t(text.size()));
        std::lock_guard<std::mutex> guard(m_mutex);
        m_received.push_back(text);
        if (m_hold)
            m_held.push_back(buffer);
        else
            Release_Rx_Buffer(buffer);
    }
}

// Sends queued messages while the link is up and has free buffers. A message is only copied from
// the front at first and removed after Transmit, so when no buffer is free it stays first in line
// for the next call. Queue adds at the back, so the front removed is still the one that was sent.
void TestLink::ProcessStateless()
{
    while (Is_Link_Up()) {
        std::string next;
        {
            std::lock_guard<std::mutex> guard(m_mutex);
            if (m_outgoing.empty())
                return;
            next = m_outgoing.front();
        }
        RUDP_Buffer* buffer = Get_Tx_Buffer();
        if (buffer == nullptr)
            return;
        buffer->Append_Payload(next.data(), uint32_t(next.size()));
        Transmit(buffer);
        std::lock_guard<std::mutex> guard(m_mutex);
        m_outgoing.pop_front();
    }
}

// Tests the condition before each step and once more at the end; maxMs is fake time, not real
// time. The limit is inclusive: with maxMs 100 and a step of 10, a condition that stays false sees
// 11 steps, 110 ms in all. A condition that returns false throughout just lets time pass.
bool RunUntil(FakeClock& clock, const std::function<bool()>& condition, uint64_t maxMs, uint64_t stepMs)
{
    for (uint64_t passed = 0; passed <= maxMs; passed += stepMs) {
        if (condition())
            return true;
        clock.Advance(stepMs);
        // Lock-step with the task: time moves on only after it has looked at the last step, so a
        // slow machine does not make timers fire late in clock time.
        const uint64_t cycles = rudp_task_cycles();
        // Waits for two cycles because one already under way may have read the clock before the
        // step; the second began after it. The limit of 200 tries keeps a task that does not run
        // from hanging the test.
        for (int waited = 0; rudp_task_cycles() < cycles + 2 && waited < 200; ++waited) {
            notify(RUDP_LINKS);
            SleepMs(1);
        }
    }
    return condition();
}

namespace {

// Binds to port 0 and reads the chosen port back in host order. The caller owns the socket and has
// to close it.
SOCKET OpenLoopbackSocket(uint16_t& port)
{
    int error = 0;
    const SOCKET socket = SocketOpen(SOCKET_TYPE_DATAGRAM, IP_PROTOCOL_UDP, error);
    SocketAddress local;
    SetIpv4SocketAddress(local, kLoopback, 0);
    SocketBind(socket, local);
    SocketGetLocalAddress(socket, local);
    port = NetToHost16(PortOfSocketAddress(local));
    return socket;
}

void SendToPort(SOCKET socket, uint16_t port, const void* data, size_t length)
{
    SocketAddress to;
    SetIpv4SocketAddress(to, kLoopback, HostToNet16(port));
    SocketSendTo(socket, data, length, to);
}

} // namespace

// The thread starts last, since Run uses both sockets at once. The seed fixes the series of random
// draws, but which datagram meets which draw still depends on arrival order.
LossyRelay::LossyRelay(uint16_t taskPort, Policy policy, uint32_t seed)
    : m_taskPort(taskPort), m_policy(policy), m_random(seed)
{
    m_sockets[0] = OpenLoopbackSocket(m_ports[0]);
    m_sockets[1] = OpenLoopbackSocket(m_ports[1]);
    SocketSetNonBlocking(m_sockets[0], true);
    SocketSetNonBlocking(m_sockets[1], true);
    m_thread = std::thread([this] { Run(); });
}

LossyRelay::~LossyRelay()
{
    m_stop = true;
    // Run uses the sockets until it returns, so they may be closed only after the join.
    m_thread.join();
    SocketClose(m_sockets[0]);
    SocketClose(m_sockets[1]);
}

void LossyRelay::Run()
{
    std::vector<uint8_t> buffer(2048);
    while (!m_stop) {
        bool any = false;
        for (int side = 0; side < 2; ++side) {
            const int n = SocketReceiveFrom(m_sockets[side], buffer.data(), buffer.size(), 0, true, nullptr, nullptr,
                                            nullptr);
            // A length of 0 is an empty datagram and is passed on too; only a negative result
            // means there was nothing to read.
            if (n >= 0) {
                any = true;
                Forward(side, std::vector<uint8_t>(buffer.begin(), buffer.begin() + n));
            }
        }
        if (!any) {
            // A datagram held back goes out once the line is quiet.
            if (m_heldBack) {
                SendToPort(m_sockets[1 - m_heldBack->first], m_taskPort, m_heldBack->second.data(),
                           m_heldBack->second.size());
                m_heldBack.reset();
            }
            SocketWaitReadable(m_sockets[0], 1);
            SocketWaitReadable(m_sockets[1], 1);
        }
    }
}

// Decides the fate of one datagram: dropped, held back, or sent on and perhaps sent twice. At most
// one is held at a time, and it follows the next one sent: with A held and B arriving, the link
// sees B, perhaps B again, then A.
void LossyRelay::Forward(int side, const std::vector<uint8_t>& datagram)
{
    std::uniform_real_distribution<double> chance(0, 1);
    if (m_cut || chance(m_random) < m_policy.drop) {
        ++m_dropped;
        return;
    }
    // What came in on one side leaves from the other, so each link sees its own peer address.
    const SOCKET out = m_sockets[1 - side];
    if (!m_heldBack && chance(m_random) < m_policy.reorder) {
        m_heldBack.emplace(side, datagram);
        return;
    }
    SendToPort(out, m_taskPort, datagram.data(), datagram.size());
    ++m_forwarded;
    if (chance(m_random) < m_policy.duplicate)
        SendToPort(out, m_taskPort, datagram.data(), datagram.size());
    if (m_heldBack) {
        SendToPort(m_sockets[1 - m_heldBack->first], m_taskPort, m_heldBack->second.data(), m_heldBack->second.size());
        m_heldBack.reset();
    }
}

RawPeer::RawPeer(uint16_t taskPort) : m_taskPort(taskPort)
{
    m_socket = OpenLoopbackSocket(m_port);
    SocketSetNonBlocking(m_socket, true);
}

RawPeer::~RawPeer()
{
    SocketClose(m_socket);
}

void RawPeer::Send(const std::vector<uint8_t>& datagram)
{
    SendToPort(m_socket, m_taskPort, datagram.data(), datagram.size());
}

// Writes the 8 header bytes with the high byte first, so sequence 0x1234 becomes 0x12, 0x34.
// Nothing is checked, and the acknowledgement field is filled even when the flags lack ACK, so
// tests can send messages that break the rules.
void RawPeer::Send(uint8_t dest, uint8_t src, uint8_t flags, uint16_t seq, uint16_t ack, uint8_t window,
                   const std::string& payload)
{
    std::vector<uint8_t> datagram = {dest,         src,         flags, uint8_t(seq >> 8), uint8_t(seq),
                                     uint8_t(ack >> 8), uint8_t(ack), window};
    datagram.insert(datagram.end(), payload.begin(), payload.end());
    Send(datagram);
}

// Gives nothing both on a timeout and for a datagram shorter than the header; a timeout of 0 just
// polls.
std::optional<RUDP_Buffer> RawPeer::Receive(uint32_t timeoutMs)
{
    if (!SocketWaitReadable(m_socket, timeoutMs))
        return std::nullopt;
    RUDP_Buffer buffer;
    const int n = SocketReceiveFrom(m_socket, buffer.m_message, sizeof(buffer.m_message), 0, true, nullptr, nullptr,
                                    nullptr);
    if (n < int(SIZE_HEADER))
        return std::nullopt;
    buffer.m_length = uint32_t(n);
    return buffer;
}

std::optional<RUDP_Buffer> RawPeer::Await(FakeClock& clock, uint8_t flags, uint64_t maxMs)
{
    std::optional<RUDP_Buffer> found;
    RunUntil(
        clock,
        [&] {
            while (auto message = Receive(0)) {
                // All requested flags must be set, but others may be as well: waiting for START
                // also accepts START-ACK. Messages that do not match are read and lost to later
                // calls.
                if ((message->Get_Flags() & flags) == flags) {
                    found = message;
                    return true;
                }
            }
            return false;
        },
        maxMs);
    return found;
}

// Plays the answering side: waits for START, replies with START-ACK for its number, then waits for
// UP-ACK. Returns the START, because it carries the link's source id and initial sequence number,
// which the caller needs for further messages.
std::optional<RUDP_Buffer> RawPeer::Handshake(FakeClock& clock, uint8_t mySrc, uint16_t mySeq, uint8_t window)
{
    auto start = Await(clock, FLAG_START, 2000);
    if (!start || start->Get_Flags() != FLAG_START)
        return std::nullopt;
    Send(start->Get_Src(), mySrc, FLAG_START | FLAG_ACK, mySeq, start->Get_Seqno(), window);
    auto up = Await(clock, FLAG_UP | FLAG_ACK, 2000);
    if (!up)
        return std::nullopt;
    return start;
}
