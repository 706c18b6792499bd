#pragma once
// Whether new sessions of each kind are admitted, and how many are live: the application thread
// refuses each kind and waits for its sessions to end before it stops the service threads.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

class CConnectionHandler;

enum class SessionKind { Client, Console, Tally };

class CSessionAdmission {
public:
    static constexpr size_t kKinds = 3;

    /**
     * While set, the handler factory closes new connections of that kind and live sessions end
     * themselves: a refusal wakes the sessions that were started with their handler.
     */
    void SetRefused(SessionKind kind, bool refused);
    bool IsRefused(SessionKind kind) const { return m_refused[Index(kind)].load(std::memory_order_acquire); }
    /** Admits every kind again (when the service threads start). */
    void AdmitAll();

    // Kept by the handlers: a session counts from its start until its clean-up. A handler given
    // here is woken when its kind is refused, until its session ends.
    void SessionStarted(SessionKind kind, CConnectionHandler* handler = nullptr);
    void SessionEnded(SessionKind kind, CConnectionHandler* handler = nullptr);
    int GetSessionCount(SessionKind kind) const { return m_sessions[Index(kind)].load(std::memory_order_acquire); }

    // Sessions that announced their application and have not logged in yet: each holds a thread
    // and buffers for any peer that can open a connection, so their number is bounded.
    static constexpr int kUnauthenticatedPerAddress = 16;
    static constexpr int kUnauthenticatedTotal = 128;

    /** Counts one more such session from the address (network order); false, nothing counted, at a cap. */
    bool StartUnauthenticated(uint32_t address);
    void EndUnauthenticated(uint32_t address);
    int GetUnauthenticatedCount() const;

private:
    static size_t Index(SessionKind kind) { return size_t(kind); }

    mutable std::mutex m_unauthenticatedLock;
    std::unordered_map<uint32_t, int> m_unauthenticated;
    int m_unauthenticatedTotal = 0;

    std::mutex m_handlersLock;
    std::array<std::unordered_set<CConnectionHandler*>, kKinds> m_handlers;

    std::array<std::atomic<bool>, kKinds> m_refused{};
    std::array<std::atomic<int>, kKinds> m_sessions{};
};

/** The process-wide refusal flags and session counters. */
CSessionAdmission& GetSessionAdmission();
