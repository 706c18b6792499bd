/*
 * Gives many clients' send threads their turns on one thread and gathers their datagrams in a
 * shared batch, so that one socket call can carry several of them. A pass holds m_lock over the
 * turns and the final Flush, then sleeps for the shortest wait that a sender returned. Queue,
 * Flush and SendRun take no lock themselves: they rely on being called within that pass.
 */
#include "hallisto/core/audio/audiosendworker.h"

#include "common/debugids.h"
#include "common/debuglog.h"
#include "common/ipsocket.h"
#include "hallisto/core/audio/audiosendthread.h"
#include "hallisto/core/audio/audioworkerpool.h"

#include <algorithm>
#include <cstring>

namespace {

template <typename... Args>
void Print(int level, int client, const char* format, const Args&... args)
{
    DebugPrintLevel(level, GetDebugFilter(), ClientDebugId(DEBUG_ID_AUDIO_SEND_THREAD, client), format, args...);
}

} // namespace

CAudioSendWorker::CAudioSendWorker() : CThread("Audio Send Worker") {}

CAudioSendWorker& CAudioSendWorker::For(int client)
{
    return AudioWorkerFor<CAudioSendWorker>(client);
}

void CAudioSendWorker::Attach(CAudioSendThread& sender)
{
    {
        std::lock_guard lock(m_lock);
        m_senders.push_back(&sender);
    }
    // Ends a sleep whose length was chosen without this sender, so that its first turn comes at
    // once.
    m_wake.Wake();
}

void CAudioSendWorker::Detach(CAudioSendThread& sender)
{
    // Waits for a running pass, Flush included, so the batch no longer points to the sender's
    // socket when this returns.
    std::lock_guard lock(m_lock);
    m_senders.erase(std::remove(m_senders.begin(), m_senders.end(), &sender), m_senders.end());
}

void CAudioSendWorker::Thread()
{
    while (!IsStopRequested()) {
        // Armed before the rings are looked at: a stream that starts meanwhile wakes the wait.
        m_wake.Arm();
        uint32_t wait = CWakeWord::kForever;
        {
            std::lock_guard lock(m_lock);
            for (CAudioSendThread* sender : m_senders)
                wait = std::min(wait, sender->Turn(*this));
            Flush();
        }
        if (wait == 0 || IsStopRequested())
            m_wake.Disarm();
        else
            m_wake.Wait(wait);
    }
}

void CAudioSendWorker::Queue(CIpSocket& socket, const uint8_t* data, int32_t length, const SocketAddress& to, int16_t client)
{
    if (length <= 0 || length > int32_t(kAudioDatagramMaxBytes))
        return;
    // A full batch goes out in the middle of a turn, which keeps the datagrams in order.
    if (m_count == kBatchDatagrams)
        Flush();
    // Copied into the slot that m_batch points to, since the sender reuses its own buffer before
    // the batch is sent.
    std::memcpy(m_bytes[size_t(m_count)].data(), data, size_t(length));
    m_batch[size_t(m_count)] = {m_bytes[size_t(m_count)].data(), uint32_t(length), to};
    m_sockets[size_t(m_count)] = &socket;
    m_clients[size_t(m_count)] = client;
    ++m_count;
}

void CAudioSendWorker::Flush()
{
    int from = 0;
    // Runs one step past the last datagram to close the final run: sockets A, A, B give the runs 0
    // to 2 and 2 to 3. The end is tested first, so no slot beyond it is read.
    for (int i = 1; i <= m_count; ++i) {
        if (i == m_count || m_sockets[size_t(i)] != m_sockets[size_t(from)]) {
            SendRun(from, i);
            from = i;
        }
    }
    m_count = 0;
}

void CAudioSendWorker::SendRun(int from, int to)
{
    CIpSocket& socket = *m_sockets[size_t(from)];
    bool waited = false;
    while (from < to) {
        const int result = socket.SendDatagrams(m_batch.data() + from, to - from);
        // A call may take only part of the run: 6 sent out of 10 leaves 4 for the next call.
        if (result > 0) {
            from += result;
            continue;
        }
        const int client = m_clients[size_t(from)];
        uint32_t heldBack = 0;
        if (result == -WSAEWOULDBLOCK && !waited) {
            // The socket's queue is full: once per batch it is given the time to empty.
            waited = true;
            // Writable in time means one more try from the same datagram. If the queue is full
            // again, waited is set and the rest is given up, so one socket cannot hold up the
            // worker's other clients for long.
            if (SocketWaitWritable(socket.GetHandle(), kSocketFullWaitMs))
                continue;
        }
        // Limits the log when errors come in quick succession; heldBack is the number of lines
        // left out since.
        if (m_errorRate.Allow(heldBack)) {
            if (heldBack != 0)
                Print(DEBUG_LEVEL_ERROR, client, "[Audio] %u more lines like the next were not written", heldBack);
            if (result == -WSAEWOULDBLOCK)
                Print(DEBUG_LEVEL_ERROR, client, "[Audio] A non-blocking socket operation could not be completed immediately! "
                      "%d datagrams not sent", to - from);
            else
                Print(DEBUG_LEVEL_ERROR, client, "[Audio] ***ERROR*** Socket error: %d", -result);
        }
        // A full queue gives up the rest of the batch; any other error only this datagram.
        if (result == -WSAEWOULDBLOCK)
            return;
        // Moves past the datagram that failed, so that those behind it still go and the loop comes
        // to an end.
        ++from;
    }
}
