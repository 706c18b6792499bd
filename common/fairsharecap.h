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
#include <string>
#include <unordered_map>
#include <vector>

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
    struct Entry {
        std::atomic<CFairShareCap*> cap{nullptr}; // null once released or taken away
        std::string address;
        std::atomic<uint64_t> lastActive{0}; // an activity stamp: smaller is idle longer
        std::atomic<bool> settled{false};
        std::atomic<bool> evicted{false};
        std::atomic<bool> hasEvictor{false};
        std::mutex evictorLock;
        Evictor evictor;
    };
    using EntryList = std::vector<std::shared_ptr<Entry>>;

    /** Stamps in the order of activity, for every cap. */
    static uint64_t NextStamp();
    void Remove(const std::shared_ptr<Entry>& entry);
    /** Under the lock: the place to take away for a newcomer from the address, or null. */
    std::shared_ptr<Entry> ChooseVictimLocked(const std::string& address, int newcomerHeld);
    void Unlink(const std::shared_ptr<Entry>& entry);

    const int m_perAddressCap;
    mutable std::mutex m_lock;
    int m_total;
    int m_inUse = 0;
    std::unordered_map<std::string, EntryList> m_byAddress;
    std::atomic<uint64_t> m_evictions{0};
};
