#pragma once
// One of the few threads that do the work of the clients' audio send threads: each client's send
// thread is served by one worker, which looks at its ring whenever the mixer starts or stops a
// stream there (the ring wakes the worker) and while a stream flows when its next packet is due,
// and sends the datagrams of all its clients that are due in batches, one system call per socket.

#include "common/lograte.h"
#include "common/thread.h"
#include "hallisto/core/audio/audiodatagram.h"
#include "platform/socket.h"
#include "platform/wakeword.h"

#include <array>
#include <cstdint>
#include <mutex>
#include <vector>

class CAudioSendThread;
class CIpSocket;

class CAudioSendWorker : public CThread {
public:
    /** Datagrams sent with one system call. */
    static constexpr int kBatchDatagrams = 64;
    /** How long a full socket queue is waited for before the rest of a batch is given up. */
    static constexpr uint32_t kSocketFullWaitMs = 10;

    CAudioSendWorker();

    /** The worker that serves the client's send thread; started on first use. */
    static CAudioSendWorker& For(int client);

    /** The sender is served from now on. */
    void Attach(CAudioSendThread& sender);
    /** The sender is served no more; waits until a turn that serves it has ended. */
    void Detach(CAudioSendThread& sender);
    /** What the rings of the served clients wake. */
    CWakeWord& GetWake() { return m_wake; }

    /** From a sender's turn: the datagram goes out, in order after those queued before it. */
    void Queue(CIpSocket& socket, const uint8_t* data, int32_t length, const SocketAddress& to, int16_t client);

protected:
    void Thread() override;
    void WakeForStop() override { m_wake.Wake(); }

private:
    /** Sends the batch: with one system call per run of datagrams to the same socket. */
    void Flush();
    /** Sends datagrams [from, to) of the batch, all to one socket. */
    void SendRun(int from, int to);

    std::mutex m_lock; // held while the senders are served and while their list changes
    std::vector<CAudioSendThread*> m_senders;
    CWakeWord m_wake;
    std::array<std::array<uint8_t, kAudioDatagramMaxBytes>, kBatchDatagrams> m_bytes{};
    std::array<OutgoingDatagram, kBatchDatagrams> m_batch{};
    std::array<CIpSocket*, kBatchDatagrams> m_sockets{};
    std::array<int16_t, kBatchDatagrams> m_clients{};
    int m_count = 0;
    CLogRate m_errorRate;
};
