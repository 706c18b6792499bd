#include "common/connectionpool.h"

#include "common/connectionthread.h"
#include "common/debuglog.h"
#include "platform/clock.h"
#include "platform/osthread.h"

#include <algorithm>
#include <new>

namespace {

// A key names a connection's entry (its index and generation) and what reported: its socket, its
// wake signal or its due time.
constexpr uint64_t kSocketTag = 0;
constexpr uint64_t kWakeTag = 1;
constexpr uint64_t kDueTag = 2;
constexpr uint64_t kTagMask = 3;
constexpr uint64_t kGenerationMask = 0x3FFFFFFF;
/** The pool's own timer, which reports the earliest due time of all connections. */
constexpr uint64_t kTimerKey = UINT64_MAX;

// An entry's state word: its generation above the two bits of its run state.
constexpr uint64_t kIdle = 0;
constexpr uint64_t kRunning = 1;
constexpr uint64_t kRunAgain = 2;

uint64_t GenerationOf(uint64_t word) { return (word >> 2) & kGenerationMask; }

} // namespace

struct CConnectionPool::Entry {
    uint32_t index = 0;
    std::atomic<uint64_t> word{kIdle};
    // Written by Serve before the first event can come, then read and written only by the worker
    // that runs the turns.
    CConnectionThread* connection = nullptr;
    int socketFd = -1;
    int wakeFd = -1;
    bool begun = false;
    bool watchingOutput = false; // the socket also reports room for output
    // Cleared by the worker that takes the wake signal's event, set by the one that arms it again.
    std::atomic<bool> wakeArmed{false};
    std::atomic<bool> wakeFired{false};
    // Under m_timerLock.
    bool timed = false;
    std::multimap<uint64_t, uint64_t>::iterator due;

    uint64_t Key() const { return (uint64_t(index) << 32) | (GenerationOf(word.load(std::memory_order_acquire)) << 2); }
};

struct CConnectionPool::Worker {
    CConnectionPool* pool = nullptr;
    std::atomic<int32_t> threadId{0};
    std::atomic<uint64_t> turnStartUs{0}; // 0 between turns
    std::atomic<bool> replaced{false};    // another worker has taken its place
    bool parked = false;                  // under m_workersLock
};

CConnectionPool& CConnectionPool::Get()
{
    // Lives as long as the process: its workers may still be serving at exit.
    static CConnectionPool* pool = new CConnectionPool;
    return *pool;
}

bool CConnectionPool::StartOnce()
{
    std::call_once(m_started, [this] {
        if (!m_events.IsOpen() || !m_stalls.IsOpen() || !m_timer.IsOpen() || !m_stallTimer.IsOpen() ||
            !m_events.Add(m_timer.GetHandle(), kTimerKey) || !m_stalls.Add(m_stallTimer.GetHandle(), 0))
            return;
        for (int i = 0; i < kWorkers; ++i) {
            if (!StartWorker())
                return;
        }
        m_startedWell = StartOsThread(SupervisorProc, this, 256 * 1024) == 0;
    });
    return m_startedWell;
}

bool CConnectionPool::StartWorker()
{
    auto worker = std::make_unique<Worker>();
    worker->pool = this;
    if (StartOsThread(WorkerProc, worker.get(), CConnectionThread::kStackBytes) != 0)
        return false;
    std::lock_guard lock(m_workersLock);
    m_workers.push_back(std::move(worker));
    return true;
}

void CConnectionPool::WorkerProc(void* argument)
{
    NameCurrentOsThread("Connections");
    auto* worker = static_cast<Worker*>(argument);
    worker->threadId.store(CurrentOsThreadId(), std::memory_order_release);
    worker->pool->WorkerLoop(*worker);
}

void CConnectionPool::SupervisorProc(void* argument)
{
    NameCurrentOsThread("Connection Stall");
    static_cast<CConnectionPool*>(argument)->SupervisorLoop();
}

bool CConnectionPool::Serve(CConnectionThread* connection)
{
    const int socketFd = int(connection->m_pSocket->GetHandle());
    const int wakeFd = connection->WakeSignal().GetHandle();
    if (!StartOnce() || socketFd < 0 || wakeFd < 0)
        return false;
    Entry* entry = nullptr;
    {
        std::lock_guard lock(m_entriesLock);
        if (!m_free.empty()) {
            entry = EntryAt(m_free.back());
            m_free.pop_back();
        } else if (m_entryCount < kMaxConnections) {
            const uint32_t chunk = m_entryCount / kChunkEntries;
            if (!m_chunks[chunk].load(std::memory_order_acquire)) {
                auto* entries = new (std::nothrow) Entry[kChunkEntries];
                if (!entries)
                    return false;
                for (uint32_t i = 0; i < kChunkEntries; ++i)
                    entries[i].index = chunk * kChunkEntries + i;
                m_chunks[chunk].store(entries, std::memory_order_release);
            }
            entry = EntryAt(m_entryCount++);
        } else {
            return false;
        }
    }
    entry->connection = connection;
    entry->socketFd = socketFd;
    entry->wakeFd = wakeFd;
    entry->begun = false;
    entry->watchingOutput = false;
    entry->wakeArmed.store(true, std::memory_order_relaxed);
    entry->wakeFired.store(false, std::memory_order_relaxed);
    // Held as if its turns were running while the descriptors are added: input already waiting
    // reports at once, and the worker that takes it must neither run the connection before it is
    // wholly registered nor after a failure has handed it back.
    const uint64_t generation = GenerationOf(entry->word.load(std::memory_order_relaxed));
    entry->word.store((generation << 2) | kRunning, std::memory_order_release);
    const uint64_t key = entry->Key();
    if (!m_events.AddForArrivals(socketFd, key | kSocketTag) || !m_events.Add(wakeFd, key | kWakeTag)) {
        m_events.Remove(socketFd);
        m_events.Remove(wakeFd);
        entry->connection = nullptr;
        Free(*entry, generation);
        return false;
    }
    // Input that came meanwhile is taken by the first turn, which follows at once, as a thread of
    // its own would take it.
    entry->word.store((generation << 2) | kIdle, std::memory_order_release);
    SetDue(*entry, key | kDueTag, MonotonicMicroseconds());
    return true;
}

CConnectionPool::Entry* CConnectionPool::EntryAt(uint32_t index) const
{
    if (index >= kMaxConnections)
        return nullptr;
    Entry* chunk = m_chunks[index / kChunkEntries].load(std::memory_order_acquire);
    return chunk ? &chunk[index % kChunkEntries] : nullptr;
}

void CConnectionPool::WorkerLoop(Worker& worker)
{
    for (;;) {
        if (worker.replaced.load(std::memory_order_acquire)) {
            // Its place was taken while a turn blocked it: a spare until a blocked turn needs it.
            std::unique_lock lock(m_workersLock);
            worker.parked = true;
            m_spareSignal.wait(lock, [&worker] { return !worker.replaced.load(std::memory_order_acquire); });
            worker.parked = false;
        }
        uint64_t key = 0;
        if (!m_events.WaitOne(key, -1))
            continue;
        const uint64_t start = MonotonicMicroseconds();
        worker.turnStartUs.store(start, std::memory_order_seq_cst);
        // One timer watches every worker: it stays armed across quick turns, and the supervisor
        // arms it again only for turns under way.
        if (!m_stallTimerArmed.exchange(true, std::memory_order_seq_cst))
            m_stallTimer.ArmAt(start + uint64_t(kStallMs) * 1000u);
        Dispatch(key);
        worker.turnStartUs.store(0, std::memory_order_release);
    }
}

void CConnectionPool::Dispatch(uint64_t key)
{
    if (key == kTimerKey) {
        RunDueTimers();
        return;
    }
    Entry* entry = Find(key);
    if (!entry)
        return;
    // A stale event of an earlier connection in this entry only costs the present one a turn.
    if ((key & kTagMask) == kWakeTag) {
        entry->wakeArmed.store(false, std::memory_order_release);
        entry->wakeFired.store(true, std::memory_order_release);
    }
    Claim(*entry, key);
}

void CConnectionPool::Claim(Entry& entry, uint64_t key)
{
    uint64_t word = entry.word.load(std::memory_order_acquire);
    for (;;) {
        if (GenerationOf(word) != ((key >> 2) & kGenerationMask))
            return; // the connection has ended
        const uint64_t state = word & kTagMask;
        if (state == kRunAgain)
            return;
        const uint64_t next = (word & ~kTagMask) | (state == kIdle ? kRunning : kRunAgain);
        if (entry.word.compare_exchange_weak(word, next, std::memory_order_acq_rel, std::memory_order_acquire)) {
            if (state == kRunning)
                return; // the worker taking its turns takes one more
            break;
        }
    }
    const uint64_t base = word & ~kTagMask;
    for (;;) {
        if (TakeTurns(entry)) {
            Retire(entry);
            return;
        }
        uint64_t expected = base | kRunning;
        if (entry.word.compare_exchange_strong(expected, base | kIdle, std::memory_order_acq_rel))
            return;
        entry.word.store(base | kRunning, std::memory_order_release);
    }
}

bool CConnectionPool::TakeTurns(Entry& entry)
{
    CConnectionThread& connection = *entry.connection;
    if (!entry.begun) {
        entry.begun = true;
        if (!connection.Begin())
            return true;
    }
    connection.WakeSignal().Consume(entry.wakeFired.exchange(false, std::memory_order_acq_rel));
    for (;;) {
        if (connection.m_closing.load(std::memory_order_acquire) ||
            connection.Turn() == CConnectionThread::TurnEnd::Close)
            return true;
        // The socket reports only new arrivals: what a full buffer or a paused handler left is
        // read before waiting.
        if (connection.m_inputMayWait && !connection.IsInputPaused())
            continue;
        const CConnectionThread::WaitPlan plan = connection.PlanWait();
        if (!plan.turnNow) {
            Rearm(entry, entry.Key(), plan.waitMs, plan.forOutput);
            return false;
        }
    }
}

void CConnectionPool::Rearm(Entry& entry, uint64_t key, uint32_t waitMs, bool forOutput)
{
    SetDue(entry, key | kDueTag, MonotonicMicroseconds() + uint64_t(waitMs) * 1000u);
    // Output that waits for room is sent on the socket's report that it takes more: no worker
    // waits for a peer that does not read.
    if (entry.watchingOutput != forOutput && m_events.WatchOutput(entry.socketFd, key | kSocketTag, forOutput))
        entry.watchingOutput = forOutput;
    // Marked armed before it is: an event right after arming clears the mark again.
    if (!entry.wakeArmed.load(std::memory_order_acquire)) {
        entry.wakeArmed.store(true, std::memory_order_release);
        m_events.Rearm(entry.wakeFd, key | kWakeTag);
    }
}

void CConnectionPool::Retire(Entry& entry)
{
    m_events.Remove(entry.socketFd);
    m_events.Remove(entry.wakeFd);
    const uint64_t generation = GenerationOf(entry.word.load(std::memory_order_relaxed));
    {
        std::lock_guard lock(m_timerLock);
        if (entry.timed)
            m_due.erase(entry.due);
        entry.timed = false;
        // The next generation, still held: events and due times on their way for this one find
        // the connection ended, and no due time can be set for it any more.
        entry.word.store(((generation + 1) << 2) | kRunning, std::memory_order_release);
    }
    CConnectionThread* connection = entry.connection;
    entry.connection = nullptr;
    connection->End();
    delete connection;
    Free(entry, generation);
}

void CConnectionPool::Free(Entry& entry, uint64_t generation)
{
    std::lock_guard lock(m_entriesLock);
    // Idle in the next generation: events still on their way for this one find it ended.
    entry.word.store((generation + 1) << 2, std::memory_order_release);
    m_free.push_back(entry.index);
}

void CConnectionPool::SetDue(Entry& entry, uint64_t key, uint64_t dueUs)
{
    std::lock_guard lock(m_timerLock);
    // The connection may have ended (and the entry served another) since the key was made.
    if (GenerationOf(entry.word.load(std::memory_order_acquire)) != ((key >> 2) & kGenerationMask))
        return;
    if (entry.timed)
        m_due.erase(entry.due);
    entry.due = m_due.emplace(dueUs, key);
    entry.timed = true;
    if (m_timerArmedUs == 0 || dueUs < m_timerArmedUs) {
        m_timerArmedUs = dueUs;
        m_timer.ArmAt(dueUs);
    }
}

void CConnectionPool::RunDueTimers()
{
    m_timer.Clear();
    std::vector<uint64_t> due;
    {
        std::lock_guard lock(m_timerLock);
        const uint64_t now = MonotonicMicroseconds();
        while (!m_due.empty() && m_due.begin()->first <= now) {
            const uint64_t key = m_due.begin()->second;
            if (Entry* entry = Find(key))
                entry->timed = false;
            due.push_back(key);
            m_due.erase(m_due.begin());
        }
        m_timerArmedUs = m_due.empty() ? 0 : m_due.begin()->first;
        if (m_timerArmedUs != 0)
            m_timer.ArmAt(m_timerArmedUs);
    }
    // Armed again before the turns, so that another worker takes the next due time meanwhile.
    m_events.Rearm(m_timer.GetHandle(), kTimerKey);
    for (const uint64_t key : due) {
        if (Entry* entry = Find(key))
            Claim(*entry, key);
    }
}

void CConnectionPool::SupervisorLoop()
{
    const uint64_t stallUs = uint64_t(kStallMs) * 1000u;
    std::vector<Worker*> workers;
    for (;;) {
        uint64_t key = 0;
        if (!m_stalls.WaitOne(key, -1))
            continue;
        m_stallTimer.Clear();
        // Paired with a worker's "note the start, then arm unless armed": either it arms the timer
        // for its turn or this sees that turn.
        m_stallTimerArmed.store(false, std::memory_order_seq_cst);
        workers.clear();
        {
            std::lock_guard lock(m_workersLock);
            for (const auto& worker : m_workers)
                workers.push_back(worker.get());
        }
        uint64_t nextCheckUs = UINT64_MAX;
        for (Worker* worker : workers) {
            const uint64_t start = worker->turnStartUs.load(std::memory_order_seq_cst);
            if (start == 0 || ReplaceStalled(*worker, start))
                continue;
            // A turn still overdue (slow, or no worker could be had) is looked at a period later.
            const uint64_t now = MonotonicMicroseconds();
            nextCheckUs = std::min(nextCheckUs, start + stallUs > now ? start + stallUs : now + stallUs);
        }
        if (nextCheckUs != UINT64_MAX && !m_stallTimerArmed.exchange(true, std::memory_order_seq_cst))
            m_stallTimer.ArmAt(nextCheckUs);
        m_stalls.Rearm(m_stallTimer.GetHandle(), key);
    }
}

bool CConnectionPool::ReplaceStalled(Worker& worker, uint64_t start)
{
    const uint64_t elapsedUs = MonotonicMicroseconds() - start;
    if (elapsedUs < uint64_t(kStallMs) * 1000u)
        return false;
    if (worker.replaced.load(std::memory_order_acquire))
        return true;
    // A turn that runs, or waits only for a CPU, is slow rather than blocked: another worker
    // would only compete for the same CPUs, until it is slow enough to hold the others up.
    if (elapsedUs < uint64_t(kBusyTurnMs) * 1000u && !IsOsThreadWaiting(worker.threadId.load(std::memory_order_acquire)))
        return false;
    {
        std::lock_guard lock(m_workersLock);
        for (const auto& spare : m_workers) {
            if (spare->parked && spare->replaced.load(std::memory_order_acquire)) {
                worker.replaced.store(true, std::memory_order_release);
                spare->replaced.store(false, std::memory_order_release);
                m_spareSignal.notify_all();
                return true;
            }
        }
        if (int(m_workers.size()) >= kMaxWorkers) {
            if (uint32_t heldBack = 0; m_workerLimitLog.Allow(heldBack))
                DebugPrint("WARNING: %d connection workers are held by blocked turns; the others wait (%u such lines held back)",
                           kMaxWorkers, heldBack);
            return false;
        }
    }
    if (!StartWorker())
        return false;
    worker.replaced.store(true, std::memory_order_release);
    return true;
}
