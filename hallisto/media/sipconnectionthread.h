#pragma once
// The SIP connection thread, one process-wide object: while the server runs it keeps the built-in
// registrar and proxy running on the SIP port, keeps its user store in step with the SIP device
// labels, watches its registrations every second and starts and stops one SIP line per SIP
// device: trunk lines at once, SIP clients when they register. A restart of the whole SIP side can
// be requested from any thread.

#include "common/intervaltimer.h"
#include "common/thread.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

struct SipRegistrationRecord;

class CSipConnectionThread : public CThread {
public:
    static constexpr int kClients = 1000;
    static constexpr uint32_t kPollMs = 1000;

    CSipConnectionThread();

    /** Hides CThread::Start: announces the start in the debug log, in the caller's order. */
    bool Start();

    /** The whole SIP side stops and starts again on the thread's next turns. */
    void RequestRestart() { m_bRestartRequest.store(true, std::memory_order_release); }
    /**
     * A SIP device's label was deleted: its line stops, its count goes to 0 and its user leaves the
     * proxy's user store. Serialised with the thread's turns; blocks until the line has ended.
     * False when the proxy has no user store.
     */
    bool RemoveSipClient(int client);

    /** Fills the proxy's user store and the cache from the configuration. */
    void AddSipUsers();
    /** Applies one change record of a poll. */
    void ReconcileRegistrations(const SipRegistrationRecord& change);
    /** Applies flagged label changes to the user store and to the trunk lines. */
    void UpdateSipUsers();

    int GetSipRegistrationCount(int client) const;
    bool IsSipTrunkStarted(int client) const;
    /** The folder of the proxy's files; empty (the default) uses the program folder. */
    void SetDatabaseFolder(std::string folder) { m_databaseFolder = std::move(folder); }

protected:
    void Thread() override;

private:
    enum State { STATE_START = 0, STATE_RUNNING = 1, STATE_STOP = 2, STATE_IDLE = 3, STATE_EXIT = 4 };

    /** What the thread last put into the user store for a client; the password only as a hash. */
    struct SipUserCacheEntry {
        std::string szUserName;
        std::vector<std::string> addressUsers;
        std::string passwordHash;
        std::string szDisplayName;
    };
    /** A SIP device's names as the configuration gives them. */
    struct SipDeviceNames {
        std::string sipUser;         // LOGIN_NAME before the first '|'
        std::string authUser;        // LOGIN_NAME after the first '|'
        // What the credential may register: the SIP user, and the server's own line's prefixed form.
        std::vector<std::string> addressUsers;
        std::string password;
        std::string displayName;
    };

    State Turn(State state);
    bool StartSequence();
    void Poll();
    void StopSequence();

    void StartSipClientThread(int client);
    void StopSipClientThread(int client);
    SipDeviceNames ReadDeviceNames(int client, int labelId) const;
    std::string LabelName(int client) const;
    std::string HashPassword(const std::string& password) const;
    int CountCachedUsers() const;

    std::atomic<uint8_t> m_ucSipRegistrationCount[kClients] = {};
    std::atomic<bool> m_bSipTrunkStarted[kClients] = {};
    std::atomic<bool> m_bRestartRequest{false};
    SipUserCacheEntry m_SipUserCache[kClients];

    /** Held for each turn of the thread and by RemoveSipClient, so both never run at once. */
    std::recursive_mutex m_turnLock;
    CIntervalTimer m_pollTimer;
    std::string m_databaseFolder;
    std::string m_passwordSalt;
};

CSipConnectionThread& GetSipConnectionThread();

/** The label of a SIP device was deleted (the labels resource and the administration server). */
bool RemoveSipClient(int client);
