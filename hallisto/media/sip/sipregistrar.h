#pragma once
// The registrar's in-memory registration database: per address of record (user@domain) its
// contacts with their expiry on the monotonic clock in seconds. Expired contacts stay until the
// reader of the registrations drops them after the expiration delay; routing never uses them.
// Its lock guards each operation; the registration lock of CRepro may be held around it.

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

struct SipContactBinding {
    std::string uri;
    std::string callId;
    uint32_t cseq = 0;
    uint32_t registrationId = 0;
    uint64_t expiresAt = 0;   // monotonic seconds
    uint64_t sequence = 0;    // order of the last refresh: higher is newer
    bool serverLine = false;  // registered by one of the server's own lines
    // The SIP account whose accepted credentials registered it (empty: none), and where that
    // REGISTER came from (SourceKey): the device's requests from there count for that account.
    std::string credential = {};
    std::string source = {};
};

/** One contact of a REGISTER: its URI, its expiry in seconds and its reg-id (0 without). */
struct SipContactUpdate {
    std::string uri;
    uint32_t expires = 0;
    uint32_t registrationId = 0;
    bool serverLine = false;
    std::string credential = {}; // as the contact's: the account and where its REGISTER came from
    std::string source = {};
};

/** What the registrations reader sees of one contact. */
struct SipRegistrationView {
    std::string user;
    std::string addressOfRecord;
    SipContactBinding binding;
};

class CSipRegistrar {
public:
    /** Live or expired contacts one address of record may hold; a REGISTER for more is refused. */
    static constexpr size_t kMaxContactsPerAddress = 10;
    /** Contacts of every address of record together; a REGISTER that adds beyond is refused. */
    static constexpr size_t kMaxContacts = 10000;

    enum class Result { Ok, OutOfOrder, TooManyContacts, Full };

    /**
     * Called after a REGISTER added or removed a contact, or moved one's expiry earlier: what the
     * registrations reader sees, or when it must look next, changed. On the registering thread,
     * outside the registrar's lock; it must not wait. Null removes it, after any call under way.
     */
    using ChangeWake = void (*)(void* context);
    void SetChangeWake(ChangeWake wake, void* context);

    /**
     * Applies one REGISTER of an address of record: `removeAll` ("*" with expiry 0) drops every
     * contact; otherwise each update adds, refreshes or (expiry 0) removes its contact. A request of
     * the same Call-ID with a CSeq not above the stored one is out of order and changes nothing, and
     * so does one that would leave the address with more than kMaxContactsPerAddress contacts or
     * the registrar with more than kMaxContacts.
     */
    Result Register(std::string_view addressOfRecord, std::string_view callId, uint32_t cseq, bool removeAll,
                    const std::vector<SipContactUpdate>& updates, uint64_t nowSeconds);
    /**
     * Drops every contact registered with the credentials of `credential` (a SIP account): its
     * login name or password changed, or it went. How many went.
     */
    size_t RevokeCredential(std::string_view credential);
    /** Drops the contacts of the address of record that one registration (its Call-ID) took with the credential. */
    size_t RevokeRegistration(std::string_view addressOfRecord, std::string_view credential, std::string_view callId);
    /** The contacts of an address of record, live or not. */
    std::vector<SipContactBinding> GetContacts(std::string_view addressOfRecord) const;
    /**
     * Every contact in address-of-record order, after removing those that expired `delaySeconds`
     * ago or longer.
     */
    std::vector<SipRegistrationView> Collect(uint64_t nowSeconds, uint32_t delaySeconds);
    /** The most recently refreshed live contact of the user under any of the domains; false when none. */
    bool FindNewestLiveContact(std::string_view user, const std::vector<std::string>& domains, uint64_t nowSeconds,
                               SipContactBinding& binding) const;
    /**
     * The SIP account of a live contact registered with credentials from `source`, and that
     * contact's address of record; false when none.
     */
    bool FindCredentialAt(std::string_view source, uint64_t nowSeconds, std::string& credential,
                          std::string& addressOfRecord) const;
    /**
     * Where the server's own lines are: the URIs of the live contacts they registered and of every
     * socket a line holds open, registered or not.
     */
    std::vector<std::string> ServerLineContacts(uint64_t nowSeconds) const;
    /** A line bound a socket ("sip:address:port"); it is the server's until LineSocketClosed, whatever Clear does. */
    void LineSocketBound(const std::string& uri);
    void LineSocketClosed(const std::string& uri);
    /** Changes whenever a contact of a server's line comes or goes: a reader's copy of them is stale. */
    uint64_t ServerLineGeneration() const;
    void Clear();

private:
    /** Register without the wake; `changed` tells whether the wake is due. */
    Result Apply(std::string_view addressOfRecord, std::string_view callId, uint32_t cseq, bool removeAll,
                 const std::vector<SipContactUpdate>& updates, uint64_t nowSeconds, bool& changed);
    /** Under the lock: drops the record's contacts for which gone(contact) holds; how many. The record may be left empty. */
    template <class Gone>
    size_t DropContacts(std::pair<const std::string, std::vector<SipContactBinding>>& record, Gone gone);
    /** Under the lock: the contacts registered with credentials are found by their source, or no longer. */
    void IndexSources(const std::string& addressOfRecord, std::span<const SipContactBinding> contacts, bool add);

    mutable std::mutex m_lock;
    std::mutex m_wakeLock;   // the change wake, and its calls, so none runs once removed
    ChangeWake m_wake = nullptr;
    void* m_wakeContext = nullptr;
    std::map<std::string, std::vector<SipContactBinding>> m_records;
    // Per source, its addresses of record with the number of their contacts registered with
    // credentials from there. One source may register thousands of addresses (a gateway, a
    // phone system): each is found, added and removed without walking the others.
    std::unordered_map<std::string, std::map<std::string, uint32_t, std::less<>>> m_bySource;
    std::multiset<std::string> m_lineSockets;
    size_t m_contactCount = 0;
    uint64_t m_sequence = 0;
    uint64_t m_serverLineGeneration = 0;
};

/** The user part of "user@host" (the whole text without '@'). */
std::string_view UserOfAddressOfRecord(std::string_view addressOfRecord);
