#pragma once
// The SIP connection thread, one process-wide object: while the server runs it keeps the built-in
// registrar and proxy running on the SIP port, keeps its user store in step with the SIP device
// labels, follows its registrations and starts and stops one SIP line per SIP device: trunk lines
// at once, SIP clients when they register. It sleeps until the registrar changes a registration,
// one is due to expire or a label changes. A restart of the whole SIP side can be requested from
// any thread.

#include "common/thread.h"
#include "hallisto/core/administration/sipregistrationtable.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

class CConfigurationData;
struct SipRegistrationRecord;

class CSipConnectionThread : public CThread {
public:
    static constexpr int kClients = 1000;

    CSipConnectionThread();

    /** Hides CThread::Start: announces the start in the debug log, in the caller's order. */
    bool Start();

    /** The whole SIP side stops and starts again on the thread's next turns. */
    void RequestRestart();
    /**
     * A SIP device's label was deleted: its line stops, its count goes to 0 and its user leaves the
     * proxy's user store. Runs on the thread between its steps (inline while the thread is not
     * running) and blocks until the line has ended, a second at most (a line slower than that ends on
     * its own); the caller may hold the exchange lock.
     * False when the proxy has no user store.
     */
    bool RemoveSipClient(int client);

    /** Fills the proxy's user store and the cache from the configuration. */
    void AddSipUsers();
    /** Applies one change record of a read of the registrations. */
    void ReconcileRegistrations(const SipRegistrationRecord& change);
    /** Applies a read's change records in order. */
    void ReconcileRegistrations(const std::vector<SipRegistrationRecord>& changes);
    /** Applies flagged label changes to the user store and to the trunk lines. */
    void UpdateSipUsers();

    int GetSipRegistrationCount(int client) const;
    /** Turns the thread took while the SIP side was not running: it sleeps between them until woken. */
    uint64_t GetIdleTurnCount() const { return m_idleTurns.load(std::memory_order_relaxed); }
    /** Turns the thread took while the SIP side ran: it sleeps between them until woken or a registration is due to go. */
    uint64_t GetRunningTurnCount() const { return m_runningTurns.load(std::memory_order_relaxed); }
    bool IsSipTrunkStarted(int client) const;
    /** The folder of the proxy's files; empty (the default) uses the program folder. */
    void SetDatabaseFolder(std::string folder) { m_databaseFolder = std::move(folder); }

protected:
    void Thread() override;
    void WakeForStop() override;

private:
    enum State { STATE_START = 0, STATE_RUNNING = 1, STATE_STOP = 2, STATE_IDLE = 3, STATE_EXIT = 4 };

    /** What the thread last put into the user store for a client; the password only as a hash. */
    struct SipUserCacheEntry {
        std::string szUserName;
        std::vector<std::string> addressUsers;
        std::vector<std::string> lineUsers;
        std::string passwordHash;
        std::string szDisplayName;
        std::vector<std::string> remoteHosts;
        // Its label is disabled: the user is out of the store, its line and registrations stay.
        bool disabled = false;
    };
    /** A SIP device's names as the configuration gives them. */
    struct SipDeviceNames {
        std::string sipUser;         // LOGIN_NAME before the first '|'
        std::string authUser;        // LOGIN_NAME after the first '|'
        // What the credential may register: the SIP user; the server's own line (the prefixed form)
        // registers only under its own internal credential, and only this device may call it.
        std::vector<std::string> addressUsers;
        std::vector<std::string> lineUsers;
        std::string password;
        std::string displayName;
        // A direct IP trunk's far end: it calls the trunk's line unchallenged from these hosts.
        std::vector<std::string> remoteHosts;
    };

    /** Whom a registration's user names: a SIP device's client, or the server's own line for one. */
    struct SipUserOwner {
        int client = -1;
        int type = 0;
        bool serverLine = false;
    };
    /** Registration user → owner, the first label in the configuration's order winning. */
    using SipUserIndex = std::unordered_map<std::string, SipUserOwner>;

    /** A RemoveSipClient call waiting for the thread. */
    struct RemovalRequest {
        int client;
        bool done = false;
        bool erased = false;
    };

    State Turn(State state);
    /** A sleep that only a wake-up ends. */
    static constexpr uint32_t kNoDeadline = UINT32_MAX;
    /**
     * How long the thread may sleep after a turn: running, until the registrar next drops an expired
     * registration; idle, kNoDeadline (short after a restart).
     */
    uint32_t SleepAfter(State state) const;
    /** The system options changed (a configuration listener): an idle thread looks at its SIP port again. */
    static void WakeForOptions(void* context);
    /** The registrar added or removed a registration, or moved one's expiry earlier. */
    static void WakeForRegistrations(void* context);
    /** A change was flagged in the thread's change-subscriber slot. */
    static void WakeForChanges(void* context);
    /** Sets a flag the sleep waits for (under m_removalLock) and wakes the thread. */
    void WakeFor(bool CSipConnectionThread::*flag);
    /** Logs what a turn raised; the state the thread goes on in. */
    State LogTurnFailure(State state, const char* what);
    bool OnThread() const { return m_threadId.load(std::memory_order_acquire) == std::this_thread::get_id(); }
    /** Performs the removals waiting for the thread; on the thread only. */
    void ServeRemovals();
    bool RemoveSipClientNow(int client);
    /**
     * The configuration's exchange lock. On the thread, removals are served while another thread
     * holds it: their callers (the administration session, the labels resource) hold it as they wait.
     */
    std::unique_lock<std::recursive_mutex> LockExchange(CConfigurationData& configuration);
    bool StartSequence();
    /** Reads the registrations and applies what changed since the last read. */
    void ReadRegistrations();
    void StopSequence();

    void StartSipClientThread(int client);
    void StopSipClientThread(int client);
    SipDeviceNames ReadDeviceNames(int client, int labelId) const;
    /** Every SIP device's user and the users of its server's line, read once for a poll's changes. */
    SipUserIndex IndexSipUsers();
    void Reconcile(const SipRegistrationRecord& change, const SipUserIndex& owners);
    /** The SIP user alone: what a registration is matched on. */
    std::string ReadSipUser(int client) const;
    std::string LabelName(int client) const;
    std::string HashPassword(const std::string& password) const;
    int CountCachedUsers() const;

    std::atomic<uint8_t> m_ucSipRegistrationCount[kClients] = {};
    std::atomic<bool> m_bSipTrunkStarted[kClients] = {};
    std::atomic<bool> m_bRestartRequest{false};
    SipUserCacheEntry m_SipUserCache[kClients];

    /** Guards the removal queue and whether the thread serves it. */
    std::mutex m_removalLock;
    std::condition_variable m_removalSignal;
    std::deque<RemovalRequest*> m_removals;
    bool m_serving = false;
    std::atomic<std::thread::id> m_threadId{};
    uint32_t m_idleWaitMs = 0;
    uint32_t m_idleRestMs = 0;   // kNoDeadline, or each second when the options cannot wake the thread
    bool m_optionsChanged = false;         // under m_removalLock
    bool m_registrationsChanged = false;   // under m_removalLock
    bool m_changesFlagged = false;         // under m_removalLock
    // On the thread: the registrations are to be read on the next running turn, or at this time
    // (monotonic milliseconds, UINT64_MAX for none) when the registrar drops an expired one.
    bool m_readDue = false;
    uint64_t m_nextCollectMs = UINT64_MAX;
    uint64_t m_lastReadMs = 0;   // monotonic milliseconds of the last read
    // The configuration whose change-subscriber slot wakes the thread while the SIP side runs.
    CConfigurationData* m_wakingConfiguration = nullptr;
    std::atomic<uint64_t> m_idleTurns{0};
    std::atomic<uint64_t> m_runningTurns{0};
    std::string m_databaseFolder;
    std::string m_passwordSalt;
};

CSipConnectionThread& GetSipConnectionThread();

/** The label of a SIP device was deleted (the labels resource and the administration server). */
bool RemoveSipClient(int client);
