#pragma once
// Serves accepted TCP connections on a few worker threads instead of a thread each: a connection
// takes its turns on whichever worker its socket, its wake signal or its next due time wakes, one
// turn at a time and in the order a thread of its own would take them. A send never blocks: what
// the socket does not take waits for the socket's report of room. A turn may still block (a
// logout waits for its audio threads, a console's work for a lock): it then holds only its
// worker, and once it has run kStallMs another worker takes that one's place, so that the other
// connections are served meanwhile.

#include "common/lograte.h"
#include "platform/deadlinetimer.h"
#include "platform/readinessset.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

class CConnectionThread;

class CConnectionPool {
public:
    /** Workers that wait for connections' events while no turn blocks. */
    static constexpr int kWorkers = 2;
    /**
     * A turn that has waited (for a lock, a thread, a peer) this long counts as blocked: another
     * worker takes its worker's place. One that computes counts only after kBusyTurnMs.
     */
    static constexpr uint32_t kStallMs = 20;
    static constexpr uint32_t kBusyTurnMs = 100;
    /** Workers at most, counting those held by blocked turns. */
    static constexpr int kMaxWorkers = 256;
    /** Connections served at once at most (beyond the process's connection budget). */
    static constexpr uint32_t kMaxConnections = 65536;

    /** The process's pool; its workers start with the first connection. */
    static CConnectionPool& Get();

    CConnectionPool() = default;
    CConnectionPool(const CConnectionPool&) = delete;
    CConnectionPool& operator=(const CConnectionPool&) = delete;

    /**
     * Serves an accepted connection from its first turn to its end, then deletes it. False when
     * it cannot (the caller keeps the connection).
     */
    bool Serve(CConnectionThread* connection);

private:
    struct Entry;
    struct Worker;

    bool StartOnce();
    bool StartWorker();
    static void WorkerProc(void* argument);
    static void SupervisorProc(void* argument);
    void WorkerLoop(Worker& worker);
    void SupervisorLoop();
    void Dispatch(uint64_t key);
    Entry* EntryAt(uint32_t index) const;
    /** The entry an event's or due time's key names. */
    Entry* Find(uint64_t key) const { return EntryAt(uint32_t(key >> 32)); }
    /** Gives the entry back for another connection, in the generation after the given one. */
    void Free(Entry& entry, uint64_t generation);
    /** Takes the connection's turns unless another worker is taking them, which then takes one more. */
    void Claim(Entry& entry, uint64_t key);
    /** Turns until the connection waits or ends; true when it ended. */
    bool TakeTurns(Entry& entry);
    void Rearm(Entry& entry, uint64_t key, uint32_t waitMs, bool forOutput);
    void Retire(Entry& entry);
    void SetDue(Entry& entry, uint64_t key, uint64_t dueUs);
    void RunDueTimers();
    /**
     * Another worker takes the place of one whose turn, begun at start, has blocked; false when
     * the turn is not yet overdue or no worker could be had (it is looked at again later).
     */
    bool ReplaceStalled(Worker& worker, uint64_t start);

    static constexpr uint32_t kChunkEntries = 256;

    std::once_flag m_started;
    bool m_startedWell = false;
    CReadinessSet m_events;

    // Entries live as long as the pool, so that an event that comes after its connection ended
    // finds the entry and, by the generation in its key, knows it for a stale one.
    mutable std::mutex m_entriesLock;
    std::array<std::atomic<Entry*>, kMaxConnections / kChunkEntries> m_chunks{};
    uint32_t m_entryCount = 0;      // under m_entriesLock
    std::vector<uint32_t> m_free;   // under m_entriesLock

    std::mutex m_timerLock;
    CDeadlineTimer m_timer;
    std::multimap<uint64_t, uint64_t> m_due; // due time (µs) to key, under m_timerLock
    uint64_t m_timerArmedUs = 0;             // under m_timerLock; 0 = disarmed

    std::mutex m_workersLock;
    std::condition_variable m_spareSignal;
    std::vector<std::unique_ptr<Worker>> m_workers; // under m_workersLock
    CReadinessSet m_stalls;
    CDeadlineTimer m_stallTimer;
    std::atomic<bool> m_stallTimerArmed{false};
    CLogRate m_workerLimitLog;
};
