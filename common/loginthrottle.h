#pragma once
// Slows down password guessing on every login path (panels and consoles on the data port, the
// REST logins, SIP digests, the WebSocket's token binding). Failures are counted per address and
// per (address, name), never by name alone. An attempt from an (address, name) pair that has not
// failed is judged at once, whatever the address's other failures: the right credentials log in,
// and only a failure is slowed, its answer held for the delay its pair and its address have
// earned (doubling up to a cap). Only a few of an address's delays run side by side: a further
// failure's delay starts when the first of them has run out, so that the answers of an address
// guessing across names leave a few per delay, staggered, while no other attempt waits.
// A pair that has failed is judged one attempt at a time, once its last answer has left. A name
// that collects failures from many addresses gives each further address fewer free tries for it.
// The tables are bounded (the least recently used entry goes) and forget an entry after a quiet
// time; a success clears only its own (address, name) entry. An address is a PeerAddressKey.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

class CLoginThrottle {
public:
    /** Failures of one address for one name judged without delay, while few addresses fail for it. */
    static constexpr uint32_t kFreeFailures = 3;
    /** Failures of one address, for any names, judged without delay (many users may share it). */
    static constexpr uint32_t kFreeAddressFailures = 10;
    static constexpr uint32_t kFirstDelayMs = 250;
    static constexpr uint32_t kLongestDelayMs = 4000;
    /** Failures of one address whose delays run side by side; a further one's starts when the first of theirs has run out. */
    static constexpr uint32_t kHeldFailuresPerAddress = 4;
    /** The longest a failing answer is held, however many of the address's wait before it. */
    static constexpr uint32_t kLongestHoldMs = 20000;
    /** An entry without a failure for this long is forgotten. */
    static constexpr uint32_t kForgetAfterMs = 60000;
    static constexpr size_t kAddressesKept = 4096;
    static constexpr size_t kPairsKept = 8192;
    static constexpr size_t kNamesKept = 4096;
    /** Bytes of a login name that tell names apart. */
    static constexpr size_t kNameKeyBytes = 200;

    /** The wait before the attempt that follows this many failures, the first freeFailures of them free. */
    static uint32_t DelayAfter(uint32_t failures, uint32_t freeFailures = kFreeFailures);

    /**
     * 0 when an attempt from the address for the name may be judged now: always for a pair that
     * has not failed beyond its free failures; a pair that has takes its turn until the attempt's
     * outcome. Otherwise the milliseconds until the pair's last answer has left.
     */
    uint32_t Admit(const std::string& address, std::string_view name);
    /** Counts a failure; the milliseconds its answer (and its connection) is to be held. */
    uint32_t Failed(const std::string& address, std::string_view name);
    /** Clears the (address, name) entry; the address's failures stay. */
    void Succeeded(const std::string& address, std::string_view name);
    /** An attempt that ended without judging a password (already logged on, disabled): gives back the pair's turn. */
    void Released(const std::string& address, std::string_view name);
    /**
     * Registers `wake`, called when the pair's turn is given back (a success, or an outcome that
     * judged no password), so that an attempt kept for that turn is judged at once. It is called
     * under the throttle's lock: it must only wake its thread. The id for RemoveWaiter.
     */
    uint64_t AddWaiter(const std::string& address, std::string_view name, std::function<void()> wake);
    void RemoveWaiter(uint64_t id);
    size_t WaiterCount() const;
    /** The name a token is throttled under: each token a pair of its own, so that one wrong token delays no other. */
    static std::string TokenName(std::string_view token);

    size_t AddressCount() const;
    size_t PairCount() const;
    size_t NameCount() const;

private:
    struct Entry {
        std::string key;
        uint32_t failures = 0;
        /** Failures judged without delay; for a pair, fewer as more addresses fail for its name. */
        uint32_t freeFailures = 0;
        uint64_t lastFailureMs = 0;
        uint64_t nextJudgeMs = 0;
        /** For an address: when each of its held failing answers leaves. */
        std::array<uint64_t, kHeldFailuresPerAddress> heldUntilMs{};
    };

    /** Entries by key, the most recently used first. */
    class Table {
    public:
        explicit Table(size_t capacity) : m_capacity(capacity) {}
        /** The entry, unless missing or quiet for kForgetAfterMs (then dropped). */
        Entry* Find(const std::string& key, uint64_t nowMs);
        /** The entry, made when missing; the least recently used goes when the table is full. */
        Entry& FindOrAdd(const std::string& key, uint64_t nowMs);
        void Erase(const std::string& key);
        size_t Size() const { return m_index.size(); }

    private:
        size_t m_capacity;
        std::list<Entry> m_entries;
        std::unordered_map<std::string, std::list<Entry>::iterator> m_index;
    };

    static std::string NameKey(std::string_view name);
    static std::string PairKey(const std::string& addressKey, const std::string& nameKey);
    static void CountFailure(Entry& entry);
    /** Takes the address's first free place for a held answer of this delay; the hold. */
    static uint32_t HoldAnswer(Entry& address, uint32_t delayMs, uint64_t nowMs);

    /** Lock held: wakes the attempts kept for the pair's turn. */
    void WakeWaiters(const std::string& pairKey);

    mutable std::mutex m_lock;
    /** Attempts kept for a pair's turn, by pair key; one for each kept attempt, so bounded by the connections. */
    std::unordered_multimap<std::string, std::pair<uint64_t, std::function<void()>>> m_waiters;
    std::unordered_map<uint64_t, std::string> m_waiterKeys;
    uint64_t m_nextWaiter = 1;
    Table m_addresses{kAddressesKept};
    Table m_pairs{kPairsKept};
    /** Per name: in failures, the addresses that began failing for it; each takes one free failure from the others. */
    Table m_names{kNamesKept};
};

/** The server's one throttle, shared by its login paths. */
CLoginThrottle& GetLoginThrottle();
