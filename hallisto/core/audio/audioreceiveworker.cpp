/*
 * Runs the receive turns of many clients on one thread, with two reasons to serve a client: a mark
 * set after its datagrams were queued, and a deadline it asked for at its last turn. Each pass
 * arms the wake word, serves the marked clients, then the due ones, and sleeps until the earliest
 * deadline only when neither gave work. Turns run under m_lock, so Detach cannot return in the
 * middle of one, while marks are atomic and need no lock. m_deadline and m_scheduled tell which
 * heap entries still count.
 */
#include "hallisto/core/audio/audioreceiveworker.h"

#include "hallisto/core/audio/audioreceivethread.h"
#include "hallisto/core/audio/audioworkerpool.h"
#include "platform/clock.h"

#include <algorithm>

CAudioReceiveWorker::CAudioReceiveWorker() : CThread("Audio Receive Worker") {}

CAudioReceiveWorker& CAudioReceiveWorker::For(int client)
{
    return AudioWorkerFor<CAudioReceiveWorker>(client);
}

void CAudioReceiveWorker::Attach(CAudioReceiveThread& receiver, int client)
{
    if (!IsClientIndex(client))
        return;
    {
        std::lock_guard lock(m_lock);
        if (!m_receivers[size_t(client)])
            ++m_attached;
        m_receivers[size_t(client)] = &receiver;
        // Heap entries left from an earlier stream of this client become stale, so they cannot
        // trigger a turn for the new one.
        m_scheduled[size_t(client)] = false;
    }
    // Marked without a datagram, so that a first turn runs and its result sets the first deadline.
    MarkQueued(client);
}

void CAudioReceiveWorker::Detach(int client)
{
    if (!IsClientIndex(client))
        return;
    std::lock_guard lock(m_lock);
    if (m_receivers[size_t(client)])
        --m_attached;
    m_receivers[size_t(client)] = nullptr;
    m_scheduled[size_t(client)] = false;
}

void CAudioReceiveWorker::MarkQueued(int client)
{
    if (!IsClientIndex(client))
        return;
    // Client 70 is bit 6 of word 1. The release pairs with the acquire exchange in ServeMarked,
    // which makes visible what was queued before the mark.
    m_marked[size_t(client) / 64].fetch_or(uint64_t(1) << (client % 64), std::memory_order_release);
    m_wake.Wake();
}

void CAudioReceiveWorker::Thread()
{
    while (!IsStopRequested()) {
        // Armed before the marks are looked at: a mark set meanwhile wakes the wait.
        m_wake.Arm();
        const bool marked = ServeMarked();
        const bool due = ServeDue();
        if (marked || due || IsStopRequested())
            m_wake.Disarm();
        else
            m_wake.Wait(WaitMs());
    }
}

bool CAudioReceiveWorker::ServeMarked()
{
    bool any = false;
    for (size_t word = 0; word < m_marked.size(); ++word) {
        // The plain load spares an atomic write on words without marks. A mark it misses still
        // wakes the wait, which is already armed.
        uint64_t bits = m_marked[word].load(std::memory_order_relaxed) != 0
                            ? m_marked[word].exchange(0, std::memory_order_acquire)
                            : 0;
        while (bits != 0) {
            const int client = int(word * 64) + __builtin_ctzll(bits);
            bits &= bits - 1;
            // Taken anew for each client, so Attach and Detach can get in between two turns. A
            // client detached after it was marked is skipped.
            std::lock_guard lock(m_lock);
            if (m_receivers[size_t(client)])
                Serve(client, TimeGetTime());
            any = true;
        }
    }
    return any;
}

bool CAudioReceiveWorker::ServeDue()
{
    bool any = false;
    std::lock_guard lock(m_lock);
    // The clock is read only while a client is served (a test's clock may be gone after).
    if (m_attached == 0)
        m_heap.clear();
    if (m_heap.empty())
        return false;
    const uint32_t now = TimeGetTime();
    while (!m_heap.empty() && !IsLater(m_heap.front().at, now)) {
        const Deadline due = m_heap.front();
        std::pop_heap(m_heap.begin(), m_heap.end(), LaterFirst{});
        m_heap.pop_back();
        // An entry whose client has since moved its deadline, or ended, is stale.
        if (!m_scheduled[due.client] || m_deadline[due.client] != due.at)
            continue;
        // Cleared before the turn: its entry has left the heap, and Schedule would otherwise take
        // the old deadline as still kept and push nothing.
        m_scheduled[due.client] = false;
        Serve(due.client, now);
        any = true;
    }
    return any;
}

void CAudioReceiveWorker::Serve(int client, uint32_t now)
{
    CAudioReceiveThread* receiver = m_receivers[size_t(client)];
    if (!receiver)
        return;
    Schedule(client, now, receiver->Serve());
}

void CAudioReceiveWorker::Schedule(int client, uint32_t now, uint32_t waitMs)
{
    if (waitMs == CWakeWord::kForever) {
        m_scheduled[size_t(client)] = false;
        return;
    }
    // The sum may wrap: now 4294967290 plus 20 gives 14, and IsLater still finds it 20 ms later.
    const uint32_t at = now + waitMs;
    // A later deadline than the one kept waits for it: the client is served then and tells anew.
    if (m_scheduled[size_t(client)] && !IsLater(m_deadline[size_t(client)], at))
        return;
    m_scheduled[size_t(client)] = true;
    m_deadline[size_t(client)] = at;
    // An earlier deadline is pushed beside the old entry, which stays in the heap until its time
    // comes and ServeDue finds that it no longer matches.
    m_heap.push_back({at, uint16_t(client)});
    std::push_heap(m_heap.begin(), m_heap.end(), LaterFirst{});
}

uint32_t CAudioReceiveWorker::WaitMs() const
{
    std::lock_guard lock(m_lock);
    if (m_heap.empty() || m_attached == 0)
        return CWakeWord::kForever;
    const uint32_t now = TimeGetTime();
    const uint32_t at = m_heap.front().at;
    // A stale entry in front can only make the wait too short; the next pass throws it away.
    return IsLater(at, now) ? at - now : 0;
}
