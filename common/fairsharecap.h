#pragma once
// A cap on places that peers share (connections, sessions not yet logged in, tally sessions,
// viewers). A stranger never displaces a settled place (its session logged in, or it did what
// only a proven peer can): a full cap makes room only by ending the oldest place that has not
// settled, from any address, so a peer that settles within moments of connecting always gets
// through and one that holds places without settling has to keep opening new ones. Only an
// address at its own cap, or a newcomer when no unsettled place can be ended, is refused.
// Unsettled places may be held to fewer than the total, which keeps the rest for settled ones.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <utility>

class CFairShareCap {
public:
    /**
     * Called when the place is taken from its holder to admit another: the holder ends what the
     * place stands for (closes its connection). Called on any thread, never under the cap's lock;
     * it must not wait for the holder's own thread.
     */
    using Evictor = std::function<void()>;

    static constexpr int kNoUnsettledLimit = INT32_MAX;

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
        /** A settled place (its session logged in) is never taken away for a newcomer. */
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

    /**
     * At most total places in all, perAddressCap from one address, and unsettledTotal (or the
     * total, if less) that have not settled.
     */
    CFairShareCap(int total, int perAddressCap, int unsettledTotal = kNoUnsettledLimit);
    ~CFairShareCap();
    CFairShareCap(const CFairShareCap&) = delete;
    CFairShareCap& operator=(const CFairShareCap&) = delete;

    /**
     * A place for the peer's address (counted by its PeerAddressKey); empty when refused. The evictor ends the
     * holder should its place be taken away later; a place without one is never taken.
     */
    CPlace Take(const std::string& address, Evictor evictor = {});
    void SetTotal(int total, int unsettledTotal = kNoUnsettledLimit);
    int GetTotal() const;
    int GetInUse() const;
    int GetInUse(const std::string& address) const;
    /** Places held that have not settled. */
    int GetUnsettled() const;
    /** Places taken away to admit others since the cap was made. */
    uint64_t GetEvictions() const { return m_evictions.load(std::memory_order_relaxed); }

private:
    struct Entry {
        std::atomic<CFairShareCap*> cap{nullptr}; // null once released or taken away
        std::string address;
        uint64_t stamp = 0; // the order of taking: smaller is older
        std::atomic<bool> settled{false};
        std::atomic<bool> evicted{false};
        std::atomic<bool> hasEvictor{false};
        std::mutex evictorLock;
        Evictor evictor;
        // Under the cap's lock: how the entry is counted now.
        bool countedSettled = false;
        bool endable = false;
    };
    struct OldestFirst {
        bool operator()(const std::shared_ptr<Entry>& a, const std::shared_ptr<Entry>& b) const
        {
            return std::tuple(a->stamp, a.get()) < std::tuple(b->stamp, b.get());
        }
    };

    static uint64_t NextStamp();
    static void RunEvictor(Entry& entry);
    void Remove(const std::shared_ptr<Entry>& entry);
    /** The entry's settled state or evictor changed: its counts follow. */
    void Rerank(const std::shared_ptr<Entry>& entry);
    bool EndUnsettled(const std::shared_ptr<Entry>& entry);
    /** Under the lock: the entry counts as it stands now. */
    void CountLocked(const std::shared_ptr<Entry>& entry);
    void UncountLocked(const std::shared_ptr<Entry>& entry);
    void Link(const std::shared_ptr<Entry>& entry);
    void Unlink(const std::shared_ptr<Entry>& entry);

    const int m_perAddressCap;
    mutable std::mutex m_lock;
    int m_total;
    int m_unsettledTotal;
    int m_inUse = 0;
    int m_unsettled = 0;
    std::unordered_map<std::string, int> m_byAddress;
    std::unordered_set<std::shared_ptr<Entry>> m_held;
    /** Places that may be ended for a newcomer: unsettled, with an evictor. */
    std::set<std::shared_ptr<Entry>, OldestFirst> m_endable;
    std::atomic<uint64_t> m_evictions{0};
};
