#pragma once
// The trunk-master simulator (trunkmastersimulator, next to the test program) run as a child
// process: the test sends trunk-master messages through it and waits for what the server sends
// and for its link events. Silence is a stopped process; death is a killed one.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

class TrunkMasterSimulator {
public:
    struct Message {
        uint8_t id = 0;
        std::vector<uint8_t> payload;
    };

    TrunkMasterSimulator() = default;
    ~TrunkMasterSimulator();
    TrunkMasterSimulator(const TrunkMasterSimulator&) = delete;
    TrunkMasterSimulator& operator=(const TrunkMasterSimulator&) = delete;

    /**
     * Starts the simulator on its UDP port towards the server's address and port, its clock running
     * `clockFactor` times faster than real time like the server's; false on failure.
     */
    bool Start(uint16_t ownPort, const std::string& serverAddress, uint16_t serverPort, uint64_t clockFactor = 1);
    /** As Start, as a master controller that uses the server as its telephone interface. */
    bool StartMasterController(uint16_t ownPort, const std::string& serverAddress, uint16_t serverPort, uint64_t clockFactor = 1);
    void Send(uint8_t id, const std::vector<uint8_t>& payload = {});
    /** SIGSTOP: the simulator neither answers nor acknowledges. */
    void GoSilent();
    void Resume();
    /** SIGKILL, and waits for the process. */
    void Kill();
    /** Ends the simulator in order: its link tells the server (KILL), then it exits. */
    void Quit();

    /** Number of "LINK UP" / "LINK DOWN" lines so far. */
    int LinkUps() const;
    int LinkDowns() const;
    bool WaitForLinkUps(int count, int timeoutMs = 60000) const;
    bool WaitForLinkDowns(int count, int timeoutMs = 60000) const;

    /** Every message received so far, in order. */
    std::vector<Message> Received() const;
    /** The received messages with the ID. */
    std::vector<Message> Received(uint8_t id) const;
    /** Waits until at least `count` messages with the ID arrived; the count reached. */
    size_t WaitForMessages(uint8_t id, size_t count = 1, int timeoutMs = 60000) const;
    /** Forgets what was received so far. */
    void ClearReceived();

private:
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs) const;
    void ReadLoop(int fd);

    pid_t m_pid = -1;
    int m_input = -1;
    std::thread m_reader;
    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<Message> m_messages;
    int m_ups = 0;
    int m_downs = 0;
    bool m_ready = false;
    std::vector<std::string> m_services; // connect and accept service, when not the trunk master's
};

/** Lower-case hex of bytes, for messages and failures. */
std::string HexText(const std::vector<uint8_t>& bytes);
