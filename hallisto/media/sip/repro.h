#pragma once
// The built-in SIP registrar and proxy. CRepro is the thread that runs it and the owner of what the
// rest of the server shares with it: its settings, its user store, the table of registrations that
// readers see (at most a table's 1000) and every registration, with the SIP connection thread's
// snapshot and change list of them, under the registration lock.
// The five entry points below are the registrar/proxy itself.

#include "common/thread.h"
#include "hallisto/core/administration/sipregistrationtable.h"
#include "hallisto/media/sip/sipregistrar.h"

#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

class CDebugFilter;
class CSipUserStore;

class CRepro : public CThread {
public:
    static constexpr size_t kDatabasePathChars = 259;
    static constexpr size_t kAddressChars = 40;
    static constexpr size_t kDomainChars = 50;
    static constexpr size_t kUserTextChars = 50;

    CRepro();

    // Settings, filled by the SIP connection thread before the proxy starts.
    std::string m_szDatabasePath;          // the program folder, ending in '/'
    std::string m_szSipDomainName;
    std::string m_szServerIpAddress;
    std::string m_szNatIpAddress;
    uint16_t m_usSipPort = 0;
    std::vector<uint16_t> m_servicePorts;  // the ports the server's other services listen on
    uint8_t m_ucRegistrationExpirationDelay = 5;
    bool m_bDomainAuthentication = false;

    /** Hides CThread::Start: a stop requested before the last run ended does not stop this one. */
    bool Start();

    /** The 16 arguments of StartRepro; the log file is named after `startTime` (local time). */
    std::vector<std::string> BuildArguments(const CDebugFilter& filter, std::time_t startTime) const;
    /** Clears stale database files and the user store and sets the served domains; -1 when the folder is unusable. */
    int OpenSipDatabase();
    /**
     * Refreshes every registration and the current table from the registration database, both
     * sorted by user, then contact; the table keeps up to 1000 of them. Also finds when the
     * registrar next drops an expired contact.
     */
    void ReadSipRegistrations();
    /**
     * The monotonic second of the next drop of an expired contact, as the last read found it;
     * UINT64_MAX for none. Under the registration lock.
     */
    uint64_t GetNextCollectSeconds() const { return m_nextCollectSeconds; }

    /** The user may register the addresses of record of addressUsers (none: its own name only); its
     * device owns the server's lines of lineUsers, which only it may call, and a direct IP trunk's
     * far end at remoteAddresses (IPv4, network order) too. */
    bool AddSipUser(const std::string& user, const std::string& password, const std::string& displayName,
                    CSipUserStore* store, const std::vector<std::string>& addressUsers = {},
                    const std::vector<std::string>& lineUsers = {}, const std::vector<uint32_t>& remoteAddresses = {},
                    const std::string& payer = {});
    bool UpdateSipUser(const std::string& user, const std::string& password, const std::string& displayName,
                       CSipUserStore* store);
    /** False when the proxy has no user store (it does not run). */
    bool EraseSipUser(const std::string& user);

    /** Guards the current table, every registration and the snapshot. */
    std::mutex& GetRegistrationLock() { return m_registrationLock; }
    SipRegistrationTable& GetCurrentTable() { return *m_current; }
    /**
     * Every registration, not only those the table holds: what the SIP connection thread follows,
     * so that a table full of the server's own lines hides no device's registration.
     */
    const std::vector<SipRegistrationRecord>& GetAllRegistrations() const { return m_all; }
    std::vector<SipRegistrationRecord>& GetSnapshot() { return m_snapshot; }
    std::vector<SipRegistrationRecord>& GetChangeList() { return m_changes; }
    /** The current table's count, reserved word and records, read afresh and copied under the registration lock. */
    std::vector<uint8_t> CopyCurrentTable();

protected:
    void Thread() override;

private:
    std::mutex m_registrationLock;
    std::unique_ptr<SipRegistrationTable> m_current;
    // At most the registrar's contacts (10,000) each; the change list twice that.
    std::vector<SipRegistrationRecord> m_all;
    std::vector<SipRegistrationRecord> m_snapshot;
    std::vector<SipRegistrationRecord> m_changes;
    uint64_t m_nextCollectSeconds = UINT64_MAX;
};

CRepro& GetRepro();

// The registrar/proxy's entry points.

/** Runs the registrar and proxy with the 16 arguments until StopRepro; 0, or -1 when it could not start. */
int StartRepro(int argc, char** argv);
/** Makes a running (or starting) StartRepro return. */
void StopRepro();
/** Releases the SIP library once, when the application thread ends. */
void CleanUpRepro();
/**
 * The registrar's change wake (CSipRegistrar::SetChangeWake), kept whether the registrar runs or not;
 * null removes it.
 */
void SetRegistrationWake(CSipRegistrar::ChangeWake wake, void* context);
/** The registration database while the proxy runs, else null. */
void GetInMemoryRegistrationDatabasePtr(CSipRegistrar** database);
/**
 * The registrar's table of the sockets the server's lines hold ("sip:address:port"), kept whether
 * the registrar runs or not: the proxy never sends a device's traffic into one of them.
 */
CSipRegistrar& GetLineSocketTable();
/** The user store from OpenSipDatabase (to be filled before the proxy starts) and while the proxy runs, else null. */
void GetDataStorePtr(CSipUserStore** store);
