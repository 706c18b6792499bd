#pragma once
// A Delec Oratis matrix as the server's panels meet it: one TCP listener per channel at base port
// + channel on an address of the test's namespace, which accepts the panel's connection, records
// the frames it sends and sends frames (or any bytes) back.

#include "hallisto/trunking/delecframe.h"

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

class DelecMatrixSimulator {
public:
    using Bytes = std::vector<uint8_t>;

    /** Listens on address:basePort + c for channels 0 to channels - 1 (address in network order). */
    DelecMatrixSimulator(uint32_t address, uint16_t basePort, int channels);
    ~DelecMatrixSimulator();
    DelecMatrixSimulator(const DelecMatrixSimulator&) = delete;
    DelecMatrixSimulator& operator=(const DelecMatrixSimulator&) = delete;

    bool IsConnected(int channel) const;
    /** Connections accepted on the channel so far. */
    int Accepts(int channel) const;
    /** Channels in the order their first connection came. */
    std::vector<int> AcceptOrder() const;
    bool WaitConnected(int channel, int timeoutMs = 5000) const;
    /** Until the panel has closed the channel's connection. */
    bool WaitDisconnected(int channel, int timeoutMs = 5000) const;

    /** Sends raw bytes on the channel's connection. */
    void SendBytes(int channel, const Bytes& bytes);
    /** Encodes a frame with the channel's next sequence number and sends it; that number. */
    uint8_t SendMessage(int channel, uint8_t type, const Bytes& payload);
    /** Encodes a frame with the given sequence number. */
    static Bytes Frame(uint8_t sequence, uint8_t type, const Bytes& payload);
    /** Closes the channel's connection from the matrix's side. */
    void CloseConnection(int channel);
    /** Sends ELEMENT_CONFIG frames on the channel as fast as the socket takes them, until stopped. */
    void StartFlood(int channel);

    /** Frames received on the channel so far. */
    std::vector<DelecFrame> Frames(int channel) const;
    /** The first received frame that matches, waiting for it; false after the time. */
    bool WaitFrame(int channel, const std::function<bool(const DelecFrame&)>& match, DelecFrame* found = nullptr,
                   int timeoutMs = 5000) const;
    /** The acknowledgement of a sequence number sent by this matrix. */
    bool WaitAcknowledge(int channel, uint8_t sequence, uint8_t* error, int timeoutMs = 5000) const;

private:
    struct Channel {
        int listener = -1;
        int connection = -1;
        int accepts = 0;
        uint8_t sequence = 0;
        CDelecFrameReassembler reassembler;
        std::vector<DelecFrame> frames;
    };

    void Run();
    void Accept(int channel);
    void Read(int channel);
    bool WaitFor(const std::function<bool()>& condition, int timeoutMs) const;

    mutable std::mutex m_lock;
    mutable std::condition_variable m_changed;
    std::vector<Channel> m_channels;
    std::vector<int> m_acceptOrder;
    std::vector<bool> m_flooding;
    bool m_stop = false;
    std::thread m_thread;
};
