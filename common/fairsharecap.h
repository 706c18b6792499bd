#pragma once
// A cap on places that peers share (connections, sessions not yet logged in, tally sessions):
// a full cap is no lockout. A newcomer from an address that holds less than its fair share (the
// cap divided among the addresses holding places, the newcomer's included) is admitted by ending
// a place of the address that holds most (one not settled, i.e. not logged in, first, then the
// one idle longest); only an address at or above its share, or at its own cap, is refused.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <utility>

class CFairShareCap {
public:
    /**
     * Called when the place is taken from its holder to admit another: the holder ends what the
     * place stands for (closes its connection). Called on any thread, never under the cap's lock;
     * it must not wait for the holder's own thread.
     */
    using Evictor = std::function<void()>;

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
        /** The holder did useful work: the place is not idle. Cheap: for every received message. */
        void Touch();
        /** A settled place (its session logged in) is taken away only after every unsettled one. */
        void SetSettled(bool settled);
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

    /** At most total places in all, and perAddressCap from one address. */
    CFairShareCap(int total, int perAddressCap);
    ~CFairShareCap();
    CFairShareCap(const CFairShareCap&) = delete;
    CFairShareCap& operator=(const CFairShareCap&) = delete;

    /**
     * A place for the address (any text naming the peer's host); empty when refused. The evictor
     * ends the holder should its place be taken away later; a place without one is never taken.
     */
    CPlace Take(const std::string& address, Evictor evictor = {});
    void SetTotal(int total);
    int GetTotal() const;
    int GetInUse() const;
    int GetInUse(const std::string& address) const;
    /** Places taken away to admit others since the cap was made. */
    uint64_t GetEvictions() const { return m_evictions.load(std::memory_order_relaxed); }

private:
    /** How soon a place is ended for a newcomer: unsettled ones first; never one without an evictor. */
    enum Rank { UNSETTLED, SETTLED, KEPT };

    struct Entry {
        std::atomic<CFairShareCap*> cap{nullptr}; // null once released or taken away
        std::string address;
        std::atomic<uint64_t> lastActive{0}; // an activity stamp: smaller is idle longer
        std::atomic<bool> settled{false};
        std::atomic<bool> evicted{false};
        std::atomic<bool> hasEvictor{false};
        std::mutex evictorLock;
        Evictor evictor;
        // Under the cap's lock: the entry's key in its address's order, fixed while it is in it.
        // Touch moves lastActive only; the order catches up when the entry comes first.
        Rank rank = UNSETTLED;
        uint64_t orderedStamp = 0;
    };
    struct EndOrder {
        bool operator()(const std::shared_ptr<Entry>& a, const std::shared_ptr<Entry>& b) const
        {
            return std::tuple(a->rank, a->orderedStamp, a.get()) < std::tuple(b->rank, b->orderedStamp, b.get());
        }
    };
    /** One address's places, the next to end first. */
    using Holder = std::set<std::shared_ptr<Entry>, EndOrder>;
    /** An address by the count of its places (the address is the key of m_byAddress). */
    using CountedAddress = std::pair<size_t, const std::string*>;

    /** Stamps in the order of activity, for every cap. */
    static uint64_t NextStamp();
    static Rank RankOf(const Entry& entry);
    static void RunEvictor(Entry& entry);
    void Remove(const std::shared_ptr<Entry>& entry);
    /** The entry's settled state or evictor changed: its place in its address's order follows. */
    void Rerank(const std::shared_ptr<Entry>& entry);
    bool EndUnsettled(const std::shared_ptr<Entry>& entry);
    /** Under the lock: the place to take away for a newcomer from the address, or null. */
    std::shared_ptr<Entry> ChooseVictimLocked(const std::string& address, int newcomerHeld);
    /** Under the lock: the first of the holder's places to end, its order brought up to date. */
    std::shared_ptr<Entry> FirstToEndLocked(Holder& holder);
    void Link(const std::shared_ptr<Entry>& entry);
    void Unlink(const std::shared_ptr<Entry>& entry);

    const int m_perAddressCap;
    mutable std::mutex m_lock;
    int m_total;
    int m_inUse = 0;
    std::unordered_map<std::string, Holder> m_byAddress;
    std::set<CountedAddress> m_byCount;
    std::atomic<uint64_t> m_evictions{0};
};
