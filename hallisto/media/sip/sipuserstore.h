#pragma once
// The registrar's users, in memory only: (user, domain) → realm, HA1 and full name, and the
// domains the registrar serves. Passwords are never kept, only their HA1. One lock serialises
// every use; the SIP connection thread, the SIP lines and the web and console sessions share it.
// A user erased, or whose password or rights change, loses at once the connections its
// credential held (the connection budget's "sip:<user>").

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

struct SipUserEntry {
    std::string realm;
    std::array<uint8_t, 16> ha1{};
    std::string fullName;
    // The users whose address of record this credential may register; none: its own name only.
    std::vector<std::string> addressUsers;
    // The server's own lines for this device (prefixed users): only this device may call them.
    std::vector<std::string> lineUsers;
    // A direct IP trunk's far end (IPv4, network order): it calls the trunk's line without a challenge.
    std::vector<uint32_t> remoteAddresses;
    // Who pays for the connections the credential holds (its label's CredentialPayer); empty: itself.
    std::string payer;
};

class CSipUserStore {
public:
    void Clear();

    void AddDomain(std::string_view domain);
    /** Case-insensitive, as hosts are. */
    bool IsDomain(std::string_view host) const;
    std::vector<std::string> GetDomains() const;

    /** Adds or replaces (user, domain); the realm is the domain. */
    void AddUser(std::string_view user, std::string_view domain, std::string_view password, std::string_view fullName,
                 std::vector<std::string> addressUsers = {}, std::vector<std::string> lineUsers = {},
                 std::vector<uint32_t> remoteAddresses = {}, std::string payer = {});
    /** Every entry of the user gets the new password and full name; the number of entries changed. */
    int UpdateUser(std::string_view user, std::string_view password, std::string_view fullName);
    /** Erases every entry of the user; the domains it was erased from. */
    std::vector<std::string> EraseUser(std::string_view user);
    bool FindUser(std::string_view user, std::string_view domain, SipUserEntry& entry) const;
    /** Whether the credential (user, domain) may register the address of record of addressUser. */
    bool MayRegister(std::string_view user, std::string_view domain, std::string_view addressUser) const;
    /** The credential of the domain whose device owns the server's line of lineUser; false when none does. */
    bool FindLineOwner(std::string_view lineUser, std::string_view domain, std::string& owner, SipUserEntry& entry) const;
    /** Whether the user names one of the server's own lines in any served domain. */
    bool IsLineUser(std::string_view user) const;
    /** (user, domain) keys in order. */
    std::vector<std::pair<std::string, std::string>> GetKeys() const;

private:
    static std::string LowerCase(std::string_view text);
    /** Outside the lock: the users' credentials hold no connection any more. */
    static void Revoke(const std::vector<std::string>& users);
    /** Adds (add) or drops the entry's lines from the index of line owners; under the lock. */
    void IndexLines(const std::string& user, const std::string& realm, const SipUserEntry& entry, bool add);

    mutable std::mutex m_lock;
    std::set<std::string> m_domains;
    std::map<std::pair<std::string, std::string>, SipUserEntry> m_users;
    // (line user, realm) → the users whose device owns that line, in user order: every request to a
    // served user asks it, so it is found without walking every user.
    std::map<std::pair<std::string, std::string>, std::set<std::string>> m_lineOwners;
};
