#pragma once
// The request bodies that HTTP connections hold in memory while they arrive, oldest first, counted
// as received (never as announced). A body of a logged-in session (named by its creation count) is
// that session's and counts against its credential (GetSessionCredential: its label and role, never
// a name it may rename), which holds at most kBodyBytesPerCredential over all its sessions; only a
// newer body of the same session ends one of them (its oldest) to make room; strangers and other
// sessions never do. A body whose session has ended holds nothing that anyone needs: it is ended
// whenever room is wanted. A body without a session is anonymous and holds bytes within its
// address's share. The system administrator's bodies hold only its credential's share, beside the
// budget everyone else shares. A full budget makes room by ending the oldest anonymous body of the
// address holding most anonymous bytes, then, for a session's body, that session's own oldest;
// otherwise the newcomer is refused.

#include "hallisto/web/closableconnection.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

/** Request bodies held in memory by all connections but the system administrator's, counted as received; more get 503. */
constexpr uint64_t kMaxBodyBytesInFlight = 64 * 1024 * 1024;
/**
 * Bodies of one credential held in memory at one time over its sessions: a browser's parallel
 * requests of the largest size; a session's newer body ends its own oldest.
 */
constexpr uint64_t kBodyBytesPerCredential = 16 * 1024 * 1024;
/** Bodies of requests without a session from one address, held at one time; more get 503. */
constexpr uint64_t kSessionlessBodyBytesPerAddress = 64 * 1024;

class CBodyBudget {
public:
    using Victims = std::vector<std::shared_ptr<ClosableConnection>>;

    /**
     * A request that starts reading its body, of the session (index, creation) of the credential
     * (CCredentialKey) or of none (-1); its key.
     */
    uint64_t Enter(const std::string& address, std::weak_ptr<ClosableConnection> connection, int16_t session,
                   uint64_t creation, std::string credential);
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
        /** The session's credential. */
        std::string credential;
        /** Ended to make room: it holds nothing and takes nothing more. */
        bool ended = false;
        /** Whole and handed to its resource. */
        bool done = false;

        bool Anonymous() const { return session < 0; }
    };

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
     * Anonymous bodies to end until `wanted` bytes are freed: each the oldest of the address
     * holding most anonymous bytes. False when they hold too little; `freed` then counts those chosen.
     */
    bool ChooseAnonymous(const Reader& newcomer, uint64_t wanted, std::vector<Reader*>& chosen, uint64_t& freed);

    std::mutex m_lock;
    std::map<uint64_t, Reader> m_readers;
    /** Bytes of anonymous bodies by address, and of sessions' bodies by credential; only those holding some. */
    std::unordered_map<std::string, uint64_t> m_anonymous;
    std::unordered_map<std::string, uint64_t> m_credentialBytes;
    uint64_t m_nextReader = 0;
    uint64_t m_held = 0;
};
