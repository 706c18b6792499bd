#pragma once
// Test helpers for reliable-UDP links: a recording link, a lossy relay between two links, a raw
// peer that speaks the wire format by hand, and a pump that runs the fake clock forward.

#include "libraries/rudp/rudp.h"
#include "libraries/rudp/rudp_task.h"
#include "platform/socket.h"
#include "support/fakeclock.h"

#include <atomic>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

extern const uint32_t kLoopback;

/** The loopback address with a port in host order. */
Net_Address LoopbackAt(uint16_t port);

/** A link that records what it receives and sends what the test queues. */
class TestLink : public RUDP<3> {
public:
    ~TestLink() override { Destroy_Link(); }

    void Queue(const std::string& message);
    std::vector<std::string> Received() const;
    size_t Queued() const;
    /** Keeps received buffers instead of releasing them, so the receive window closes. */
    void HoldReceived(bool hold) { m_hold = hold; }
    /** Releases the held buffers; `twice` hands each back a second time, as a faulty user might. */
    void ReleaseHeld(bool twice = false);

    std::atomic<int> ups{0};
    std::atomic<int> downs{0};

protected:
    void OnLinkUp() override { ++ups; }
    void OnLinkDown() override;
    void OnReceive() override;
    void ProcessState() override {}
    void ProcessStateless() override;

private:
    mutable std::mutex m_mutex;
    std::deque<std::string> m_outgoing;
    std::vector<std::string> m_received;
    std::vector<RUDP_Buffer*> m_held;
    std::atomic<bool> m_hold{false};
};

/** Starts the task on a free port for the test and stops it afterwards. */
class TaskScope {
public:
    TaskScope() { start_rudp_task(0); }
    ~TaskScope() { stop_rudp_task(); }
    uint16_t Port() const { return rudp_task_port(); }
};

/**
 * Runs the fake clock forward in small steps, waking the task at each, until the condition holds;
 * false when `maxMs` of fake time passed first.
 */
bool RunUntil(FakeClock& clock, const std::function<bool()>& condition, uint64_t maxMs, uint64_t stepMs = 4);

/**
 * Two UDP sockets between the task and itself: what reaches the near socket goes out from the far
 * one and back. Datagrams may be dropped, duplicated and held back behind the next one.
 */
class LossyRelay {
public:
    struct Policy {
        double drop = 0;
        double duplicate = 0;
        double reorder = 0;
    };
    LossyRelay(uint16_t taskPort, Policy policy, uint32_t seed);
    ~LossyRelay();

    /** The address one link uses for its peer; the other link uses PortB. */
    uint16_t PortA() const { return m_ports[0]; }
    uint16_t PortB() const { return m_ports[1]; }
    /** Drops every datagram from now on. */
    void Cut() { m_cut = true; }
    uint32_t Dropped() const { return m_dropped; }
    uint32_t Forwarded() const { return m_forwarded; }

private:
    void Run();
    void Forward(int side, const std::vector<uint8_t>& datagram);

    SOCKET m_sockets[2];
    uint16_t m_ports[2];
    uint16_t m_taskPort;
    Policy m_policy;
    std::mt19937 m_random;
    std::optional<std::pair<int, std::vector<uint8_t>>> m_heldBack;
    std::atomic<bool> m_cut{false};
    std::atomic<bool> m_stop{false};
    std::atomic<uint32_t> m_dropped{0};
    std::atomic<uint32_t> m_forwarded{0};
    std::thread m_thread;
};

/** A peer that sends and receives reliable-UDP messages by hand. */
class RawPeer {
public:
    explicit RawPeer(uint16_t taskPort);
    ~RawPeer();
    uint16_t Port() const { return m_port; }

    void Send(const std::vector<uint8_t>& datagram);
    /** A message of the given header fields and payload. */
    void Send(uint8_t dest, uint8_t src, uint8_t flags, uint16_t seq, uint16_t ack, uint8_t window,
              const std::string& payload = "");
    /** The next datagram that arrives within the real time given, if any. */
    std::optional<RUDP_Buffer> Receive(uint32_t timeoutMs);
    /**
     * Pumps the clock until a message with all the given flags arrives (others are skipped).
     */
    std::optional<RUDP_Buffer> Await(FakeClock& clock, uint8_t flags, uint64_t maxMs);

    /**
     * Brings a link up that was created with this peer's address: answers its START with START-ACK
     * (seq `mySeq`, the window given) and waits for its UP-ACK. Returns the link's START.
     */
    std::optional<RUDP_Buffer> Handshake(FakeClock& clock, uint8_t mySrc, uint16_t mySeq, uint8_t window);

private:
    SOCKET m_socket;
    uint16_t m_port;
    uint16_t m_taskPort;
};
