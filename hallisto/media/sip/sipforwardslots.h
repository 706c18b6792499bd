#pragma once
// The requests the proxy forwards with transactions: each holds the request with its receive buffer,
// a server transaction towards its sender and a client transaction onwards, from its arrival until
// its final answer and, as the server transaction absorbs retransmissions, 32 s after; a request
// takes a slot for each kBytesPerSlot it holds, as it holds about three copies of itself. Counted per
// credential, per address (a PeerAddressKey) for the requests no credential stands behind, and in
// all. What no proof stands behind (strangers' requests, those a forgeable source or a dialog's
// route charges to a credential) never takes the parts kept for proven requests, and forgers of
// sources never take the part kept for dialogs' requests. One thread only.

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <unordered_map>

class CSipForwardSlots {
public:
    /** Forwarded requests one credential holds at once (a phone's calls, messages and their 32 s after). */
    static constexpr size_t kPerCredential = 64;
    /**
     * Of a credential's, those it holds only because they came over UDP from where its device
     * registered, which anyone may forge, or on the route of a dialog it set up, which the dialog's
     * other end holds (its device's own UDP requests on its dialogs too: the far end forges them):
     * the rest stay for its authenticated requests.
     */
    static constexpr size_t kPerCredentialUnproven = 32;
    /**
     * Of those, the ones that came over UDP from where its device registered: a forger of the
     * device's source leaves the rest to the far ends of its dialogs (their BYEs among them).
     */
    static constexpr size_t kPerCredentialBySource = 16;
    /**
     * Forwarded requests without a credential one address holds at once: a forger of a phone's
     * address takes none of the phone's, whose requests count for its credential.
     */
    static constexpr size_t kPerAddress = 512;
    /** Forwarded requests held at once, in all. */
    static constexpr size_t kTotal = 8192;
    /**
     * Part of them that requests without a credential may hold (strangers calling a registered
     * phone, requests of the dialogs they set up), so that strangers from many addresses never
     * fill the rest.
     */
    static constexpr size_t kWithoutCredentialPercent = 75;
    /**
     * Of the total, those that only proven requests (accepted credentials, a connection they were
     * accepted on) take: requests without proof never hold more
     * than the rest, so that forgers of many phones' sources leave room for the phones' proven
     * requests.
     */
    static constexpr size_t kKeptForProven = 1024;
    /** Of the rest, those that strangers and requests charged by their UDP source alone never take. */
    static constexpr size_t kKeptForDialogs = 512;
    /**
     * A forwarded INVITE without a final answer is cancelled once nothing came back for this long
     * since it was sent or since its last provisional answer (Timer C: more than three minutes);
     * its transaction then ends at the latest kAfterAnswerMs later.
     */
    static constexpr uint64_t kTimerCMs = 181000;
    /**
     * However often its callee answers provisionally, a forwarded INVITE is cancelled this long
     * after it was sent, or at the end of the caller's own Expires when sooner: what a phone
     * that rings for ever would otherwise hold for ever.
     */
    static constexpr uint64_t kLongestRingingMs = 600000;
    /** A server transaction's life after its final answer: 64 x T1. */
    static constexpr uint64_t kAfterAnswerMs = 32000;
    /** What a refused request is told to wait. */
    static constexpr uint32_t kRetryAfterSeconds = 5;
    /**
     * Bytes of a request that take one slot more (its received message, the copy its client
     * transaction sends and keeps, and the stack's own, three in all): a slot of a small request
     * holds some 6.5 KB, and a stranger's requests of 30 KB take no more per slot than that.
     */
    static constexpr size_t kBytesPerSlot = 2048;
    /**
     * Memory a slot stands for, at most (some 6.5 KB measured for a small request): a held request
     * keeps no connection it came over, whose receive buffer (up to 64 KiB of a message begun and
     * not finished) would stay with it after the connection closed.
     */
    static constexpr size_t kHeldBytesPerSlot = 16384;
    /** The slots a request of that many bytes takes. */
    static constexpr size_t SlotsFor(size_t bytes) { return 1 + bytes / kBytesPerSlot; }

    /** What tells the credential a request counts for. */
    enum class Proof {
        Proven,   // its accepted credentials, a connection they were accepted on
        Source,   // only the UDP source its device registered from, which anyone may forge, on any dialog
        Route,    // only the route of a dialog it set up, which the dialog's other end holds
    };

    /**
     * Why a request was refused: its credential holds its whole share; it is unproven and its
     * credential's unproven part, or the part requests without proof share, is full; its address
     * holds its share without a credential; the strangers' share or the total is full.
     */
    enum class Refusal { None, Credential, Unproven, Address, Total };

    /**
     * Takes `slots` for a request from `address` under `credential` (empty: none, a stranger's,
     * whatever `proof` says); what refused it otherwise.
     */
    Refusal Take(const std::string& address, const std::string& credential, uint64_t nowMs, Proof proof = Proof::Proven,
                 size_t slots = 1);
    /**
     * Whether the request that was refused so, without proof, would have found a slot with proof:
     * it is then challenged rather than refused.
     */
    bool ProofMayHelp(Refusal refusal) const { return refusal != Refusal::None && refusal != Refusal::Credential && m_total < kTotal; }
    /** The request of those slots has had its final answer at `nowMs`: they are free kAfterAnswerMs later. */
    void Answered(const std::string& address, const std::string& credential, uint64_t nowMs, Proof proof = Proof::Proven,
                  size_t slots = 1);
    /** The request of those slots made no transaction (it could not be sent): they are free at once. */
    void Released(const std::string& address, const std::string& credential, Proof proof = Proof::Proven, size_t slots = 1);
    /** Frees every slot at once (the stack closed). */
    void Clear();
    size_t Held() const { return m_total; }

private:
    struct Answer {
        uint64_t freeAtMs = 0;
        std::string address;
        std::string credential;
        Proof proof = Proof::Proven;
        size_t slots = 1;
    };
    void FreeExpired(uint64_t nowMs);
    void Free(const Answer& answer);
    static void Count(std::unordered_map<std::string, size_t>& counts, const std::string& key, bool add, size_t slots);
    static size_t Of(const std::unordered_map<std::string, size_t>& counts, const std::string& key);

    std::unordered_map<std::string, size_t> m_byAddress;
    std::unordered_map<std::string, size_t> m_byCredential;
    std::unordered_map<std::string, size_t> m_byCredentialUnproven;
    std::unordered_map<std::string, size_t> m_byCredentialSource;
    size_t m_total = 0;
    size_t m_withoutCredential = 0;
    size_t m_withoutProof = 0;      // strangers' and unproven requests
    size_t m_strangersOrSource = 0; // strangers' and those charged by their UDP source alone
    std::deque<Answer> m_answered;  // by the time their slot is free
};
