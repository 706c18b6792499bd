#pragma once
// The failover state of this server and the thread that drives it. The application thread runs
// the service threads only while the local state is ACTIVE. The primary becomes ACTIVE at once
// when no secondary is configured, or when it cannot reach the secondary.

#include "common/intervaltimer.h"
#include "common/thread.h"

#include <atomic>
#include <cstdint>

enum FailoverState : uint8_t {
    FAILOVER_STATE_UNKNOWN = 0,
    FAILOVER_STATE_UNCONFIGURED = 1,
    FAILOVER_STATE_STANDBY = 2,
    FAILOVER_STATE_ACTIVE = 3,
};

/** "UNKNOWN", "UNCONFIGURED", "STANDBY", "ACTIVE"; "UNKNOWN" for any other value too. */
const char* FailoverStateName(uint8_t state);

/** The failover state part shared by the primary's and the secondary's thread. */
class CFailoverThread : public CThread {
public:
    CFailoverThread(bool primaryRole, const char* description);

    /** Logs and stores a changed state; a secondary also stores it in the registry. */
    void SetLocalState(FailoverState state);
    /** Logs and stores a changed remote state; the client count is stored every time. */
    void SetRemoteState(FailoverState state, uint16_t clientCount);

    FailoverState GetLocalState() const { return m_localState.load(std::memory_order_acquire); }
    FailoverState GetRemoteState() const { return m_remoteState.load(std::memory_order_acquire); }
    uint16_t GetRemoteClientCount() const { return m_remoteClientCount.load(std::memory_order_acquire); }
    bool IsPrimaryRole() const { return m_primaryRole; }

    /**
     * 1 primary without a secondary; 2 this primary ACTIVE or the secondary not ACTIVE; 4 this
     * primary not ACTIVE or the secondary ACTIVE; plus 1 when the peer is STANDBY.
     */
    uint8_t GetFailoverStatus() const;

    /** Set when this server gave up ACTIVE to a peer with more clients; the application thread clears it. */
    bool IsDeactivatedByClientCount() const { return m_deactivatedByClientCount.load(std::memory_order_acquire); }
    void ClearDeactivatedByClientCount() { m_deactivatedByClientCount.store(false, std::memory_order_release); }

protected:
    const bool m_primaryRole;
    std::atomic<FailoverState> m_localState{FAILOVER_STATE_UNKNOWN};
    std::atomic<FailoverState> m_remoteState{FAILOVER_STATE_UNKNOWN};
    std::atomic<uint16_t> m_remoteClientCount{0};
    std::atomic<bool> m_deactivatedByClientCount{false};
};

/** The primary's thread: connects to the configured secondary, or takes charge alone. */
class CPrimaryFailoverThread : public CFailoverThread {
public:
    CPrimaryFailoverThread();

protected:
    void Thread() override;

private:
    /** One turn while no link is up and the retry timer has run out. */
    void TryToLink();

    CIntervalTimer m_retryTimer; // inactive, so expired, at first
    uint32_t m_failedAttempts = 0;
};

/** The secondary's thread: waits for the primary, which cannot link to it in this version. */
class CSecondaryFailoverThread : public CFailoverThread {
public:
    CSecondaryFailoverThread();

protected:
    void Thread() override;
};

/** Creates the thread of the role, publishes its state and starts it. */
CFailoverThread* CreateFailoverThread(bool primaryRole);
/** Stops and deletes the published thread; the state is unreachable afterwards. */
void DeleteFailoverThread();
/** The published failover state; null while no failover thread exists. */
CFailoverThread* GetFailoverThread();
