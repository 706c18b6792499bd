#pragma once
// One of the few threads that do the work of the clients' audio receive threads: each client's
// receive thread is served by one worker. The receive-buffering thread marks a client whose queue
// it has filled and wakes the worker, which takes each marked client's datagrams in the order
// they came; between datagrams the worker keeps each client's report deadlines.

#include "common/configurationrecords.h"
#include "common/thread.h"
#include "platform/wakeword.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <mutex>
#include <vector>

class CAudioReceiveThread;

class CAudioReceiveWorker : public CThread {
public:
    CAudioReceiveWorker();

    /** The worker that serves the client's receive thread; started on first use. */
    static CAudioReceiveWorker& For(int client);

    /** The client's receive thread is served from now on, and looked at once. */
    void Attach(CAudioReceiveThread& receiver, int client);
    /** It is served no more; waits until a turn that serves it has ended. */
    void Detach(int client);
    /** Producer, after queueing the client's datagrams: marks the client and wakes the worker. */
    void MarkQueued(int client);

protected:
    void Thread() override;
    void WakeForStop() override { m_wake.Wake(); }

private:
    struct Deadline {
        uint32_t at;
        uint16_t client;
    };
    /** The wrapping millisecond clock: a is later than b. */
    static bool IsLater(uint32_t a, uint32_t b) { return int32_t(a - b) > 0; }
    struct LaterFirst {
        bool operator()(const Deadline& a, const Deadline& b) const { return IsLater(a.at, b.at); }
    };

    /** Serves the clients marked since the last look; true when there was one. */
    bool ServeMarked();
    /** Serves the clients whose deadline has come; true when there was one. */
    bool ServeDue();
    /** Serves one client under the lock and keeps its next deadline. */
    void Serve(int client, uint32_t now);
    void Schedule(int client, uint32_t now, uint32_t waitMs);
    /** Until the earliest deadline kept. */
    uint32_t WaitMs() const;

    mutable std::mutex m_lock; // held while a client is served and while the table changes
    std::array<CAudioReceiveThread*, kClientCount> m_receivers{};
    int m_attached = 0;
    std::array<std::atomic<uint64_t>, (kClientCount + 63) / 64> m_marked{};
    // The worker's own: each client's deadline, and a heap of them that may hold stale entries.
    std::array<uint32_t, kClientCount> m_deadline{};
    std::array<bool, kClientCount> m_scheduled{};
    std::vector<Deadline> m_heap;
    CWakeWord m_wake;
};
