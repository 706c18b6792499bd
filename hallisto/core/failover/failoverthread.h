#pragma once
// The failover state of this server and the thread that drives it. The application thread runs
// the service threads only while the local state is ACTIVE. The primary connects to its secondary
// and becomes ACTIVE alone when none is configured or reachable; the secondary listens, follows
// the primary's state, takes over when the primary goes away and hands control back by the
// automatic failback settings.

#include "common/intervaltimer.h"
#include "common/thread.h"

#include <atomic>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>

class CConnectionThread;
class CIpSocket;
class CListeningThread;
class CPrimaryFailoverConnectionHandler;

enum FailoverState : uint8_t {
    FAILOVER_STATE_UNKNOWN = 0,
    FAILOVER_STATE_UNCONFIGURED = 1,
    FAILOVER_STATE_STANDBY = 2,
    FAILOVER_STATE_ACTIVE = 3,
};

/** "UNKNOWN", "UNCONFIGURED", "STANDBY", "ACTIVE"; "UNKNOWN" for any other value too. */
const char* FailoverStateName(uint8_t state);

enum FailbackType : uint8_t { FAILBACK_DISABLED = 0, FAILBACK_RELATIVE = 1, FAILBACK_FIXED = 2 };

/**
 * Milliseconds until the automatic failback: relative, the hours and minutes from now; fixed, until
 * the local clock next reads hour:minute:00 strictly after `now` (a whole day when it reads it
 * now); 0 (no failback) for any other type.
 */
uint32_t FailbackDelayAt(uint8_t type, uint16_t hour, uint16_t minute, const std::tm& now);

/** The failover state part shared by the primary's and the secondary's thread. */
class CFailoverThread : public CThread {
public:
    CFailoverThread(bool primaryRole, const char* description);

    /** Logs and stores a changed state; a secondary also stores it in the registry. */
    void SetLocalState(FailoverState state);
    /** SetLocalState(to) only while the state is still `from`; false when it had moved on. */
    bool ChangeLocalState(FailoverState from, FailoverState to);
    /** Logs and stores a changed remote state; the client count is stored every time. */
    void SetRemoteState(FailoverState state, uint16_t clientCount);

    FailoverState GetLocalState() const { return m_localState.load(std::memory_order_acquire); }
    FailoverState GetRemoteState() const { return RemoteStateOf(m_remote.load(std::memory_order_acquire)); }
    uint16_t GetRemoteClientCount() const { return RemoteCountOf(m_remote.load(std::memory_order_acquire)); }
    bool IsPrimaryRole() const { return m_primaryRole; }

    /**
     * 1 primary without a secondary; 2 this primary ACTIVE or the secondary not ACTIVE; 4 this
     * primary not ACTIVE or the secondary ACTIVE; plus 1 when the peer is STANDBY.
     */
    uint8_t GetFailoverStatus() const;

    /** The transition rules: how the local state follows a change of the remote state. */
    void EvaluateRemoteState();

    /** A secondary that is ACTIVE starts its failback anew from the current settings. */
    void RestartFailbackTimer();
    /** The failback delay of the current settings and local time, in ms; 0 for none. */
    uint32_t ComputeFailbackDelay() const;
    bool IsFailbackTimerRunning() const;

    /** Any thread: hand ACTIVE over to a STANDBY peer on the failover thread's next turn. */
    void RequestForce()
    {
        m_forceRequest.store(true, std::memory_order_release);
        Wake();
    }
    /** Any thread: the link sends the debug filter to the peer on its next turn. */
    void RequestDebugFilterSend();
    bool TakeDebugFilterRequest() { return m_debugFilterRequest.exchange(false, std::memory_order_acq_rel); }
    /**
     * Set by the transition rules while this server is ACTIVE, dropped when it leaves ACTIVE: the
     * link sends the whole configuration once it has taken the one before.
     */
    bool TakeFullConfigurationRequest() { return m_fullConfigurationRequest.exchange(false, std::memory_order_acq_rel); }
    bool IsFullConfigurationRequested() const { return m_fullConfigurationRequest.load(std::memory_order_acquire); }
    /**
     * Runs send only while this server is ACTIVE, and holds off any change of the local state until
     * it has returned: what it queues was queued by an ACTIVE server. Whether it ran.
     */
    template <typename Send>
    bool WhileActive(Send&& send)
    {
        std::lock_guard lock(m_localStateLock);
        if (m_localState.load(std::memory_order_acquire) != FAILOVER_STATE_ACTIVE)
            return false;
        send();
        return true;
    }

    /**
     * Each of the secondary's link handlers reports its link up, then down. The secondary is linked
     * while any link is up: a second link from the primary's address that ends leaves the first.
     */
    void SetLinkEstablished(bool on)
    {
        m_links.fetch_add(on ? 1 : -1, std::memory_order_acq_rel);
        Wake();
    }
    bool IsLinkEstablished() const { return m_links.load(std::memory_order_acquire) > 0; }

    /** Set when this server gave up ACTIVE to a peer with more clients; the application thread clears it. */
    bool IsDeactivatedByClientCount() const { return m_deactivatedByClientCount.load(std::memory_order_acquire); }
    void ClearDeactivatedByClientCount() { m_deactivatedByClientCount.store(false, std::memory_order_release); }

    /**
     * The force request, taken on every turn of both threads before the transition rules. While
     * this server is ACTIVE and linked it waits up to kForceWaitMs for the peer to report STANDBY
     * (reports lag by up to a status interval); one that cannot be acted on is logged.
     */
    void ActOnForceRequest();
    static constexpr uint32_t kForceWaitMs = 5000;
    /** Turns the thread has completed: a watcher waits for it to have seen a change. */
    uint32_t GetTurnCount() const { return m_turns.load(std::memory_order_acquire); }

protected:
    void CountTurn() { m_turns.fetch_add(1, std::memory_order_acq_rel); }
    /** After each turn: wakes the link for a request the turn made, and counts the turn. */
    void EndTurn();
    /** SetLocalState(ACTIVE) and, for a secondary, the failback timer. */
    void Activate();
    void StartFailbackTimer(uint32_t delayMs);
    void StopFailbackTimer();
    /**
     * The thread sleeps until another thread wakes it (a report of the peer, a link that comes or
     * goes, a force request, a changed local state or failback timer) or until this due time.
     */
    uint32_t NextCommonDueMs() const;
    /** A secondary whose failback is due: true once, and the timer stops. */
    bool TakeDueFailback();

    const bool m_primaryRole;
    std::atomic<uint32_t> m_turns{0};

private:
    /** Both ACTIVE: the one with fewer clients steps down; on equal counts the secondary. */
    void ResolveBothActive(uint16_t localClients, uint16_t remoteClients);
    void LogTransition(FailoverState from, FailoverState to) const;
    /** The whole configuration for the link, asked for only while this server is ACTIVE. */
    void RequestFullConfiguration();
    /** The change, its log line and its registry copy; under m_localStateLock. */
    void StoreLocalState(FailoverState state);

    static FailoverState RemoteStateOf(uint32_t packed) { return static_cast<FailoverState>(packed & 0xFF); }
    static uint16_t RemoteCountOf(uint32_t packed) { return static_cast<uint16_t>(packed >> 16); }

    std::mutex m_localStateLock; // the change, its log line and its registry copy stay together
    std::atomic<FailoverState> m_localState{FAILOVER_STATE_UNKNOWN};
    // The peer's state (low byte) and client count (high half), reported together by the link.
    std::atomic<uint32_t> m_remote{0};
    FailoverState m_lastEvaluatedRemote = FAILOVER_STATE_UNKNOWN; // failover thread only
    std::atomic<int> m_links{0};
    std::atomic<bool> m_forceRequest{false};
    bool m_forcePending = false; // failover thread only
    CIntervalTimer m_forceWait;  // failover thread only
    std::atomic<bool> m_fullConfigurationRequest{false};
    std::atomic<bool> m_debugFilterRequest{false};
    std::atomic<bool> m_deactivatedByClientCount{false};
protected:
    mutable std::mutex m_failbackLock; // consoles restart the timer while the failover thread reads it
    CIntervalTimer m_failbackTimer;
};

/** The primary's thread: connects to the configured secondary, or takes charge alone. */
class CPrimaryFailoverThread : public CFailoverThread {
public:
    static constexpr uint32_t kLinkBufferBytes = 500000;

    CPrimaryFailoverThread();
    ~CPrimaryFailoverThread() override;

protected:
    void Thread() override;

private:
    uint32_t NextTurnDueMs() const;
    /** One turn while no link is up and the retry timer has run out. */
    void TryToLink();
    /** One turn while linked. */
    void TurnLinked();
    bool OpenLink(uint32_t localAddress, uint32_t secondaryAddress, uint16_t port);
    void CloseLink();
    /** Waits for the link's connection thread to end and frees it. */
    void EndConnection();

    std::unique_ptr<CPrimaryFailoverConnectionHandler> m_handler;
    std::unique_ptr<CConnectionThread> m_connection;
    CIntervalTimer m_retryTimer; // inactive, so expired, at first
    uint32_t m_failedAttempts = 0;
    bool m_linked = false;
};

/** The secondary's thread: waits for the primary, takes over when it is missing, hands back. */
class CSecondaryFailoverThread : public CFailoverThread {
public:
    static constexpr uint32_t kStartUpActivationMs = 20000;

    CSecondaryFailoverThread();
    ~CSecondaryFailoverThread() override;

protected:
    void Thread() override;

private:
    uint32_t NextTurnDueMs() const;
    void StartListening();
    void StopListening();
    void TurnUnlinked();
    void TurnLinked();
    /** Ends the link handlers still running at stop. */
    void ShutDownConnections();

    std::unique_ptr<CListeningThread> m_listener;
    CIntervalTimer m_startUpTimer;
    CIntervalTimer m_activationTimer;
    bool m_linked = false;
};

/** Creates the thread of the role, publishes its state and starts it. */
CFailoverThread* CreateFailoverThread(bool primaryRole);
/** Stops and deletes the published thread; the state is unreachable afterwards. */
void DeleteFailoverThread();
/** The published failover state; null while no failover thread exists. */
CFailoverThread* GetFailoverThread();
/** Link handlers: tell the failover thread whether a link is up and wake it; safe while the thread is deleted. */
void ReportFailoverLink(bool established);
/** Link handlers: wake the failover thread; safe while the thread is deleted. */
void WakeFailoverThread();
/**
 * Called on the changing thread whenever the local or the remote failover state changes (the
 * application thread starts and stops the services and reports the status on it); must not wait.
 * Null for none.
 */
void SetFailoverStateWake(void (*wake)());
