#pragma once
// Who pays for each client label's credential in the pools that every label's credential shares
// (REST sessions, request bodies, upload slots and quota, console places). A credential whose
// login name or password a label's administrator set last is made by that administrator and
// charged to its maker's payer, so that however many credentials one administrator makes, and
// however many its made administrators make in turn, they all count as one payer. Credentials
// the system administrator, the configuration file or the failover peer set are their own payer.
//
// A record belongs to the credentials of a client index, which a label that takes the index takes
// with them: deleting a made label and making another at its index, or moving labels, frees
// nothing. A payer is named by its client index and the count of the times the system set that
// index's credentials afresh, so that a label the system administrator gives new credentials at a
// deleted label's index starts with nothing charged, while no label's administrator can mint a
// payer: its every set of credentials charges its own payer.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

/** The server's own file in the data folder that keeps the records across a restart; the failover link carries its text. */
constexpr const char* kCredentialMakersFileName = "Credential Makers.txt";
/** The most of that file that is read: far more than a line for each client takes. */
constexpr size_t kCredentialMakersFileBytes = 64 * 1024;

class CCredentialMakers {
public:
    CCredentialMakers();

    /**
     * The credentials of `client` changed, set by the session of `maker` (a client index, or -1
     * for the system administrator, the file or the failover peer): they are charged to the
     * maker's payer, or are their own payer again. The credentials the client made are charged
     * to that payer with them (chains collapse to one payer).
     */
    void Record(int client, int maker);
    /** The payer of the client's credential (CCredentialKey::Payer); the system administrator's for -1. */
    std::string Payer(int client) const;
    /** The client index that pays for the client's credential (itself when it is its own payer); -1 for -1. */
    int PayingClient(int client) const;

    /** The made clients and their paying clients. */
    std::vector<std::pair<int, int>> Made() const;
    /**
     * The text of kCredentialMakersFileName: a line of comment, then a line for each made client,
     * its index and its paying client's index; those made before the system set their payer's
     * credentials afresh pay for the first of them instead, which pays for itself.
     */
    std::string ToText() const;
    /**
     * Forgets every record and takes those of such a text (at most kCredentialMakersFileBytes of
     * it): a line that does not parse, names an index out of range, a client without credentials
     * (`hasCredentials`), the client itself or a payer charged to another is dropped. The records taken.
     */
    int ReadText(std::string_view text, const std::function<bool(int client)>& hasCredentials);

private:
    /**
     * Takes one record read: the client is charged to `payer`, which must be its own payer; false
     * (nothing changes) for indexes out of range, the client itself or a payer charged to another.
     */
    bool Restore(int client, int payer);

    static bool IsClient(int index);
    /** Under the lock. */
    int RootOf(int client) const;
    /** Under the lock: the epoch of the client's payer (its record's, or its own). */
    uint32_t EpochOf(int client) const;
    /** Under the lock: the client, and what it made, are charged to `root` (its own payer) of that epoch. */
    void ChargeTo(int client, int root, uint32_t epoch);

    mutable std::mutex m_lock;
    /** By client index: the paying client, or -1 for its own payer. */
    std::vector<int16_t> m_payers;
    /** By client index: the payer's count of fresh credentials when the record was made. */
    std::vector<uint32_t> m_payerEpochs;
    /** By client index: how often the system set its credentials afresh. */
    std::vector<uint32_t> m_epochs;
};
