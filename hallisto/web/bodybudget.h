#pragma once
// The request bodies that HTTP connections hold in memory while they arrive, oldest first, counted
// as received (never as announced). A body of a logged-in session (named by its creation count) is
// that session's and counts against its credential (GetSessionCredential: its label and role, never
// a name it may rename). Bodies without a session (logins above all) have a part of their own that
// no session's body takes, so that no number of credentials holding bodies keeps a login out; each
// address holds a share of it, and a full part ends the oldest body without a session of the
// address holding most. Sessions' bodies share the rest: a credential holds at most
// kBodyBytesPerCredential, its newer body beyond that ending its own session's oldest. Only a full
// part is divided, fairly, between payers (CConfigurationData::CredentialPayer: the credentials one
// label's administrator makes are one payer): a body of an ended session holds nothing that anyone
// needs and is ended first; then a newcomer ends the oldest body of the payer holding most, while
// that holds more than the newcomer's payer would; then its own session's oldest; otherwise it is
// refused. So however many credentials a label's administrator makes, their bodies together take
// from another payer only what they hold beyond it, and while the part has room they take none.
// The system administrator's bodies hold kBodyBytesPerCredential beside the part everyone else shares.

#include "hallisto/web/closableconnection.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

/** Request bodies of sessions held in memory by all connections but the system administrator's, counted as received. */
constexpr uint64_t kMaxBodyBytesInFlight = 64 * 1024 * 1024;
/**
 * Bodies of one credential held in memory at one time over its sessions: a browser's parallel
 * requests of the largest size. While the sessions' part is full, others holding less end its bodies.
 */
constexpr uint64_t kBodyBytesPerCredential = 16 * 1024 * 1024;
/** Bodies of requests without a session, held in memory together beside the sessions' (1,024 logins of the largest size). */
constexpr uint64_t kSessionlessBodyBytesInFlight = 4 * 1024 * 1024;
/** Bodies of requests without a session from one address, held at one time; more get 503. */
constexpr uint64_t kSessionlessBodyBytesPerAddress = 64 * 1024;

class CBodyBudget {
public:
    using Victims = std::vector<std::shared_ptr<ClosableConnection>>;

    /**
     * A request that starts reading its body, of the session (index, creation) of the credential
     * (CCredentialKey) and its payer, or of none (-1); its key.
     */
    uint64_t Enter(const std::string& address, std::weak_ptr<ClosableConnection> connection, int16_t session,
                   uint64_t creation, std::string credential, std::string payer = {});
    /** The request is done with its body: what it held goes back. */
    void Leave(uint64_t reader);
    /** Takes bytes the reader has received; false when refused. `victims`: connections to end for it. */
    bool TryTake(uint64_t reader, uint64_t bytes, Victims& victims);
    /** The reader's body is whole: its request is being answered, and a session's end leaves it to that. */
    void Done(uint64_t reader);
    /** The session (creation count) has ended: its bodies still arriving give up what they hold and are ended. */
    void EndSession(uint64_t creation, Victims& victims);

private:
    struct Reader {
        std::string address;
        std::weak_ptr<ClosableConnection> connection;
        /** The session, by identity; -1 for a body without one. */
        int16_t session = -1;
        uint64_t creation = 0;
        uint64_t bytes = 0;
        /** The session's credential, and who pays for it. */
        std::string credential;
        std::string payer;
        /** Ended to make room: it holds nothing and takes nothing more. */
        bool ended = false;
        /** Whole and handed to its resource. */
        bool done = false;

        bool Anonymous() const { return session < 0; }
    };

    /** Under the lock: the newcomer's bytes, each a part of its own. */
    bool TakeWithoutSession(Reader& entry, uint64_t bytes, Victims& victims);
    bool TakeForSession(Reader& entry, uint64_t bytes, Victims& victims);
    /** Under the lock: bytes a credential's (or payer's) sessions hold. */
    static uint64_t HeldBy(const std::unordered_map<std::string, uint64_t>& holders, const std::string& holder);
    /** Under the lock: what the reader holds goes back. */
    void GiveBack(Reader& reader);
    /** Under the lock: the reader gives up what it holds now, and its connection is ended. */
    void End(Reader& reader, Victims& victims);
    static bool Chosen(const std::vector<Reader*>& chosen, const Reader& reader);
    /** Under the lock: every body of a session that has ended gives up what it holds and is ended. */
    void EndLapsed(Victims& victims);
    /** The oldest bodies of the newcomer's own session, until `wanted` bytes are freed; false when they hold too little. */
    bool ChooseOwn(const Reader& newcomer, uint64_t wanted, std::vector<Reader*>& chosen, uint64_t& freed);
    /**
     * Bodies of other payers holding more than `floor` (what the newcomer's payer would hold) to
     * end until `wanted` bytes are freed: each the oldest of the payer holding most. False when
     * they hold too little; `freed` then counts those chosen.
     */
    bool ChooseHoldingMore(const Reader& newcomer, uint64_t floor, uint64_t wanted, std::vector<Reader*>& chosen,
                           uint64_t& freed);
    /**
     * Anonymous bodies to end until `wanted` bytes are freed: each the oldest of the address
     * holding most anonymous bytes. False when they hold too little.
     */
    bool ChooseAnonymous(const Reader& newcomer, uint64_t wanted, std::vector<Reader*>& chosen);
    /**
     * Bodies without a session (`anonymous`) or of sessions, each the oldest of the holder (its
     * address, or its payer) holding most of `left` beyond `floor`, until `wanted` bytes are
     * freed; the bytes freed.
     */
    uint64_t ChooseFromLargest(const Reader& newcomer, bool anonymous, std::unordered_map<std::string, uint64_t> left,
                               uint64_t floor, uint64_t wanted, std::vector<Reader*>& chosen);

    std::mutex m_lock;
    std::map<uint64_t, Reader> m_readers;
    /** Bytes of anonymous bodies by address, and of sessions' bodies by credential; only those holding some. */
    std::unordered_map<std::string, uint64_t> m_anonymous;
    std::unordered_map<std::string, uint64_t> m_credentialBytes;
    /** Bytes of sessions' bodies by payer; only those holding some. */
    std::unordered_map<std::string, uint64_t> m_payerBytes;
    uint64_t m_nextReader = 0;
    /** Bytes held by bodies without a session, and by sessions' bodies but the system administrator's. */
    uint64_t m_anonymousHeld = 0;
    uint64_t m_sharedHeld = 0;
};
