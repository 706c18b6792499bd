#pragma once

// A cap on places that peers share (connections, sessions not yet logged in, tally sessions,
// viewers). Every place is anonymous until a live session of a credential settles it; a settled
// place is never taken away for a newcomer, and a credential settles at most its bound of places
// (of each group), so the settled places in all are bounded by the credentials, however many
// addresses one credential uses. A credential's places go back among the anonymous ones when its
// session ends or its rights go (Revoke).
//
// A newcomer needs a free place; a full cap makes room by ending an anonymous place:
//   - at its address's cap (or its group's cap for its address), the oldest of its own address;
//   - otherwise the oldest of the address holding most anonymous places, so a peer that holds one
//     place among strangers that hold many keeps it; among addresses holding as many, the one with
//     the oldest place (places that must log in soon: a newcomer has its time), or for a pool of
//     long-lived peers without login the one that took a place last (EndAmongEquals::Youngest: a
//     peer that stays is not ended for ever new strangers);
//   - an address whose place was ended within kRecentEndMs ends none of another address, so
//     peers that reconnect whenever closed churn only one another;
//   - for places that strangers fill as fast as they are ended (Churners::EndedFirst), an address
//     whose places were ended within kChurnWindowMs is ranked before every address that had none
//     ended, the more ended the sooner: a peer that takes one place and uses it a while outlasts
//     strangers of many addresses who reconnect whenever ended.
// Without such a place the newcomer is refused. Anonymous places, and those a pool of peers
// without login holds (a credential named "pool:..."), may be held to fewer than the total, which
// keeps the rest for the live sessions of credentials; and the places settled by credentials may be
// held to fewer than the total, which keeps the rest for newcomers (a login among them) to end.
// The system administrator's places (CCredentialKey::IsSystemAdministrator) settle beside that
// part, within a higher ceiling for all settled places: however many places labels' sessions have
// settled, its own settle, and newcomers still find anonymous places to end. Within that part each
// credential's places are charged to its payer as well (the credentials one label's administrator
// made, together), and a payer may hold at most a share of what the other payers leave of the part:
// however many credentials one payer has, another payer that comes later still finds room to settle.

#include "common/credentialkey.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

class CFairShareCap {
public:
    /**
     * Called when the place is taken from its holder to admit another: the holder ends what the
     * place stands for (closes its connection). Called on any thread, never under the cap's lock;
     * it must not wait for the holder's own thread.
     */
    using Evictor = std::function<void()>;

    static constexpr int kNoUnsettledLimit = INT32_MAX;
    static constexpr int kNoSettledLimit = INT32_MAX;
    /** Among addresses holding as many anonymous places, whose a newcomer ends. */
    enum class EndAmongEquals { Oldest, Youngest };
    /** Whether the places an address had ended for newcomers lately rank it among those to end. */
    enum class Churners { AsOthers, EndedFirst };
    static constexpr int kNoGroup = -1;
    /** After one of its places was ended for a newcomer, an address ends only its own for this long. */
    static constexpr int kRecentEndMs = 2000;
    /**
     * With Churners::EndedFirst, the ends of an address's places are counted over this long: an
     * address ended at least once in that time is ended before those that were not.
     */
    static constexpr int kChurnWindowMs = 10000;
    /** Addresses remembered for those rules; those whose last end is longest ago are forgotten first. */
    static constexpr size_t kRecentEndsKept = 4096;
    /**
     * Ends remembered of one address, its latest: an address ending its own places as fast as it
     * can is not remembered at others' cost.
     */
    static constexpr size_t kEndsKeptPerAddress = 8;

private:
    struct Entry;

public:
    /** One held place; given back when released or destroyed, nothing when it was taken away. */
    class CPlace {
    public:
        CPlace() = default;
        CPlace(CPlace&& other) noexcept = default;
        CPlace& operator=(CPlace&& other) noexcept;
        CPlace(const CPlace&) = delete;
        CPlace& operator=(const CPlace&) = delete;
        ~CPlace() { Release(); }

        explicit operator bool() const { return m_pEntry != nullptr; }
        /** Gives the place back; once it returns, its evictor is never called again. */
        void Release();
        /**
         * The place belongs to a live session of the credential: it is never taken away for a
         * newcomer. Refused (the place stays anonymous) when the credential already holds bound
         * settled places of this place's group, its payer (the credential itself when empty) its
         * share of the settled part, or the place was taken away; true when settled.
         */
        bool Settle(const std::string& credential, int bound, const std::string& payer = {});
        /** Back among the anonymous places (the session that held it ended). */
        void Unsettle();
        bool IsSettled() const;
        /** Replaces the evictor (an empty one makes the place one that is only counted). */
        void SetEvictor(Evictor evictor);
        /** True once the place was taken away to admit another. */
        bool WasEvicted() const;
        /**
         * Takes the place away as a newcomer would (its evictor runs) unless it has settled or
         * gone; true when it was taken. For a holder given a time to settle.
         */
        bool EndUnlessSettled();

    private:
        friend class CFairShareCap;
        explicit CPlace(std::shared_ptr<Entry> entry) : m_pEntry(std::move(entry)) {}

        std::shared_ptr<Entry> m_pEntry;
    };

    /**
     * At most total places in all, perAddressCap from one address, and unsettledTotal (or the
     * total, if less) that have not settled.
     */
    CFairShareCap(int total, int perAddressCap, int unsettledTotal = kNoUnsettledLimit,
                  EndAmongEquals amongEquals = EndAmongEquals::Oldest, Churners churners = Churners::AsOthers);
    ~CFairShareCap();
    CFairShareCap(const CFairShareCap&) = delete;
    CFairShareCap& operator=(const CFairShareCap&) = delete;

    /**
     * A place for the peer's address (counted by its PeerAddressKey); empty when refused. The evictor ends the
     * holder should its place be taken away later; a place without one is never taken. A group
     * (a kind of connection) counts apart for each address, at most perGroupAddressCap.
     */
    CPlace Take(const std::string& address, Evictor evictor = {}, int group = kNoGroup,
                int perGroupAddressCap = INT32_MAX);
    /** Every place the credential settled goes back among the anonymous ones, busy or not. */
    void Revoke(const std::string& credential);
    /**
     * Places that credentials (not pools) settle are held to settledTotal, all but the system
     * administrator's, and all of them together to allSettledTotal: a further one stays anonymous.
     * Of settledTotal less what other payers hold, one payer holds at most payerPercent (rounded up),
     * or payerFloor if more, within settledTotal.
     */
    void SetTotal(int total, int unsettledTotal = kNoUnsettledLimit, int settledTotal = kNoSettledLimit,
                  int allSettledTotal = kNoSettledLimit, int payerPercent = 100, int payerFloor = 0);
    int GetTotal() const;
    int GetInUse() const;
    int GetInUse(const std::string& address) const;
    int GetInUse(int group, const std::string& address) const;
    /** Places held that have not settled. */
    int GetUnsettled() const;
    /** Places the credential holds settled, in all its groups. */
    int GetSettled(const std::string& credential) const;
    /** Places of the settled part the payer's credentials hold (the system administrator's and pools' are no payer's). */
    int GetPayerSettled(const std::string& payer) const;
    /** Places taken away to admit others since the cap was made. */
    uint64_t GetEvictions() const { return m_evictions.load(std::memory_order_relaxed); }

private:
    using Clock = std::chrono::steady_clock;
    using EntryPtr = std::shared_ptr<Entry>;

    struct Entry {
        std::atomic<CFairShareCap*> cap{nullptr}; // null once released or taken away
        std::string address;
        int group = kNoGroup;
        uint64_t stamp = 0; // the order of taking: smaller is older
        std::atomic<bool> settled{false};
        std::atomic<bool> evicted{false};
        std::atomic<bool> hasEvictor{false};
        std::mutex evictorLock;
        Evictor evictor;
        // Under the cap's lock: how the entry is counted now.
        std::string credential; // empty while anonymous
        std::string payer;      // whose share of the settled part it takes; empty for none
        bool endable = false;
    };
    struct OldestFirst {
        bool operator()(const EntryPtr& a, const EntryPtr& b) const
        {
            return std::tuple(a->stamp, a.get()) < std::tuple(b->stamp, b.get());
        }
    };
    struct AddressState {
        int held = 0;
        std::set<EntryPtr, OldestFirst> endable;
    };
    /**
     * Addresses by their places ended lately (with Churners::EndedFirst), then by the anonymous
     * places they hold that may be ended, then as EndAmongEquals says.
     */
    using RankKey = std::tuple<int, size_t, uint64_t, std::string>;
    /** Ends remembered, the oldest first: when, and whose. */
    using EndOrder = std::list<std::pair<Clock::time_point, std::string>>;
    struct RecentEnds {
        Clock::time_point last;
        std::vector<EndOrder::iterator> ends; // its own in the order, the oldest first
    };
    RankKey KeyOf(const std::string& address, const AddressState& state) const;
    /** Anonymous, or a pool's: such places are held to the part for strangers. */
    static bool IsStrangers(const Entry& entry) { return entry.credential.empty() || CCredentialKey::IsPool(entry.credential); }

    static uint64_t NextStamp();
    static void RunEvictor(Entry& entry);
    static std::string GroupKey(int group, const std::string& address);
    void Remove(const EntryPtr& entry);
    bool EndUnsettled(const EntryPtr& entry);
    bool SettleLocked(const EntryPtr& entry, const std::string& credential, int bound, const std::string& payer);
    /** Under the lock: whether the payer may hold one more place of the settled part. */
    bool PayerHasRoomLocked(const std::string& payer) const;
    void UnsettleLocked(const EntryPtr& entry);
    /** Under the lock: the entry counts as it stands now. */
    void CountLocked(const EntryPtr& entry);
    void UncountLocked(const EntryPtr& entry);
    void Link(const EntryPtr& entry);
    void Unlink(const EntryPtr& entry);
    void Unrank(const std::string& address, const AddressState& state);
    void Rank(const std::string& address, const AddressState& state);
    /** Under the lock: the place a newcomer from the address ends, or null. */
    EntryPtr ChooseVictim(const std::string& address, int group, int perGroupAddressCap);
    EntryPtr OldestOf(const std::string& address, int group) const;
    bool EndedRecently(const std::string& address);
    void NoteEnded(const std::string& address);
    /** Under the lock: the oldest end remembered is forgotten, and its address ranked anew. */
    void ForgetOldestEnd();
    /**
     * Under the lock: an end of the address is remembered now (its oldest forgotten beyond
     * kEndsKeptPerAddress), or its oldest is forgotten; its rank changes with it.
     */
    void Recount(const std::string& address, bool ended);

    const int m_perAddressCap;
    const EndAmongEquals m_amongEquals;
    const Churners m_churners;
    mutable std::mutex m_lock;
    int m_total;
    int m_unsettledTotal;
    int m_settledTotal = kNoSettledLimit;
    int m_allSettledTotal = kNoSettledLimit;
    int m_payerPercent = 100;
    int m_payerFloor = 0;
    int m_inUse = 0;
    int m_unsettled = 0;
    int m_strangers = 0; // anonymous and pools' places
    int m_systemAdministrator = 0; // places the system administrator settled
    std::unordered_map<std::string, AddressState> m_addresses;
    std::set<RankKey> m_ranking;
    std::unordered_map<std::string, int> m_byGroupAddress;
    std::unordered_set<EntryPtr> m_held;
    /** Settled places by credential, then group. */
    std::unordered_map<std::string, std::unordered_map<int, std::unordered_set<EntryPtr>>> m_settled;
    /** Places of the settled part by payer. */
    std::unordered_map<std::string, int> m_payerSettled;
    std::unordered_map<std::string, RecentEnds> m_recentEnds;
    EndOrder m_recentEndOrder;
    std::atomic<uint64_t> m_evictions{0};
};
