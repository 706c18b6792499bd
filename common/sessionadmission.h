#pragma once
// Whether new sessions of each kind are admitted, and how many are live: the application thread
// refuses each kind and waits for its sessions to end before it stops the service threads.

#include "common/fairsharecap.h"
#include "common/lograte.h"

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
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

    // Connections that have not logged in yet (from their accept, whether or not they named a
    // known application): each holds buffers for any peer that can open a connection, so their
    // number is bounded. A full cap is no lockout (CFairShareCap): a newcomer from an address at
    // its cap ends that address's own oldest such connection (another host behind the same
    // gateway keeps none of its panels out), otherwise the oldest of the address holding most, so
    // a client that logs in within moments, or holds one place among strangers that hold many,
    // always gets through. One address may hold as many as a gateway's 1000 panels logging in
    // together after a restart.
    static constexpr int kUnauthenticatedPerAddress = 1024;
    static constexpr int kUnauthenticatedTotal = 1024;

    /**
     * A place for one more such connection from the address (network order); empty at a cap. The
     * evictor ends the connection should its place go to a newcomer; the place is given back at
     * login or at the connection's end.
     */
    CFairShareCap::CPlace TakeUnauthenticated(uint32_t address, CFairShareCap::Evictor evictor);
    int GetUnauthenticatedCount() const { return m_unauthenticated.GetInUse(); }
    /** Logs that a connection from the address (network order) got no such place, held back per address and in all. */
    void LogUnauthenticatedRefusal(const std::string& remoteName, uint32_t address);

private:
    static size_t Index(SessionKind kind) { return size_t(kind); }

    CFairShareCap m_unauthenticated{kUnauthenticatedTotal, kUnauthenticatedPerAddress};
    CLogRate m_unauthenticatedRefusals;
    CAddressLogRates m_unauthenticatedRefusalsByAddress;

    std::mutex m_handlersLock;
    std::array<std::unordered_set<CConnectionHandler*>, kKinds> m_handlers;

    std::array<std::atomic<bool>, kKinds> m_refused{};
    std::array<std::atomic<int>, kKinds> m_sessions{};
};

/** The process-wide refusal flags and session counters. */
CSessionAdmission& GetSessionAdmission();
